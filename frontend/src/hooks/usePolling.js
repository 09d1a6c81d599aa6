import { useEffect } from 'react';
import { useLatest } from './useLatest.js';

// While `key` is set, calls pass(key, isCurrent) and again `ms` after each pass ends, until a pass
// answers true (done), `key` changes or the component is gone. isCurrent() tells a pass after an
// await whether its answer still counts.
export function usePolling(key, pass, ms) {
  const latest = useLatest(pass);
  useEffect(() => {
    if (!key) return undefined;
    let current = true;
    let timer = null;
    const isCurrent = () => current;
    const step = async () => {
      let done = false;
      try {
        done = await latest.current(key, isCurrent);
      } catch (e) {
        console.error('poll failed', e);
      }
      if (!done && current) timer = setTimeout(step, ms);
    };
    step();
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [key, ms, latest]);
}

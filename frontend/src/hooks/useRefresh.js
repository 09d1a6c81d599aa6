import { useEffect, useMemo } from 'react';
import { on } from '../bridge.js';
import { createRefresher } from '../lib/refresher.js';
import { useLatest } from './useLatest.js';

// Loads with `load` when the component is shown, again on each of `events` and every `everyMs`,
// through one refresher (one load in flight, one waiting; `minGapMs` apart). Returns the refresher:
// refresh() asks for a load, refresh({ immediate: true }) without waiting for the gap. Nothing is
// loaded once the component is gone.
export function useRefresh(load, { events = [], everyMs = 0, minGapMs = 0 } = {}) {
  const latest = useLatest(load);
  const refresh = useMemo(() => createRefresher(() => latest.current(), { minGapMs }), [latest, minGapMs]);
  const names = events.join('\n');
  useEffect(() => {
    refresh();
    const offs = names ? names.split('\n').map((name) => on(name, () => refresh())) : [];
    const timer = everyMs > 0 ? setInterval(() => refresh(), everyMs) : null;
    return () => {
      offs.forEach((off) => off());
      clearInterval(timer);
      refresh.cancel();
    };
  }, [refresh, names, everyMs]);
  return refresh;
}

import { useCallback, useEffect, useRef, useState } from 'react';
import { useLatest } from './useLatest.js';

// Runs `load` (an async function) when the component is shown and on reload(), keeping
// { data, error, loading }: `loading` until an answer comes, `error` the last failure (data is kept
// from the last success). Only the latest run's answer counts, and none once the component is gone.
export function useCall(load, { initialData } = {}) {
  const latest = useLatest(load);
  const [state, setState] = useState({ data: initialData, error: null, loading: true });
  const runs = useRef(0);

  const settle = useCallback((run, promise) => {
    return promise.then(
      (data) => {
        if (runs.current === run) setState({ data, error: null, loading: false });
      },
      (error) => {
        if (runs.current === run) setState((s) => ({ ...s, error, loading: false }));
      },
    );
  }, []);

  useEffect(() => {
    runs.current += 1;
    const run = runs.current;
    settle(run, Promise.resolve().then(() => latest.current()));
    return () => {
      runs.current += 1;
    };
  }, [latest, settle]);

  const reload = useCallback(() => {
    runs.current += 1;
    const run = runs.current;
    setState((s) => (s.loading ? s : { ...s, loading: true }));
    return settle(run, Promise.resolve().then(() => latest.current()));
  }, [latest, settle]);

  return { ...state, reload };
}

import { useEffect } from 'react';
import { on } from '../bridge.js';
import { useLatest } from './useLatest.js';

// Listens to the backend event `name` while the component is shown; `handler` may change on every
// render, the latest one gets each event.
export function useEvent(name, handler) {
  const latest = useLatest(handler);
  useEffect(() => on(name, (payload) => latest.current(payload)), [name, latest]);
}

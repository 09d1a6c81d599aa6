import { useLayoutEffect, useRef } from 'react';

// A ref that always holds the latest `value`, for callbacks made once (event listeners, timers) that
// must see the screen's current props and state.
export function useLatest(value) {
  const ref = useRef(value);
  useLayoutEffect(() => {
    ref.current = value;
  });
  return ref;
}

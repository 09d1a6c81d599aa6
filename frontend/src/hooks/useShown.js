import { useCallback, useEffect, useRef } from 'react';

// A function telling whether the component is still on screen: an answer that arrives after the
// screen was left shows nothing (no toast, no notice) and starts nothing.
export function useShown() {
  const shown = useRef(false);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  return useCallback(() => shown.current, []);
}

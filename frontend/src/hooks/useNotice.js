import { useCallback, useEffect, useRef, useState } from 'react';

// A screen's own short message: show(text, type, ms) replaces the one shown and hides it after ms
// (ms <= 0 keeps it until clear()). The timer ends with the screen.
export function useNotice() {
  const [notice, setNotice] = useState(null);
  const timer = useRef(null);
  const clear = useCallback(() => {
    clearTimeout(timer.current);
    setNotice(null);
  }, []);
  const show = useCallback((text, type = 'info', ms = 2500) => {
    clearTimeout(timer.current);
    setNotice({ text, type, id: Date.now() });
    if (ms > 0) timer.current = setTimeout(() => setNotice(null), ms);
  }, []);
  useEffect(() => () => clearTimeout(timer.current), []);
  return { notice, show, clear };
}

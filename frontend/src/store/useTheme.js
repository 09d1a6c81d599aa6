import { useEffect } from 'react';

// Puts "light" or "dark" on <html>; "system" follows the OS preference while the page runs.
export function applyThemeClass(dark) {
  const root = document.documentElement;
  root.classList.toggle('dark', dark);
  root.classList.toggle('light', !dark);
}

export function useThemeClass(theme) {
  useEffect(() => {
    if (theme === 'light' || theme === 'dark') {
      applyThemeClass(theme === 'dark');
      return undefined;
    }
    const mq = typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-color-scheme: dark)') : null;
    applyThemeClass(!!mq?.matches);
    if (!mq) return undefined;
    const onChange = (e) => applyThemeClass(e.matches);
    if (mq.addEventListener) mq.addEventListener('change', onChange);
    else mq.addListener?.(onChange);
    return () => {
      if (mq.removeEventListener) mq.removeEventListener('change', onChange);
      else mq.removeListener?.(onChange);
    };
  }, [theme]);
}

import { describe, expect, it } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import { useThemeClass } from './useTheme.js';

function fakeSystem(dark) {
  const listeners = new Set();
  const mq = {
    matches: dark,
    addEventListener: (_t, cb) => listeners.add(cb),
    removeEventListener: (_t, cb) => listeners.delete(cb),
  };
  window.matchMedia = () => mq;
  return {
    set(value) {
      mq.matches = value;
      for (const cb of [...listeners]) cb({ matches: value });
    },
    listeners,
  };
}

const rootClass = () => document.documentElement.className;

describe('useThemeClass', () => {
  it('follows the system while "system" is chosen, and stops when a fixed theme is', () => {
    const system = fakeSystem(false);
    const { rerender, unmount } = renderHook(({ theme }) => useThemeClass(theme), { initialProps: { theme: 'system' } });
    expect(rootClass()).toBe('light');
    act(() => system.set(true));
    expect(rootClass()).toBe('dark');
    rerender({ theme: 'light' });
    expect(rootClass()).toBe('light');
    act(() => system.set(false));
    act(() => system.set(true));
    expect(rootClass()).toBe('light');
    expect(system.listeners.size).toBe(0);
    rerender({ theme: 'dark' });
    expect(rootClass()).toBe('dark');
    unmount();
  });
});

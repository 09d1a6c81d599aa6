// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { createRefresher } from './refresher.js';

function deferredLoads() {
  const calls = [];
  const load = () =>
    new Promise((resolve) => {
      calls.push(resolve);
    });
  return { calls, load };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('createRefresher', () => {
  it('keeps one load in flight and one trailing load for a burst', async () => {
    const { calls, load } = deferredLoads();
    const refresh = createRefresher(load);
    for (let i = 0; i < 50; i++) refresh();
    expect(calls.length).toBe(1);
    calls[0]();
    await tick();
    expect(calls.length).toBe(2); // the one trailing load
    calls[1]();
    await tick();
    expect(calls.length).toBe(2);
    refresh(); // idle again: starts at once
    expect(calls.length).toBe(3);
  });

  it('goes on after a failing load and stops after cancel', async () => {
    let n = 0;
    const errors = console.error;
    console.error = () => {};
    const refresh = createRefresher(async () => {
      n++;
      throw new Error('boom');
    });
    refresh();
    await tick();
    refresh();
    await tick();
    expect(n).toBe(2);
    refresh.cancel();
    refresh();
    await tick();
    expect(n).toBe(2);
    console.error = errors;
  });
});

describe('createRefresher with a minimum gap', () => {
  it('starts loads at most once per gap during a stream of requests and always runs the last one', async () => {
    vi.useFakeTimers();
    try {
      const starts = [];
      const refresh = createRefresher(async () => starts.push(Date.now()), { minGapMs: 1000 });
      const t0 = Date.now();
      // Requests every 50 ms for 3 s, then silence.
      for (let i = 0; i < 60; i++) {
        refresh();
        await vi.advanceTimersByTimeAsync(50);
      }
      await vi.advanceTimersByTimeAsync(5000);
      const offsets = starts.map((s) => s - t0);
      expect(offsets[0]).toBe(0);
      for (let i = 1; i < offsets.length; i++) expect(offsets[i] - offsets[i - 1]).toBeGreaterThanOrEqual(1000);
      expect(offsets.length).toBeLessThanOrEqual(4);
      // The last request (at 2950 ms) is served by a load that starts after it.
      expect(offsets[offsets.length - 1]).toBeGreaterThanOrEqual(2950);
    } finally {
      vi.useRealTimers();
    }
  });

  it('an immediate request skips the wait but still joins a load in flight', async () => {
    vi.useFakeTimers();
    try {
      const { calls, load } = deferredLoads();
      const refresh = createRefresher(load, { minGapMs: 1000 });
      refresh();
      calls[0]();
      await vi.advanceTimersByTimeAsync(0);
      refresh(); // waits for the gap
      await vi.advanceTimersByTimeAsync(100);
      expect(calls.length).toBe(1);
      refresh({ immediate: true });
      await vi.advanceTimersByTimeAsync(0);
      expect(calls.length).toBe(2);
      refresh({ immediate: true });
      refresh({ immediate: true });
      expect(calls.length).toBe(2); // one in flight, one trailing
      calls[1]();
      await vi.advanceTimersByTimeAsync(0);
      expect(calls.length).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });
});

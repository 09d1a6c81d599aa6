// @vitest-environment node
import { describe, expect, it } from 'vitest';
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

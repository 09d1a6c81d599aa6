import { describe, expect, it, vi } from 'vitest';
import { __test, call, callRows, on } from './bridge.js';

const { takeToken, createEventParser } = __test;

function fakeWindow(href, stored = null) {
  const url = new URL(href);
  const storage = new Map(stored === null ? [] : [['ferryToken', stored]]);
  const win = {
    location: { hash: url.hash, pathname: url.pathname, search: url.search },
    history: { state: null, replaced: null, replaceState: (_s, _t, to) => (win.history.replaced = to) },
    sessionStorage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v) },
    storage,
  };
  return win;
}

describe('takeToken', () => {
  it.each([
    ['http://127.0.0.1:1/#token=abc', 'abc', '/'],
    ['http://127.0.0.1:1/settings?lng=zh#token=a%20b', 'a b', '/settings?lng=zh'],
    ['http://127.0.0.1:1/?lng=en#x=1&token=t&y=2', 't', '/?lng=en#x=1&y=2'],
  ])('takes the token of %s and leaves the address without it', (href, want, address) => {
    const win = fakeWindow(href, 'old');
    expect(takeToken(win)).toBe(want);
    expect(win.storage.get('ferryToken')).toBe(want);
    expect(win.history.replaced).toBe(address);
  });

  it('keeps the stored token of the tab when the address has none (a reload)', () => {
    const win = fakeWindow('http://127.0.0.1:1/downloads', 'kept');
    expect(takeToken(win)).toBe('kept');
    expect(win.history.replaced).toBe(null);
    expect(takeToken(fakeWindow('http://127.0.0.1:1/'))).toBe('');
  });
});

describe('createEventParser', () => {
  it('reads events split across chunks, comments, several data lines and CRLF', () => {
    const seen = [];
    const retries = [];
    const push = createEventParser((name, data) => seen.push([name, data]), (ms) => retries.push(ms));
    for (const chunk of ['retry: 1000\n: connected\n\nevent: a:b\nda', 'ta: {"x":1}\n', '\nevent: c\r\ndata: 1\r\ndata:2\r\n\r\n', ': ping\n\ndata: plain\n\n', 'event: late\ndata: 3\n']) push(chunk);
    expect(seen).toEqual([
      ['a:b', '{"x":1}'],
      ['c', '1\n2'],
      ['message', 'plain'],
    ]);
    expect(retries).toEqual([1000]);
  });
});

describe('delivery from the desktop window', () => {
  it('hands an array of answers and events on in order, in the one call, past a broken message', async () => {
    const posted = [];
    window.webkit = { messageHandlers: { ferry: { postMessage: (text) => posted.push(JSON.parse(text)) } } };
    try {
      const seen = [];
      const offA = on('item', (p) => seen.push(['item', p]));
      const offB = on('task', (p) => seen.push(['task', p]));
      const answer = call('GetThing', { x: 1 });
      const failed = call('GetOther');
      const [first, second] = posted;
      expect(first).toMatchObject({ name: 'GetThing', args: [{ x: 1 }] });
      const errors = console.error;
      console.error = () => {};
      __test.deliver([
        { event: 'item', payload: 1 },
        JSON.stringify({ event: 'task', payload: { status: 'paused' } }),
        '{broken',
        { id: first.id, result: 'r' },
        { event: 'item', payload: 2 },
        { id: second.id, error: 'unknown operation' },
      ]);
      console.error = errors;
      // The events in their order; each answer settles its own call.
      expect(seen).toEqual([['item', 1], ['task', { status: 'paused' }], ['item', 2]]);
      await expect(answer).resolves.toBe('r');
      await expect(failed).rejects.toThrow('unknown operation');
      __test.deliver(JSON.stringify({ event: 'item', payload: 3 }));
      offA();
      __test.deliver([{ event: 'item', payload: 4 }]);
      expect(seen.at(-1)).toEqual(['item', 3]);
      offB();
    } finally {
      delete window.webkit;
    }
  });

  it('settles a call the window could not read: by its id, else after a time-out', async () => {
    const posted = [];
    window.webkit = { messageHandlers: { ferry: { postMessage: (text) => posted.push(JSON.parse(text)) } } };
    vi.useFakeTimers();
    try {
      const named = call('Echo', 'a');
      const unnamed = call('Echo', 'b');
      __test.deliver({ id: posted[0].id, error: 'malformed call' });
      await expect(named).rejects.toThrow('malformed call');
      // An answer that names no call: the calls waiting then give up unless their answer comes.
      const answered = call('Echo', 'c');
      __test.deliver({ id: null, error: 'malformed call' });
      const later = call('Echo', 'd');
      const outcome = unnamed.catch((e) => e.message);
      __test.deliver({ id: posted[2].id, result: 'c' });
      vi.advanceTimersByTime(9999);
      expect(__test.pending.has(posted[1].id)).toBe(true);
      vi.advanceTimersByTime(1);
      expect(await outcome).toBe('malformed call');
      await expect(answered).resolves.toBe('c');
      expect(__test.pending.has(posted[3].id)).toBe(true);
      __test.deliver({ id: posted[3].id, result: 'd' });
      await expect(later).resolves.toBe('d');
    } finally {
      vi.useRealTimers();
      delete window.webkit;
    }
  });

  it('reads a big answer to callRows a slice at a time, and a small one whole', async () => {
    const posted = [];
    window.webkit = { messageHandlers: { ferry: { postMessage: (text) => posted.push(JSON.parse(text)) } } };
    try {
      const rows = Array.from({ length: 30000 }, (_, i) => ({ id: 30000 - i, text: `m ${i} },{"id":1}` }));
      const slices = [];
      const big = callRows('GetDownloadItems', 'items', (r) => slices.push(r), {});
      const small = callRows('GetDownloadItems', 'items', (r) => slices.push(r), {});
      const [a, b] = posted;
      const text = JSON.stringify({ id: a.id, result: { items: rows, success: true } });
      expect(text.length).toBeGreaterThan(1 << 20);
      __test.deliver(text);
      await expect(big).resolves.toEqual({ items: 30000, success: true });
      expect(slices.length).toBeGreaterThan(1);
      expect(slices.flat()).toEqual(rows);
      slices.length = 0;
      __test.deliver(JSON.stringify([{ id: b.id, result: { items: rows.slice(0, 2), success: true } }]));
      await expect(small).resolves.toEqual({ items: 2, success: true });
      expect(slices).toEqual([rows.slice(0, 2)]);
    } finally {
      delete window.webkit;
    }
  });
});

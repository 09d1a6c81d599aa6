import { describe, expect, it } from 'vitest';
import { __test } from './bridge.js';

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

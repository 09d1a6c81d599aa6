// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { createRowSplitter, handOnRows } from './rowStream.js';

const rows = [
  { id: 3, text: 'braces }{ and ][ in "quotes" \\ and \\"', n: [1, { a: '}' }] },
  { id: 2, text: '' },
  { id: 1, text: 'ünïcødé ✓', empty: {} },
];
const body = JSON.stringify({ result: { items: rows, success: true } });

// Feeds `text` in pieces cut at `cuts` and collects what the splitter hands on.
function feed(text, cuts, member = 'items') {
  const split = createRowSplitter(member);
  const got = [];
  let at = 0;
  for (const c of [...cuts, text.length]) {
    got.push(...split.push(text.slice(at, c)));
    at = c;
  }
  const { answer, rows: last } = split.end();
  return { got: [...got, ...last], answer };
}

describe('row splitter', () => {
  test('rows come out whole and in order wherever the text is cut', () => {
    for (let i = 0; i <= body.length; i++) {
      for (const j of [i, Math.min(body.length, i + 7)]) {
        const { got, answer } = feed(body, [i, j]);
        expect(got).toEqual(rows);
        expect(answer).toEqual({ result: { items: 3, success: true } });
      }
    }
  });

  test('rows are handed on before the answer ends', () => {
    const split = createRowSplitter('items');
    const cut = body.indexOf('"id":1');
    expect(split.push(body.slice(0, cut)).map((r) => r.id)).toEqual([3, 2]);
    expect(split.push(body.slice(cut))).toEqual([]); // the last row has no `},{` after it
    expect(split.end().rows.map((r) => r.id)).toEqual([1]);
  });

  test.each([
    ['an error', '{"error":"unknown operation: X"}', { error: 'unknown operation: X' }],
    ['a failure', '{"result":{"message":"m","success":false}}', { result: { message: 'm', success: false } }],
    ['another layout, left whole', '{"result": {"items": [{"id":1}]}}', { result: { items: [{ id: 1 }] } }],
    ['an empty list', '{"result":{"items":[],"success":true}}', { result: { items: 0, success: true } }],
  ])('%s is read as it stands', (_what, text, want) => {
    for (const cut of [0, 5, 12, text.length]) {
      const { got, answer } = feed(text, [cut]);
      expect(got).toEqual([]);
      expect(answer).toEqual(want);
    }
  });

  test('a cut that falls inside a string is not taken', () => {
    const tricky = [{ id: 2, text: 'x},{"id":9' }, { id: 1, text: '},{},{' }];
    const text = JSON.stringify({ result: { items: tricky, success: true } });
    for (let i = 0; i <= text.length; i++) expect(feed(text, [i]).got).toEqual(tricky);
  });

  test('a text that ends inside the list or holds a broken row fails', () => {
    expect(() => feed(body.slice(0, body.indexOf('{"id":2')), [])).toThrow();
    expect(() => feed('{"result":{"items":[{"id":1},{"id":}],"success":true}}', [])).toThrow();
  });
});

test('rows already read are handed on in slices', async () => {
  const many = Array.from({ length: 4500 }, (_, i) => ({ id: i }));
  const slices = [];
  await handOnRows(many, (s) => slices.push(s.length), { spent: () => true, next: async () => {} });
  expect(slices).toEqual([2000, 2000, 500]);
});

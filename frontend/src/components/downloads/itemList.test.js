// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { createItemList } from './itemList.js';

const NOW = new Date(2026, 5, 10, 15, 0, 0);
const iso = (h, m = 0, day = 10) => new Date(2026, 5, day, h, m, 0).toISOString();

function listOf(items, nowMs = () => NOW.getTime()) {
  const list = createItemList({ nowIso: () => NOW.toISOString(), nowMs });
  list.applyList(items, list.tick());
  return list;
}

const base = () => [
  { id: 3, taskId: 't', messageId: 30, status: 'downloading', progress: 10 },
  { id: 2, taskId: 't', messageId: 20, status: 'waiting', progress: 0 },
  { id: 1, taskId: 'u', messageId: 20, status: 'completed', completedAt: iso(9) },
];
const statuses = (list) => list.rows().map((r) => `${r.id}:${r.status}`);

describe('item events', () => {
  test.each([
    ['task and message (message id as text)', { taskId: 't', messageId: '30', status: 'completed', progress: 100 }, 3, { status: 'completed', progress: 100, completedAt: NOW.toISOString() }],
    ['id alone (a failed lock)', { id: 2, status: 'failed' }, 2, { status: 'failed', progress: 0 }],
    ['texts and numbers only', { taskId: 't', messageId: 20, status: 5, progress: '9', size: 12, savedPath: '/a.bin', ext: 'bin' }, 2, { status: 'waiting', progress: 0, size: 12, savedPath: '/a.bin', ext: 'bin' }],
  ])('%s', (_what, ev, id, want) => {
    const list = listOf(base());
    const before = list.rows();
    expect(list.applyEvent(ev)).toBe('changed');
    expect(list.byId(id)).toMatchObject(want);
    expect(list.rows()).toBe(before); // the row is replaced in place, the list is not copied
  });

  test('an event for a row not listed, or one that changes nothing, says so', () => {
    const list = listOf(base());
    expect(list.applyEvent({ taskId: 'other', messageId: 30, status: 'completed' })).toBe('unmatched');
    expect(list.applyEvent({ taskId: 't', messageId: 20, status: 'waiting' })).toBe('same');
  });

  test('figures follow the events: active counts open statuses, today counts from local midnight', () => {
    const list = listOf([
      ...base(),
      { id: 0, taskId: 'v', messageId: 1, status: 'completed', completedAt: iso(23, 59, 9) },
      { id: -1, taskId: 'v', messageId: 2, status: 'Paused' },
    ]);
    expect(list.figures()).toEqual({ active: 3, today: 1 });
    list.applyEvent({ taskId: 't', messageId: 30, status: 'completed' });
    expect(list.figures()).toEqual({ active: 2, today: 2 });
    list.applyEvent({ taskId: 't', messageId: 20, status: 'downloading' });
    list.applyEvent({ taskId: 'u', messageId: 20, status: 'failed' });
    expect(list.figures()).toEqual({ active: 2, today: 1 });
    expect(list.counts().get('downloading')).toBe(1);
  });

  test('today is counted again once the day has changed', () => {
    let now = NOW.getTime();
    const list = listOf(base(), () => now);
    expect(list.figures().today).toBe(1);
    now = new Date(2026, 5, 11, 0, 0, 1).getTime();
    expect(list.figures().today).toBe(0);
  });
});

describe('progress answers', () => {
  test('one that changes nothing keeps the same list', () => {
    const list = listOf(base());
    const before = list.rows();
    const res = list.applyProgress([{ id: 3, status: 'downloading', progress: 10 }, { id: 2, status: 'waiting', progress: 0 }], list.tick());
    expect(res).toEqual({ changed: false, missing: [] });
    expect(list.rows()).toBe(before);
  });

  test('changes merge, new ids are added in id order, a vanished downloading row is reported', () => {
    const list = listOf(base());
    const res = list.applyProgress([{ id: 2, status: 'downloading', progress: 5 }, { id: 9, taskId: 'w', messageId: 1, status: 'waiting' }], list.tick());
    expect(res).toEqual({ changed: true, missing: [3] });
    expect(list.rows().map((r) => r.id)).toEqual([9, 3, 2, 1]);
    expect(list.byId(2)).toMatchObject({ status: 'downloading', progress: 5, messageId: 20 });
    // The indexes follow the new order.
    list.applyEvent({ taskId: 'w', messageId: 1, status: 'downloading' });
    expect(list.byId(9).status).toBe('downloading');
  });
});

// A slow answer meets newer events: what the events showed is never replaced by the older state.
describe('answers asked for before newer events', () => {
  test('a list answer keeps the fields events set after it was asked for, and takes the rest', () => {
    const list = listOf(base());
    const asked = list.tick();
    list.applyEvent({ taskId: 't', messageId: 30, status: 'completed', progress: 100 });
    list.applyEvent({ taskId: 't', messageId: 20, progress: 50 });
    // The answer was read before those events: row 3 still downloading, row 2 with a new size.
    list.applyList(
      [
        { id: 3, taskId: 't', messageId: 30, status: 'downloading', progress: 40 },
        { id: 2, taskId: 't', messageId: 20, status: 'downloading', progress: 20, size: 99 },
        { id: 1, taskId: 'u', messageId: 20, status: 'completed', completedAt: iso(9) },
      ],
      asked,
    );
    expect(list.byId(3)).toMatchObject({ status: 'completed', progress: 100 });
    expect(list.byId(2)).toMatchObject({ status: 'downloading', progress: 50, size: 99 });
    // A later answer is newer than those events and is taken whole.
    list.applyList([{ id: 3, taskId: 't', messageId: 30, status: 'failed', progress: 100 }], list.tick());
    expect(statuses(list)).toEqual(['3:failed']);
  });

  test('events for rows the list did not hold yet are laid over the answer that first holds them', () => {
    const list = listOf([]);
    const asked = list.tick();
    expect(list.applyEvent({ taskId: 'b', messageId: 7, status: 'completed', progress: 100 })).toBe('unmatched');
    list.applyList([{ id: 11, taskId: 'b', messageId: 7, status: 'waiting', progress: 0 }, { id: 10, taskId: 'b', messageId: 6, status: 'waiting' }], asked);
    expect(statuses(list)).toEqual(['11:completed', '10:waiting']);
    expect(list.byId(11).completedAt).toBe(NOW.toISOString());
    expect(list.figures()).toEqual({ active: 1, today: 1 });
  });

  test('a row deleted after the question does not come back; a progress answer older than the list is not taken', () => {
    const list = listOf(base());
    const asked = list.tick();
    const polled = list.tick();
    list.remove(2);
    list.applyList(base(), asked);
    expect(statuses(list)).toEqual(['3:downloading', '1:completed']);
    list.applyList(base(), list.tick());
    const res = list.applyProgress([{ id: 3, status: 'waiting', progress: 1 }], polled);
    expect(res.changed).toBe(false);
    expect(list.byId(3).status).toBe('downloading');
  });

  test('a progress answer does not overwrite what a newer event set', () => {
    const list = listOf(base());
    const asked = list.tick();
    list.applyEvent({ taskId: 't', messageId: 30, status: 'completed', progress: 100 });
    list.applyProgress([{ id: 3, status: 'downloading', progress: 60, size: 5 }], asked);
    expect(list.byId(3)).toMatchObject({ status: 'completed', progress: 100, size: 5 });
  });

  test('a list taken in slices keeps what events, progress answers and deletions did between the slices', () => {
    const list = listOf(base());
    const before = list.rows();
    const b = list.beginList(list.tick());
    b.add([{ id: 4, taskId: 't', messageId: 40, status: 'waiting' }, { id: 3, taskId: 't', messageId: 30, status: 'downloading', progress: 10 }]);
    // After row 3's slice: an event for it, one for row 4 (not shown yet), a progress answer for row 2 and a
    // deletion of row 1.
    expect(list.applyEvent({ taskId: 't', messageId: 30, status: 'completed', progress: 100 })).toBe('changed');
    expect(list.applyEvent({ taskId: 't', messageId: 40, progress: 7 })).toBe('unmatched');
    list.applyProgress([{ id: 2, status: 'downloading', progress: 33 }], list.tick());
    list.remove(1);
    expect(list.rows()).not.toBe(before); // the shown rows went on changing
    b.add([{ id: 2, taskId: 't', messageId: 20, status: 'waiting', progress: 0 }, ...base().slice(2)]);
    expect(statuses(list)).toEqual(['3:completed', '2:downloading']); // nothing new shown before the end
    expect(b.finish()).toBe(true);
    expect(statuses(list)).toEqual(['4:waiting', '3:completed', '2:downloading']);
    expect(list.byId(4).progress).toBe(7);
    expect(list.byId(2).progress).toBe(33);
    expect(list.counts().get('downloading')).toBe(1);
    expect(list.figures()).toEqual({ active: 2, today: 1 });
    list.applyEvent({ taskId: 't', messageId: 40, status: 'downloading' });
    expect(list.byId(4).status).toBe('downloading');
  });
});

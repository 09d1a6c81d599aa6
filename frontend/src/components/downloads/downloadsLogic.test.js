import { describe, expect, test } from 'vitest';
import { applyItemEvent, formatSize, globalMode, hoverText, mergeProgress, singleState, statusKey, typeLabel } from './downloadsLogic.js';

describe('shown values', () => {
  test.each([
    [524288000, '500.00 MB'],
    [2147483648, '2.00 GB'],
    [1047527424, '999.00 MB'],
    [0, '-'],
    [-5, '-'],
    [undefined, '-'],
  ])('size %s -> %s', (bytes, text) => expect(formatSize(bytes)).toBe(text));

  test('type, status and hover text', () => {
    expect(typeLabel('mp4')).toBe('MP4');
    expect(typeLabel('')).toBe('FILE');
    expect(statusKey('exists')).toBe('exists');
    expect(statusKey('pending')).toBe('waiting');
    expect(hoverText({ text: '  a \n\t b  ', expectedName: 'x' })).toBe('a b');
    expect(hoverText({ text: '   ', expectedName: 'name.jpg' })).toBe('name.jpg');
    expect(hoverText({ text: 'y'.repeat(600) })).toBe(`${'y'.repeat(500)}…`);
  });
});

describe('modes and locks', () => {
  test('global mode', () => {
    expect(globalMode([{ status: 'completed' }], true)).toBe('running');
    expect(globalMode([{ status: 'downloading' }], false)).toBe('running');
    expect(globalMode([{ status: 'paused' }], false)).toBe('paused');
    expect(globalMode([{ status: 'completed' }], false)).toBe('idle');
  });
  test('a waiting row while another runs is locked and reads in queue', () => {
    expect(singleState({ status: 'waiting' }, true)).toEqual({ locked: true, inQueue: true });
    expect(singleState({ status: 'waiting' }, false)).toEqual({ locked: false, inQueue: false });
    expect(singleState({ status: 'failed' }, true).locked).toBe(false);
    expect(singleState({ status: 'completed' }, false).locked).toBe(true);
  });
});

describe('merging', () => {
  const rows = [
    { id: 3, taskId: 't', messageId: 30, status: 'downloading', progress: 10 },
    { id: 2, taskId: 't', messageId: 20, status: 'waiting', progress: 0 },
  ];

  test('an item event updates its row or reports no match', () => {
    const hit = applyItemEvent(rows, { taskId: 't', messageId: '30', status: 'completed', progress: 100 }, () => 'now');
    expect(hit.matched).toBe(true);
    expect(hit.rows[0]).toMatchObject({ status: 'completed', progress: 100, completedAt: 'now' });
    expect(applyItemEvent(rows, { taskId: 'other', messageId: 30 }).matched).toBe(false);
  });

  test('a poll answer that changes nothing keeps the same list', () => {
    const res = mergeProgress(rows, [{ id: 3, status: 'downloading', progress: 10 }, { id: 2, status: 'waiting', progress: 0 }]);
    expect(res.changed).toBe(false);
    expect(res.rows).toBe(rows);
    expect(res.missing).toBe(false);
  });

  test('changes merge, new ids are added and sorted, a vanished downloading row is reported', () => {
    const res = mergeProgress(rows, [{ id: 2, status: 'downloading', progress: 5 }, { id: 9, status: 'waiting' }]);
    expect(res.rows.map((r) => r.id)).toEqual([9, 3, 2]);
    expect(res.rows[2]).toMatchObject({ status: 'downloading', progress: 5, messageId: 20 });
    expect(res.missing).toBe(true);
  });
});

import { describe, expect, test } from 'vitest';
import { eventPatch, formatSize, rowReason, singleOutcome, globalMode, hoverText, patchRow, singleState, statusKey, typeLabel } from './downloadsLogic.js';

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
    expect(globalMode([{ status: 'completed' }, { status: 'waiting' }], false)).toBe('paused');
    expect(globalMode([], false)).toBe('idle');
  });
  test('a waiting row while another runs is locked and reads in queue', () => {
    expect(singleState({ status: 'waiting' }, true)).toEqual({ locked: true, inQueue: true });
    expect(singleState({ status: 'waiting' }, false)).toEqual({ locked: false, inQueue: false });
    expect(singleState({ status: 'failed' }, true).locked).toBe(false);
    expect(singleState({ status: 'completed' }, false).locked).toBe(true);
  });
});

describe('events', () => {
  test('an event patch takes texts and numbers only; a row that completes gets a time once', () => {
    expect(eventPatch({ taskId: 't', messageId: 1, status: 'completed', progress: '5', size: 7, savedPath: 3, ext: 'mp4' })).toEqual({ status: 'completed', size: 7, ext: 'mp4' });
    const row = { id: 1, status: 'downloading', progress: 10 };
    const done = patchRow(row, { status: 'completed', progress: 100 }, () => 'now');
    expect(done).toEqual({ id: 1, status: 'completed', progress: 100, completedAt: 'now' });
    expect(patchRow(done, { status: 'completed' }, () => 'later')).toBe(done);
    expect(patchRow(row, { progress: 10 })).toBe(row);
  });
});

// A row's reason is its own; only an open row of a paused task without one takes the task's.
describe('rowReason', () => {
  const t = (k, o) => (k === 'common:errors.message_deleted' ? `gone ${o.replace.message}` : k);
  const own = JSON.stringify({ args: { message: '3' }, key: 'common:errors.message_deleted' });
  const paused = new Map([['7', { text: 'wait 30 s', detail: 'FLOOD_WAIT_30' }]]);
  test.each([
    ['a deleted row: its own', { status: 'deleted', taskId: 7, error: own }, 'gone 3'],
    ['a failed row: its own, never its task\'s', { status: 'failed', taskId: 7, error: own }, 'gone 3'],
    ['a failed row without one: none', { status: 'failed', taskId: 7 }, ''],
    ['a waiting row of the paused task: the task\'s', { status: 'waiting', taskId: 7 }, 'wait 30 s'],
    ['a paused row with its own', { status: 'paused', taskId: 7, error: own }, 'gone 3'],
    ['a completed row: none', { status: 'completed', taskId: 7, error: own }, ''],
    ['a waiting row of another task: none', { status: 'waiting', taskId: 8 }, ''],
  ])('%s', (_what, row, text) => expect(rowReason(row, paused, t).text).toBe(text));
  test('the item event carries the row\'s own reason, cleared as ""', () => {
    expect(eventPatch({ status: 'failed', error: own })).toEqual({ status: 'failed', error: own });
    expect(eventPatch({ status: 'completed', error: '' })).toEqual({ status: 'completed', error: '' });
  });
  test.each([
    ['downloading', ''], ['waiting', ''], ['completed', 'success'], ['exists', 'success'],
    ['paused', 'warning'], ['failed', 'error'], ['deleted', 'error'],
  ])('a single download that reaches %s tells %j', (status, type) => expect(singleOutcome(status)).toBe(type));
});

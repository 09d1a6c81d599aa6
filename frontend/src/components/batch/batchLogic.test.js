import { describe, expect, test } from 'vitest';
import { batchPercent, buildStartArgs, mergeCounts, startFailureText } from './batchLogic.js';
import { displayChatReference, normalizeChatReference } from './chatReference.js';

test.each([
  ['Saved Messages', '__saved__', 'Saved Messages'],
  [' __saved__ ', '__saved__', 'Saved Messages'],
  ['', '', ''],
  [' 12345 ', '12345', '12345'],
  ['@channelname', 'channelname', 'channelname'],
  ['https://t.me/c/1234567890/45', '1234567890', '1234567890'],
  ['https://t.me/some_chan/12', 'some_chan', 'some_chan'],
  [' something else ', 'something else', 'something else'],
])('chat reference %j', (typed, ref, shown) => {
  expect(normalizeChatReference(typed)).toBe(ref);
  expect(displayChatReference(typed)).toBe(shown);
});

describe('start checks', () => {
  const base = { chatInput: '@news', selected: [], skipDuplicate: false, downloadReplies: false, limit: 5 };
  test.each([
    [{ ...base, chatInput: ' ' }, 'messages.invalid_chat_id'],
    [{ ...base, mode: 'date', startDate: '', endDate: '' }, 'messages.select_start_date'],
    [{ ...base, mode: 'date', startDate: '2025-03-10', endDate: '2025-03-01' }, 'messages.end_date_error'],
    [{ ...base, mode: 'keyword', includeText: '  ', excludeText: '\n' }, 'messages.keyword_required'],
  ])('refused: %j', (form, error) => expect(buildStartArgs(form, 1, '2025-04-01')).toEqual({ error }));

  test('date mode: a lone end date is both ends; a lone start date runs to today', () => {
    expect(buildStartArgs({ ...base, mode: 'date', endDate: '2025-03-01' }, 1, '2025-04-01').args).toMatchObject({
      startDate: '2025-03-01',
      endDate: '2025-03-01',
    });
    expect(buildStartArgs({ ...base, mode: 'date', startDate: '2025-03-01' }, 1, '2025-04-01').args.endDate).toBe('2025-04-01');
  });

  test('quantity mode with groups in the order chosen; none gives an empty fileTypes', () => {
    const { args } = buildStartArgs({ ...base, mode: 'quantity', selected: ['zip,rar', 'mp4,mkv'] }, '7');
    expect(args).toEqual({ accountId: 7, chatId: 'news', fileTypes: 'zip,rar,mp4,mkv', skipDuplicate: false, downloadReplies: false, mode: 'quantity', limit: 5 });
    expect(buildStartArgs(base, 7).args.fileTypes).toBe('');
  });
});

test('start failure text: code, then message, then the fallback', () => {
  const texts = { 'messages.select_start_date': 'Select a start date', 'messages.start_failed': 'Could not start' };
  const t = (k, o) => texts[k] ?? (o && 'defaultValue' in o ? o.defaultValue : k);
  expect(startFailureText({ code: 'select_start_date', message: 'x' }, t)).toBe('Select a start date');
  expect(startFailureText({ code: 'unknown_code', message: 'plain text' }, t)).toBe('plain text');
  expect(startFailureText({}, t)).toBe('Could not start');
});

test.each([
  [1, 4, 0, 25],
  [0, 0, 33.3, 33.3],
  [5, 4, 0, 100],
])('percent %d/%d (%d)', (d, total, p, v) => expect(batchPercent(d, total, p)).toBeCloseTo(v));

test('a progress event makes new counts only when a figure changes', () => {
  const counts = { progress: 10, downloadedFiles: 1, totalFiles: 10 };
  expect(mergeCounts(counts, { taskId: 't', progress: 10, downloadedFiles: 1, speed: '1 MB/s' })).toBe(counts);
  expect(mergeCounts(counts, { totalFiles: '12', progress: null })).toBe(counts);
  expect(mergeCounts(counts, { downloadedFiles: 2, progress: 20 })).toEqual({ progress: 20, downloadedFiles: 2, totalFiles: 10 });
});

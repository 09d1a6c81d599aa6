import { expect, test } from 'vitest';
import { itemFigures, shortTaskId, statusTone, taskStatusKey, taskTypeKey } from './dashboardLogic.js';

test.each([
  ['monitor_1234567890123456789', '1234567890123456789'],
  ['1b4e28ba-2fa1-11d2-883f-0016d3cca427', '1b4e28ba-2fa1-11d2'],
  ['a'.repeat(25), `${'a'.repeat(20)}…`],
  ['short', 'short'],
])('short task id %s', (id, shown) => expect(shortTaskId(id)).toBe(shown));

test('labels and tones', () => {
  expect(taskTypeKey('Recovery')).toBe('recovery');
  expect(taskTypeKey('other')).toBe('unknown');
  expect(taskStatusKey('weird')).toBe('unknown');
  expect(taskStatusKey('COMPLETED_WITH_FAILURES')).toBe('completed_with_failures');
  expect(statusTone('failed')).toBe('rose');
  expect(statusTone('queued')).toBe('amber');
});

test('today counts from local midnight; active counts open statuses', () => {
  const now = new Date(2026, 5, 10, 15, 0, 0);
  const items = [
    { status: 'completed', completedAt: new Date(2026, 5, 9, 23, 59, 0).toISOString() },
    { status: 'completed', completedAt: new Date(2026, 5, 10, 0, 0, 0).toISOString() },
    { status: 'completed', updatedAt: new Date(2026, 5, 10, 9, 0, 0).toISOString() },
    { status: 'Downloading' },
    { status: 'paused' },
    { status: 'failed' },
  ];
  expect(itemFigures(items, now)).toEqual({ active: 2, today: 2 });
});

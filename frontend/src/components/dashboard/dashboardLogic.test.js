import { describe, expect, test } from 'vitest';
import i18next from 'i18next';
import { createI18n } from '../../i18n.js';
import { itemFigures, shortTaskId, taskStatusKey, taskTypeKey } from './dashboardLogic.js';
import { statusTone } from '../ui/StatusPill.jsx';

const i18n = createI18n(i18next.createInstance(), { lng: 'en', detection: { order: [] } });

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
  expect(statusTone('task', 'FAILED')).toBe('rose');
  expect(statusTone('task', 'queued')).toBe('amber');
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

// Every task status the backend writes reads as its own word in both languages, never "Unknown".
describe.each(['en', 'zh'])('task status texts in %s', (lng) => {
  const t = i18n.getFixedT(lng, 'dashboard');
  const unknown = t('recent_tasks.status.unknown');
  test.each([
    ['preparing', 'amber'],
    ['pending', 'amber'],
    ['downloading', 'amber'],
    ['checking_comments', 'amber'],
    ['paused', 'grey'],
    ['completed', 'green'],
    ['completed_with_failures', 'amber'],
    ['failed', 'rose'],
    ['cancelled', 'grey'],
    ['superseded', 'grey'],
  ])('%s', (status, tone) => {
    const text = t(`recent_tasks.status.${taskStatusKey(status)}`);
    expect(text).not.toBe(unknown);
    expect(text).not.toMatch(/recent_tasks/);
    expect(statusTone('task', status)).toBe(tone);
  });
});

// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { formatDateTime } from './formatDateTime.js';

const local = new Date(2025, 2, 7, 9, 5, 3); // 2025-03-07 09:05:03, local time

describe('formatDateTime', () => {
  it.each([
    [local, 'en-US', 'time', '09:05:03'],
    [local, 'en-US', 'date', '03/07/2025'],
    [local, 'en-US', 'short', '03/07, 09:05'],
    [local, 'en-US', 'datetime', '03/07/2025, 09:05:03'],
    [local, 'en-US', undefined, '03/07/2025, 09:05:03'],
    [local, 'en-US', 'bogus', '03/07/2025, 09:05:03'],
    [local, 'zh-CN', 'date', '2025/03/07'],
    [local, 'zh-CN', 'datetime', '2025/03/07 09:05:03'],
    [local.getTime(), 'zh-CN', 'time', '09:05:03'],
    [local.toISOString(), 'zh-CN', 'short', '03/07 09:05'],
    ['', 'en-US', 'datetime', ''],
    ['   ', 'en-US', 'datetime', ''],
    ['not a date', 'en-US', 'datetime', ''],
    [null, 'en-US', 'datetime', ''],
    [undefined, 'en-US', 'datetime', ''],
    [Number.NaN, 'en-US', 'datetime', ''],
    [new Date('x'), 'en-US', 'datetime', ''],
    [local, 'not a locale!', 'time', new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }).format(local)],
  ])('%s in %s as %s', (value, locale, kind, expected) => {
    expect(formatDateTime(value, locale, kind)).toBe(expected);
  });
});

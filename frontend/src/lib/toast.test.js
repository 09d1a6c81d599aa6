// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { toastDuration } from './toast.js';

describe('toastDuration', () => {
  it.each([
    ['error', undefined, 0],
    ['warning', undefined, 0],
    ['info', undefined, 3000],
    ['success', undefined, 3000],
    ['error', 0, 0],
    ['info', 0, 0],
    ['error', 5000, 5000],
    ['info', 1200, 1200],
    ['info', -5, 0],
    ['info', Number.NaN, 3000],
    ['error', Number.POSITIVE_INFINITY, 0],
    ['info', '2000', 3000],
    ['info', null, 3000],
  ])('%s with %s lasts %s ms', (type, duration, expected) => {
    expect(toastDuration(type, duration)).toBe(expected);
  });
});

import { describe, expect, test } from 'vitest';
import { foreignQrEvent, limitNamespace, qrErrorKind, qrOutputEffect, sanitizeCode, sanitizePhone } from './accountLogic.js';

describe('sign-in input rules', () => {
  test.each([
    ['86 138-0000-0000', '+8613800000000'],
    ['  +1 555 0100 ', '+15550100'],
    ['1234567890123456', '+123456789012345'],
    ['12+34', '+1234'],
    ['+', '+'],
    ['abc', ''],
  ])('phone %j -> %j', (typed, shown) => expect(sanitizePhone(typed)).toBe(shown));

  test.each([
    ['12a34', '1234'],
    ['12345678901', '1234567890'],
  ])('code %j -> %j', (typed, shown) => expect(sanitizeCode(typed)).toBe(shown));

  test('the namespace is cut at 10 characters except for QR', () => {
    expect(limitNamespace('abcdefghijk', 'desktop')).toBe('abcdefghij');
    expect(limitNamespace('abcdefghijk', 'code')).toBe('abcdefghij');
    expect(limitNamespace('abcdefghijk', 'qr')).toBe('abcdefghijk');
  });
});

describe('QR events', () => {
  test.each([
    ['WARN: something', 'ignore'],
    ['Please scan QR code', 'ignore'],
    ['', 'ignore'],
    ['Login successfully!', 'active'],
    ['connecting', 'verifying'],
  ])('output %j -> %s', (line, effect) => expect(qrOutputEffect(line)).toBe(effect));

  const reason = (key) => JSON.stringify({ args: { detail: 'engine words' }, key });
  test.each([
    [reason('common:errors.password_invalid'), 'invalid'],
    [reason('common:errors.password_required'), 'required'],
    [reason('common:errors.qr_rejected'), 'other'],
    ['Error: invalid 2FA password (PASSWORD_HASH_INVALID)', 'other'],
    [undefined, 'other'],
  ])('error %j -> %s', (message, kind) => expect(qrErrorKind(message)).toBe(kind));

  test('events of another namespace are ignored only while a session runs', () => {
    expect(foreignQrEvent({ namespace: 'b' }, 'a')).toBe(true);
    expect(foreignQrEvent({ namespace: 'a' }, 'a')).toBe(false);
    expect(foreignQrEvent({ namespace: 'b' }, '')).toBe(false);
    expect(foreignQrEvent({}, 'a')).toBe(false);
  });
});

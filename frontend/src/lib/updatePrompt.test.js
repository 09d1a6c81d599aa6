// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { nextPrompt, promptNotes } from './updatePrompt.js';
import { isHttpUrl } from './safeUrl.js';

const forced = nextPrompt(null, { kind: 'force_update', latest: '2.0', current: '1.0' });
const available = nextPrompt(null, { kind: 'update_available', latest: '2.0', downloadUrl: ' https://x.test/a ' });

describe('nextPrompt', () => {
  it.each([
    ['a known kind opens', null, { kind: 'up_to_date', current: '1.35' }, 'up_to_date'],
    ['an unknown kind is ignored', null, { kind: 'surprise' }, null],
    ['a missing kind is ignored', available, {}, 'update_available'],
    ['a newer prompt replaces an optional one', available, { kind: 'network_error' }, 'network_error'],
    ['a forced prompt stays', forced, { kind: 'update_available', latest: '3.0' }, 'force_update'],
    ['a closed forced prompt can be replaced', { ...forced, open: false }, { kind: 'up_to_date' }, 'up_to_date'],
  ])('%s', (_name, current, payload, kind) => {
    const out = nextPrompt(current, payload);
    expect(out?.kind ?? null).toBe(kind);
    if (kind === 'force_update') expect(out.latest).toBe('2.0');
  });

  it('keeps texts only and trims the link', () => {
    expect(available.downloadUrl).toBe('https://x.test/a');
    expect(nextPrompt(null, { kind: 'update_available', latest: 5, notes: { x: 1 } })).toMatchObject({ latest: '', notes: '' });
  });

  it.each([
    ['zh', { notesZh: '中文', notesEn: 'en', notes: 'any' }, '中文'],
    ['en', { notesZh: '中文', notesEn: 'en', notes: 'any' }, 'en'],
    ['en', { notesZh: '中文', notesEn: ' ', notes: 'any' }, 'any'],
    ['zh', { notesZh: '', notesEn: 'en', notes: '' }, ''],
  ])('notes in %s', (lang, prompt, expected) => {
    expect(promptNotes(prompt, lang)).toBe(expected);
  });
});

describe('isHttpUrl', () => {
  it.each([
    ['https://example.com/app.dmg', true],
    [' http://example.com ', true],
    ['HTTPS://EXAMPLE.COM', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['//example.com/x', false],
    ['/relative/path', false],
    ['example.com', false],
    ['http://', false],
    ['', false],
    [null, false],
  ])('%s -> %s', (url, expected) => {
    expect(isHttpUrl(url)).toBe(expected);
  });
});

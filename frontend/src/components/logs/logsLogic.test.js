import { expect, test } from 'vitest';
import i18n from '../../i18n.js';
import { entryMessage, filterEntries, normaliseEntries } from './logsLogic.js';

test('levels are capitals and WARN takes WARNING', () => {
  const entries = normaliseEntries([{ level: 'warning' }, { level: 'info' }, { level: 'WARN' }, { level: 'error' }]);
  expect(filterEntries(entries, 'WARN').map((e) => e.level)).toEqual(['WARNING', 'WARN']);
  expect(filterEntries(entries, 'INFO')).toHaveLength(1);
  expect(filterEntries(entries, 'all')).toHaveLength(4);
});

test('messages are translated and TDL reads Ferryline', async () => {
  await i18n.changeLanguage('en');
  const t = i18n.getFixedT('en', 'logs');
  expect(entryMessage('{"key":"tdl_kernel_ready"}', t)).toBe('Ferryline kernel is ready');
  expect(entryMessage('TDL exited', t)).toBe('Ferryline exited');
  expect(entryMessage('<img src=x onerror=alert(1)>', t)).toBe('<img src=x onerror=alert(1)>');
});

test('the program\'s internal entries stay out; a batch without types reads all types', async () => {
  const entry = (key, args = {}) => ({ level: 'info', message: JSON.stringify({ key, args }) });
  const shown = normaliseEntries([
    entry('namespace_lock_acquired', { ns: 'alice', label: 'download' }),
    entry('namespace_lock_released', { ns: 'alice' }),
    entry('download_client_init', { duration: '2ms' }),
    entry('batch_started_limit', { chat: 'news', limit: 5, types: '' }),
    { level: 'info', message: 'plain words' },
  ]);
  expect(shown.map((e) => e.message)).toEqual([entry('batch_started_limit', { chat: 'news', limit: 5, types: '' }).message, 'plain words']);
  for (const [lng, text] of [
    ['en', 'Batch download started: news (Latest 5; Types: all)'],
    ['zh', '开始批量下载: news (最新5条; 类型: 全部)'],
  ]) {
    await i18n.changeLanguage(lng);
    expect(entryMessage(shown[0].message, i18n.getFixedT(lng, 'logs'))).toBe(text);
  }
  expect(entryMessage(entry('batch_started_limit', { chat: 'news', limit: 5, types: 'video' }).message, i18n.getFixedT('en', 'logs'))).toBe(
    'Batch download started: news (Latest 5; Types: video)',
  );
  await i18n.changeLanguage('en');
});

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

// @vitest-environment node
import { describe, expect, it } from 'vitest';
import i18next from 'i18next';
import { createI18n } from '../i18n.js';
import { translateBackendMessage } from './translateBackendMessage.js';

const i18n = createI18n(i18next.createInstance(), { lng: 'en', detection: { order: [] } });
const tIn = (ns) => i18n.getFixedT('en', ns);
const key = (k, args) => JSON.stringify(args === undefined ? { key: k } : { args, key: k });

describe('translateBackendMessage', () => {
  it.each([
    ['full key with args', 'manual_download', key('common:errors.download_failed', { detail: 'x' }), 'Download failed: x'],
    [
      'two placeholders',
      'logs',
      key('common:errors.namespace_lock_timeout', { ns: 'main', waited: '10m0s' }),
      'Namespace main stayed busy until the wait timed out (waited 10m0s), so the download did not start. Check for a stuck task and try again.',
    ],
    [
      'bare key in the screen namespace',
      'manual_download',
      key('download_no_permission'),
      'This account cannot access the group or channel. Make sure it has joined.',
    ],
    ['bare key with args', 'manual_download', key('download_chat_id_invalid', { chatId: 123 }), 'Cannot access this group or channel (ID: 123). Check your permissions.'],
    ['"messages." key in JSON', 'downloads', key('messages.no_content'), 'No content to download'],
    ['plain "messages." text', 'account', '  messages.enter_namespace ', 'Enter an account name'],
    ['journal key', 'logs', key('tdl_kernel_ready', {}), 'TDL kernel is ready'],
    ['unknown key keeps the text', 'logs', key('no_such_key'), key('no_such_key')],
    ['unknown full key', 'common', key('common:errors.nope'), key('common:errors.nope')],
    ['key naming a group of texts', 'common', key('common:errors'), key('common:errors')],
    ['unknown "messages." text', 'account', 'messages.nope', 'messages.nope'],
    ['bad JSON', 'common', '{"key": ', '{"key":'],
    ['JSON without key', 'common', '{"args":{}}', '{"args":{}}'],
    ['JSON with empty key', 'common', '{"key":""}', '{"key":""}'],
    ['plain error text is trimmed', 'manual_download', '  exit status 1 \n', 'exit status 1'],
    ['empty', 'common', '   ', ''],
    ['not a text', 'common', 42, ''],
    ['value with "$&"', 'common', key('common:errors.download_failed', { detail: 'a$&b$1' }), 'Download failed: a$&b$1'],
    ['value with "{{x}}"', 'common', key('common:errors.export_failed', { error: '{{error}} {{x}}' }), 'Export failed: {{error}} {{x}}'],
    ['value with "$t(...)"', 'common', key('common:errors.login_failed', { detail: '$t(common:app_name)' }), 'Sign-in failed: $t(common:app_name)'],
    ['value with markup stays literal', 'common', key('common:errors.login_failed', { detail: '<b>x</b>' }), 'Sign-in failed: <b>x</b>'],
    [
      'args named ns and count do not steer the lookup',
      'logs',
      key('namespace_lock_acquired', { ns: 'settings', label: 'batch', count: 2 }),
      'Namespace lock acquired: settings (batch)',
    ],
    ['args given as a list are ignored', 'common', key('common:errors.download_failed', ['x']), 'Download failed: '],
  ])('%s', (_name, ns, message, expected) => {
    expect(translateBackendMessage(message, tIn(ns))).toBe(expected);
  });

  // An error passed on as the argument of another message reads as one sentence, in both languages.
  const rpc = 'Error: rpc error code 400: USERNAME_NOT_OCCUPIED (no_such_chat_zz)\n';
  it.each([
    [
      'key inside a full key',
      'batch_download',
      key('common:errors.export_failed', { error: key('common:errors.export_failed_detail', { detail: rpc }) }),
      'Export failed: Export failed: Error: rpc error code 400: USERNAME_NOT_OCCUPIED (no_such_chat_zz)',
      '导出失败：导出失败：Error: rpc error code 400: USERNAME_NOT_OCCUPIED (no_such_chat_zz)',
    ],
    [
      'key of another namespace inside a journal entry',
      'logs',
      key('download_failed_task', { error: key('batch_download:status.downloaded_count', { downloaded: 2, total: 5 }), taskId: 't1' }),
      'Download failed: Downloaded 2 of 5 files, Task: t1',
      '下载失败: 已下载: 2 / 5 文件, 任务: t1',
    ],
    [
      'two levels deep',
      'logs',
      key('batch_failed', { error: key('common:errors.download_failed', { detail: key('common:errors.command_timeout') }) }),
      'Batch download failed: Download failed: The command timed out',
      '批量下载失败: 下载失败：命令执行超时',
    ],
    [
      'engine text keeps no trailing line break',
      'logs',
      key('account_login_failed', { ns: 'bob', error: 'Error: invalid 2FA password (PASSWORD_HASH_INVALID)\n' }),
      'Account sign-in failed: bob (Error: invalid 2FA password (PASSWORD_HASH_INVALID))',
      '账号登录失败: bob（Error: invalid 2FA password (PASSWORD_HASH_INVALID)）',
    ],
    [
      'an unknown inner key stays as it was sent',
      'common',
      key('common:errors.export_failed', { error: key('common:errors.nope') }),
      `Export failed: ${key('common:errors.nope')}`,
      `导出失败：${key('common:errors.nope')}`,
    ],
    [
      'a plain "messages." argument is not looked up',
      'account',
      key('common:errors.login_failed', { detail: 'messages.enter_namespace' }),
      'Sign-in failed: messages.enter_namespace',
      '登录失败：messages.enter_namespace',
    ],
  ])('%s', (_name, ns, message, en, zh) => {
    expect(translateBackendMessage(message, i18n.getFixedT('en', ns))).toBe(en);
    expect(translateBackendMessage(message, i18n.getFixedT('zh', ns))).toBe(zh);
  });

  it('follows the language', () => {
    const zh = i18n.getFixedT('zh', 'common');
    expect(translateBackendMessage(key('common:errors.download_failed', { detail: 'x' }), zh)).toBe('下载失败：x');
  });
});

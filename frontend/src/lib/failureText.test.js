// @vitest-environment node
import { describe, expect, it } from 'vitest';
import i18next from 'i18next';
import { createI18n } from '../i18n.js';
import { cleanFailureText, failureParts } from './failureText.js';

const i18n = createI18n(i18next.createInstance(), { lng: 'en', detection: { order: [] } });
const tIn = (lng, ns) => i18n.getFixedT(lng, ns);
const key = (k, args = {}) => JSON.stringify({ args, key: k });
const chatPrivate = key('common:errors.chat_private', { detail: 'rpc error code 400: CHANNEL_PRIVATE' });
const flood = key('common:errors.flood_wait', { detail: 'rpc error code 420: FLOOD_WAIT_30', seconds: 30 });

// What a reason reads as on a screen, in both languages, and the engine's words shown beside it.
describe('failureParts', () => {
  it.each([
    ['a reason key: the user\'s words, the engine\'s beside', 'en', 'downloads', flood,
      'Telegram asks to wait 30 seconds before downloading more. Resume after that.', 'rpc error code 420: FLOOD_WAIT_30'],
    ['the same in Chinese', 'zh', 'downloads', flood, 'Telegram 要求等待 30 秒后再下载，请稍后继续。', 'rpc error code 420: FLOOD_WAIT_30'],
    ['a reason inside the export\'s message', 'en', 'batch_download', key('common:errors.export_failed', { error: chatPrivate }),
      'Export failed: This channel or group is private and the account is not a member, so its files cannot be downloaded.',
      'rpc error code 400: CHANNEL_PRIVATE'],
    ['and in Chinese', 'zh', 'batch_download', key('common:errors.export_failed', { error: chatPrivate }),
      '导出失败：这是私有频道或群组，账号不是其成员，无法下载其中的文件。', 'rpc error code 400: CHANNEL_PRIVATE'],
    ['a missing two-step password is no wrong code', 'en', 'account',
      key('common:errors.password_required', { detail: '2FA password required (SESSION_PASSWORD_NEEDED)' }),
      'This account has a two-step password: enter it and try again.', '2FA password required (SESSION_PASSWORD_NEEDED)'],
    ['an RPC error without a key of its own', 'en', 'downloads',
      key('common:errors.telegram_refused', { code: '400', type: 'BRAND_NEW', detail: 'rpc error code 400: BRAND_NEW' }),
      'Telegram refused the request (BRAND_NEW, code 400).', 'rpc error code 400: BRAND_NEW'],
    ['a generic failure is its words, no prefix inside a prefix', 'en', 'manual_download',
      key('common:errors.download_failed', { detail: 'rpc error code 400: BRAND_NEW' }),
      'Telegram refused the request (BRAND_NEW, code 400).', 'rpc error code 400: BRAND_NEW'],
    // Words the page has none for stay out of its sentence, in either language.
    ['a generic failure of plain words', 'en', 'manual_download', key('common:errors.download_failed', { detail: 'disk on fire' }),
      'The downloader reported an error.', 'disk on fire'],
    ['and in Chinese', 'zh', 'manual_download', key('common:errors.download_failed', { detail: 'disk on fire' }), '下载内核报告了一个错误。', 'disk on fire'],
    ['a stored old plain text with an RPC error', 'zh', 'downloads', 'Error: rpc error code 400: CHANNEL_PRIVATE',
      'Telegram 拒绝了该请求（CHANNEL_PRIVATE，代码 400）。', 'Error: rpc error code 400: CHANNEL_PRIVATE'],
    ['a stored old plain text', 'en', 'downloads', '下载失败: something odd\n输出: lots', 'The downloader reported an error.', 'something odd'],
    ['an item\'s own reason of the program', 'en', 'downloads', key('common:errors.message_deleted', { message: '3' }),
      'Message 3 does not exist or was deleted.', ''],
    ['nothing', 'en', 'downloads', '', '', ''],
  ])('%s', (_what, lng, ns, value, text, detail) => {
    const parts = failureParts(value, tIn(lng, ns));
    expect(parts).toEqual({ text, detail });
    // As one text, the engine's words follow on a line of their own, marked as the engine's.
    const marked = lng === 'zh' ? '引擎原文：' : "Engine's words:";
    const words = parts.text === tIn(lng, 'common')('errors.engine_reported') ? `\n${marked} ${detail}` : '';
    expect(cleanFailureText(value, tIn(lng, ns))).toBe(text + words);
    expect(parts.text).not.toMatch(/rpc error code|\{"|common:errors/);
  });
});

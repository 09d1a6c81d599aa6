import { describe, expect, test } from 'vitest';
import i18next from 'i18next';
import en from '../../locales/en/manual_download.json';
import common from '../../locales/en/common.json';
import { cleanFailureText, manualPercent, mergePoll, splitLinks } from './manualLogic.js';

const i18n = i18next.createInstance();
await i18n.init({ lng: 'en', resources: { en: { manual_download: en, common } }, defaultNS: 'manual_download' });
const t = i18n.getFixedT('en', 'manual_download');

describe('cleanFailureText', () => {
  test.each([
    ['', ''],
    ['{"key":"download_chat_id_invalid","args":{"chatId":123}}', en.messages.download_chat_id_invalid.replace('{{chatId}}', '123')],
    ['{"key":"common:errors.namespace_busy"}', common.errors.namespace_busy],
    ['下载失败: exit status 1\n输出: lots of text', en.messages.api_failed],
    ['EXIT STATUS 2', en.messages.api_failed],
    ['下载聊天文件失败: auth failed, please relogin', en.messages.auth_failed],
    ['chat not accessible', en.messages.download_no_permission],
    // The engine's own words: the page's sentence, then the words marked as the engine's.
    ['first line\nsecond line', `${common.errors.engine_reported}\n${common.engine_words} first line`],
    ['<img src=x onerror=alert(1)>', `${common.errors.engine_reported}\n${common.engine_words} <img src=x onerror=alert(1)>`],
  ])('%j', (input, shown) => expect(cleanFailureText(input, t)).toBe(shown));
});

test('links: trimmed lines, blanks dropped', () => {
  expect(splitLinks(' https://t.me/a/1 \n\n https://t.me/a/2\n  \nhttps://t.me/a/3')).toEqual([
    'https://t.me/a/1',
    'https://t.me/a/2',
    'https://t.me/a/3',
  ]);
});

describe('one poll pass', () => {
  test('a task in the making takes its status from its items', () => {
    expect(mergePoll(null, [])).toBeNull();
    const cases = [
      [[{ status: 'completed' }, { status: 'failed' }], 'failed'],
      [[{ status: 'cancelled' }, { status: 'paused' }], 'cancelled'],
      [[{ status: 'paused' }], 'paused'],
      [[{ status: 'completed', progress: 100, expectedName: 'a.jpg' }], 'completed'],
      [[{ status: 'downloading' }], 'downloading'],
    ];
    for (const [items, status] of cases) expect(mergePoll(null, items).status).toBe(status);
    expect(mergePoll(null, [{ status: 'downloading', progress: 40, expectedName: 'a.jpg' }])).toMatchObject({
      progress: 40,
      currentFile: 'a.jpg',
      totalFiles: 1,
    });
  });

  test('a known task: total from the task, downloaded the larger count', () => {
    const task = { status: 'downloading', totalFiles: 3, downloadedFiles: 1, progress: 10 };
    const items = [{ status: 'completed' }, { status: 'exists' }, { status: 'downloading' }];
    expect(mergePoll(task, items)).toMatchObject({ status: 'downloading', totalFiles: 3, downloadedFiles: 2 });
    expect(mergePoll({ ...task, totalFiles: 0 }, items).totalFiles).toBe(3);
  });

  test.each([
    [{ totalFiles: 1, progress: 42.5 }, 42.5],
    [{ totalFiles: 4, downloadedFiles: 1, progress: 90 }, 25],
    [{ totalFiles: 0, progress: 50 }, 0],
    [{ totalFiles: 1, progress: 150 }, 100],
  ])('percent of %j', (p, v) => expect(manualPercent(p)).toBe(v));
});

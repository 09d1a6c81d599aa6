import React from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { cleanup, render } from '@testing-library/react';
import i18next from 'i18next';
import { createI18n } from '../i18n.js';
import { succeeded } from './answer.js';
import { ENDED_TASK_STATES, isEndedTask, taskCount, taskOutcomeText, taskReason, withOutcome } from './tasks.js';
import { isolateText, revealDirectionControls } from './telegramText.js';
import { settleSave } from '../components/settings/settingsLogic.js';
import { shownName } from '../components/downloads/downloadsLogic.js';
import TelegramText from '../components/ui/TelegramText.jsx';

const i18n = createI18n(i18next.createInstance(), { lng: 'en', detection: { order: [] } });
const en = i18n.getFixedT('en', 'downloads');
const zh = i18n.getFixedT('zh', 'batch_download');
const FSI = '\u2068';
const PDI = '\u2069';

const manualTally = (status, error, downloadedFiles, totalFiles) => ({ status, error, downloadedFiles, totalFiles });
const GENERIC = '{"key":"download_failed"}';
const FULL = '{"args":{"path":"/media/usb"},"key":"common:errors.download_folder_full"}';

// The page's shared helpers, one case a line: [what, function, arguments, expected].
const CASES = [
  ['an answer with success true', succeeded, [{ success: true }], true],
  ['an answer with success false', succeeded, [{ success: false, message: 'x' }], false],
  ['an answer without success', succeeded, [{ accounts: [] }], false],
  ['success as a text', succeeded, [{ success: 'true' }], false],
  ['no answer', succeeded, [null], false],
  ['a plain text answer', succeeded, ['v1.35'], false],

  ['completed is ended', isEndedTask, ['completed'], true],
  ['superseded is ended', isEndedTask, ['superseded'], true],
  ['paused is not ended', isEndedTask, ['paused'], false],
  ['checking_comments is not ended', isEndedTask, ['checking_comments'], false],

  ['a right-to-left override', revealDirectionControls, ['new\u202egnp.exe'], 'new[RLO]gnp.exe'],
  [
    'every direction control',
    revealDirectionControls,
    ['\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069'],
    '[ALM][LRM][RLM][LRE][RLE][PDF][LRO][RLO][LRI][RLI][FSI][PDI]',
  ],
  ['ordinary text, Arabic included', revealDirectionControls, ['صورة 1.jpg'], 'صورة 1.jpg'],
  ['nothing', revealDirectionControls, [undefined], ''],
  ['an isolated name', isolateText, ['a\u202eb'], `${FSI}a[RLO]b${PDI}`],
  ['an empty name needs no isolation', isolateText, [''], ''],

  ['a generic tally error says nothing', taskReason, [manualTally('completed_with_failures', GENERIC, 4, 5), en], ''],
  [
    'a manual key, in any screen',
    taskReason,
    [manualTally('failed', '{"key":"download_no_permission"}', 0, 1), en],
    'This account cannot access the group or channel. Make sure it has joined.',
  ],
  ['an old stored RPC error, named', taskReason, [{ status: 'failed', error: 'rpc error code 420: FLOOD_WAIT_30' }, en], 'Telegram refused the request (FLOOD_WAIT_30, code 420).'],
  ['a pause with its reason', taskReason, [{ status: 'paused', error: FULL }, en], 'The download folder is full: /media/usb'],
  ['a running task\'s old error', taskReason, [{ status: 'downloading', error: FULL }, en], ''],
  ['a bare exit status', taskReason, [{ status: 'failed', error: 'exit status 1' }, en], 'The downloader reported an error. Check the logs for details.'],
  ['a count', taskCount, [manualTally('completed_with_failures', GENERIC, 4, 5), en], 'Downloaded 4 of 5 files'],
  ['a count in Chinese', taskCount, [manualTally('completed', '', 3, 3), zh], '已下载: 3 / 3 文件'],
  ['no count without a total', taskCount, [manualTally('failed', '', 0, 0), en], ''],
  [
    'reason and count, the reason set apart',
    taskOutcomeText,
    [{ status: 'failed', error: 'CHANNEL_PRIVATE (news\u202e)', downloadedFiles: 0, totalFiles: 3 }, en],
    `${FSI}The downloader reported an error.${PDI} (Downloaded 0 of 3 files)\nEngine's words: ${FSI}CHANNEL_PRIVATE (news[RLO])${PDI}`,
  ],
  ['the 4 of 5 manual download', withOutcome, ['Download failed', manualTally('completed_with_failures', GENERIC, 4, 5), en], 'Download failed: Downloaded 4 of 5 files'],
  ['nothing to add', withOutcome, ['Batch download cancelled', { status: 'cancelled' }, en], 'Batch download cancelled'],

  ['a saved file\'s name', shownName, [{ expectedName: 'openseafilms_538', savedPath: '/d/1700000201_538_film.mp4' }], '1700000201_538_film.mp4'],
  ['the link\'s name before the file is saved', shownName, [{ expectedName: 'openseafilms_538', savedPath: '' }], 'openseafilms_538'],
  ['a batch item\'s own name before its file is saved', shownName, [{ expectedName: '1700000201_538_film.mp4', savedPath: '', url: 'https://t.me/c/1700000201/538' }], '1700000201_538_film.mp4'],
  ['a deleted message\'s row, never named by its link\'s placeholder', shownName, [{ expectedName: 'openseafilms_3', savedPath: '', ext: '', size: 0, url: 'https://t.me/openseafilms/3' }], 't.me/openseafilms/3'],
];

describe('shared helpers', () => {
  it.each(CASES)('%s', (_what, fn, args, expected) => expect(fn(...args)).toEqual(expected));
});

describe('ended task states', () => {
  // The page's list is the backend's set, read from its header.
  it('are the backend\'s', () => {
    const header = readFileSync(path.resolve(__dirname, '../../../src/core/db/statuses.h'), 'utf8');
    const set = /kEndedTask\{([^}]*)\}/.exec(header)[1];
    const words = [...set.matchAll(/"([a-z_]+)"/g)].map((m) => m[1]);
    expect([...ENDED_TASK_STATES].sort()).toEqual(words.sort());
  });
});

describe('a save the backend partly refuses', () => {
  const st = i18n.getFixedT('en', 'settings');
  const stored = { downloadPath: '/d', proxy: { type: 'none' }, profiles: [] };
  const form = { ...stored, maxConcurrent: 8, poolVideo: 3, poolFile: 6, poolMixed: 4, debug: false, createChatFolders: false };
  const withProxy = { ...form, proxy: { type: 'socks5', host: 'h', port: 1080, user: 'u', pass: 'p' } };
  const ok = { status: 'fulfilled', value: { success: true } };
  const refused = {
    status: 'fulfilled',
    value: { success: false, message: '{"args":{"detail":"no Secret Service"},"key":"common:errors.credential_store_unavailable"}' },
  };

  it('puts back what was not taken and says why', () => {
    // The calls: the folder, six plain settings, the proxy, the profiles.
    const answers = [ok, ok, ok, ok, ok, ok, ok, refused, ok];
    const out = settleSave(withProxy, stored, answers, st);
    expect(out.revert).toEqual({ proxy: { type: 'none' } });
    expect(out.stored.proxy).toEqual({ type: 'none' });
    expect(out.stored.debug).toBe(false);
    expect(out.notice).toEqual({
      text: "Could not save the settings: The system's credential store is not available, so the password was not saved: no Secret Service",
      type: 'error',
    });
  });

  it('keeps a refused folder in its field with the reason, and says the rest was saved', () => {
    const typed = { ...form, downloadPath: '/home/ann/.config/autostart', debug: true };
    const folderRefused = {
      status: 'fulfilled',
      value: { success: false, message: '{"args":{"path":"/home/ann/.config/autostart"},"key":"common:errors.download_path_refused"}' },
    };
    const out = settleSave(typed, stored, [folderRefused, ...Array(8).fill(ok)], st);
    expect(out.revert).toEqual({});
    expect(out.stored.downloadPath).toBe('/d');
    expect(out.stored.debug).toBe(true);
    expect(out.folderError).toMatch(/^Files cannot be downloaded to \/home\/ann\/\.config\/autostart\. Choose .*another disk/);
    expect(out.notice).toEqual({ text: 'The other settings were saved; the download folder was not changed.', type: 'error' });
    // A cleared field has no folder to mark: it shows the stored one again.
    const required = { status: 'fulfilled', value: { success: false, message: '{"args":{},"key":"common:errors.download_path_required"}' } };
    const cleared = settleSave({ ...form, downloadPath: ' ' }, stored, [required, ...Array(8).fill(ok)], st);
    expect(cleared.revert).toEqual({ downloadPath: '/d' });
    expect(cleared.folderError).toBe('');
    expect(cleared.notice.text).toBe('Could not save the settings: Download path is required');
    // Another refusal besides it: the notice says what failed; the folder keeps its own mark.
    const both = settleSave(withProxy, stored, [folderRefused, ok, ok, ok, ok, ok, ok, refused, ok], st);
    expect(both.folderError).not.toBe('');
    expect(both.notice.type).toBe('error');
    expect(both.notice.text).toMatch(/^Could not save the settings: The system's credential store/);
  });

  it('takes every field when every call succeeds', () => {
    const out = settleSave(withProxy, stored, Array(9).fill(ok), st);
    expect(out.revert).toEqual({});
    expect(out.stored.proxy).toBe(withProxy.proxy);
    expect(out.notice.type).toBe('success');
    expect(out.folderError).toBe('');
  });
});

describe('TelegramText', () => {
  afterEach(cleanup);
  it('isolates the name and shows its direction controls as marks', () => {
    const { container } = render(<TelegramText text={'new\u202egnp.exe'} />);
    const bdi = container.querySelector('bdi');
    expect(bdi.getAttribute('dir')).toBe('auto');
    expect(bdi.textContent).toBe('newRLOgnp.exe');
    expect(bdi.querySelector('[data-direction-mark]').getAttribute('title')).toBe('U+202E');
  });
});

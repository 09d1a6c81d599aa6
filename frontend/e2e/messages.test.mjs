// What a user reads, in Chromium against the real backend and the stand-in engine: failures passed on
// from the engine read as sentences (no message-key JSON in any toast or journal line, in both
// languages), the proxy test says why a closed port fails, a task "Resume all" moved elsewhere has its
// own status word, a refused download folder is put back, and the changed screens' layout holds
// (screenshots in both languages and themes under tests/artifacts/).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { HANG_MS, openApp } from './harness.mjs';
import { LOOKS, artifacts, closedPort, openScreen, reloadShell, setLook, until, watchPage } from './helpers.mjs';

const CHAT = 1700000070;

function buildWorld(gateFile) {
  const media = (id) => ({ id, date: 1785747600 + id, text: `post ${id}`, media: { name: `f${id}.bin`, size: 150000, type: 'document' } });
  return {
    accounts: [
      { key: 'alice', phone: '+15550100', code: '12345', user_id: 7012345601, username: 'alice' },
      { key: 'bob', phone: '+15550111', code: '22222', password: 'right-pass', user_id: 7012345602, username: 'bob' },
    ],
    chats: [
      { id: CHAT, title: 'Harbour', type: 'channel', username: 'harbour', messages: [1, 2, 3].map(media) },
      { id: CHAT + 1, title: 'Bulk', type: 'channel', username: 'bulk', messages: Array.from({ length: 12 }, (_, i) => media(i + 1)) },
    ],
    controls: { gate_after: 1, gate_file: gateFile },
  };
}

// A text the user reads: no message-key JSON, no key path, no bare line break at its end.
function assertSentence(text, what) {
  assert.ok(text.trim().length > 0, `${what}: empty`);
  assert.ok(!text.includes('{'), `${what}: ${text}`);
  assert.ok(!text.includes('common:'), `${what}: ${text}`);
  assert.ok(!/"key"|errors\./.test(text), `${what}: ${text}`);
}

describe('what users read', () => {
  let app;
  let page;
  let work;
  let gateFile;
  let dialogs;
  let pageErrors;

  const nav = (key, screen) => openScreen(page, key, screen);
  const toastText = async () => {
    const msg = page.getByTestId('toast-message');
    await msg.waitFor({ timeout: HANG_MS });
    return msg.innerText();
  };
  const dismissToast = async () => {
    const close = page.getByTestId('toast').getByRole('button');
    if (await close.count()) await close.first().click();
    await page.getByTestId('toast').waitFor({ state: 'detached', timeout: 5000 }).catch(() => {});
  };

  before(async () => {
    work = mkdtempSync(path.join(os.tmpdir(), 'ferry-e2e-messages-'));
    gateFile = path.join(work, 'gate');
    const worldPath = path.join(work, 'world.json');
    writeFileSync(worldPath, JSON.stringify(buildWorld(gateFile)));
    app = await openApp({ env: { FERRY_SIM_WORLD: worldPath } });
    page = app.page;
    ({ dialogs, pageErrors } = watchPage(page));
    await page.setViewportSize({ width: 1100, height: 760 });
    const b = app.backend;
    const saveDir = path.join(b.home, 'saved'); // inside the home, as the folder rule wants
    mkdirSync(saveDir);
    assert.ok((await b.call('SubmitPhoneLogin', { namespace: 'alice', phone: '+15550100' })).success);
    assert.ok((await b.call('SubmitCodeLogin', { namespace: 'alice', code: '12345' })).success);
    assert.ok((await b.call('SetDownloadPath', { path: saveDir })).success);
    // A wrong two-step password: its journal entry carries the engine's words.
    assert.ok((await b.call('SubmitPhoneLogin', { namespace: 'bob', phone: '+15550111' })).success);
    assert.equal((await b.call('SubmitCodeLogin', { namespace: 'bob', code: '22222', password: 'wrong' })).success, false);
    await setLook(page, 'en', 'light');
    await reloadShell(page);
  });

  after(async () => {
    await app?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('a batch on a chat that does not exist says so in a sentence, in both languages', async () => {
    const cases = [
      ['en', 'no_such_chat_zz', /^Export failed: The chat no_such_chat_zz does not exist for this account: check the link or the chat's name\.$/],
      ['en', '1234567', /^Export failed: The chat 1234567 does not exist for this account: check the link or the chat's name\.$/],
      ['zh', 'no_such_chat_zz', /^导出失败：此账号找不到聊天 no_such_chat_zz：请检查链接或聊天名称。$/],
    ];
    for (const [lng, chat, shown] of cases) {
      await setLook(page, lng, 'light');
      await reloadShell(page);
      await nav('batch_download', 'batch_download');
      await page.locator('#batch-chat').fill(chat);
      await page.locator('#batch-chat').blur();
      await page.getByTestId('batch-main').click();
      const text = await toastText();
      assertSentence(text, `${lng} ${chat}`);
      assert.match(text, shown);
      await dismissToast();
    }
    await setLook(page, 'en', 'light');
    await reloadShell(page);
  });

  test('the proxy test on a closed port says the proxy refused, in both languages', async () => {
    const port = await closedPort();
    for (const [lng, expected] of [
      ['en', 'The proxy refused the connection. Check the host and port.'],
      ['zh', '代理拒绝连接，请检查主机和端口'],
    ]) {
      await setLook(page, lng, 'light');
      await reloadShell(page);
      await nav('settings', 'settings');
      await page.locator('[data-tab="network"]').click();
      await page.getByTestId('add-proxy').click();
      const editor = page.getByTestId('proxy-editor');
      await editor.getByTestId('proxy-name').fill(`Closed ${lng}`);
      await editor.getByTestId('proxy-host').fill('127.0.0.1');
      await editor.getByTestId('proxy-port').fill(String(port));
      await editor.getByTestId('proxy-save').click();
      const card = page.locator('[data-proxy-id]').filter({ hasText: `Closed ${lng}` });
      await card.getByTestId('test-proxy').click();
      const result = card.getByTestId('proxy-test-result');
      await result.waitFor({ timeout: HANG_MS });
      const text = await result.innerText();
      assert.ok(text.includes(expected), text);
      assertSentence(text, `proxy test ${lng}`);
    }
    await setLook(page, 'en', 'light');
    await reloadShell(page);
  });

  test('a cleared download folder is refused and the stored one shown again', async () => {
    const stored = (await app.backend.call('GetConfig')).config.downloadPath;
    await nav('settings', 'settings');
    const field = page.getByTestId('download-path');
    await field.fill('');
    await field.press('Enter');
    await page.getByTestId('settings-notice').filter({ hasText: 'Could not save the settings' }).waitFor({ timeout: HANG_MS });
    await until(async () => (await field.inputValue()) === stored, 5000, 'the stored folder back in the field');
    assert.equal((await app.backend.call('GetConfig')).config.downloadPath, stored);
  });

  test('a task moved by "Resume all" reads as moved, not unknown; the journal reads as sentences', async () => {
    const b = app.backend;
    assert.ok((await b.call('Download', { urls: [1, 2, 3].map((id) => `https://t.me/harbour/${id}`), namespace: 'alice' })).success);
    const items = async () => (await b.call('GetDownloadItems', {})).items ?? [];
    await until(async () => (await items()).some((i) => i.status === 'completed'), 15000, 'the first file');
    assert.ok((await b.call('PauseAllDownloads', {})).success);
    await until(async () => !(await items()).some((i) => i.status === 'downloading'), 10000, 'the pause');
    writeFileSync(gateFile, '');
    assert.ok((await b.call('ResumeAllDownloads', {})).success);
    await until(async () => (await items()).every((i) => i.status === 'completed'), 20000, 'the recovery run');
    const tasks = (await b.call('GetDownloadList')).tasks;
    assert.ok(tasks.some((t) => t.status === 'superseded'), JSON.stringify(tasks.map((t) => t.status)));

    for (const [lng, word] of [['en', 'Moved to recovery'], ['zh', '已转入恢复任务']]) {
      await setLook(page, lng, 'light');
      await reloadShell(page);
      await nav('dashboard', 'dashboard');
      const row = page.locator('[data-task-status="superseded"]').first();
      await row.waitFor({ timeout: HANG_MS });
      assert.equal(await row.getByTestId('task-status').innerText(), word);
      assert.equal(await page.locator('[data-task-status="unknown"]').count(), 0);
    }

    await setLook(page, 'en', 'light');
    await reloadShell(page);
    await nav('logs', 'logs');
    const entries = page.getByTestId('logs-entries');
    await entries.getByText('Account sign-in failed: bob').waitFor({ timeout: HANG_MS });
    const lines = (await entries.innerText()).split('\n').filter((l) => l.trim());
    for (const line of lines) assertSentence(line, 'journal line');
    // The engine's trailing line break stays out: the closing bracket is on the same line.
    assert.ok(lines.some((l) => l.includes("Account sign-in failed: bob (The two-step password is wrong.) · Engine's words: invalid 2FA password (PASSWORD_HASH_INVALID)")), lines.join('\n'));
    assert.ok(!lines.some((l) => /^\)\s*$/.test(l.trim())), 'no line holds only a bracket');
  });

  test('layout: sidebar labels whole, dashboard rows aligned, theme tick clear; screenshots', async () => {
    // A task with two-digit figures beside the one-digit ones above.
    const accountId = (await app.backend.call('GetAccounts')).accounts.find((a) => a.namespace === 'alice').id;
    const started = await app.backend.call('StartBatchDownload', { accountId, chatId: 'bulk', mode: 'quantity', limit: 0 });
    assert.ok(started.success, JSON.stringify(started));
    await until(async () => {
      const task = (await app.backend.call('GetDownloadList')).tasks.find((t) => t.taskId === started.taskId);
      return task && task.status === 'completed';
    }, 30000, 'the batch of twelve');
    mkdirSync(artifacts, { recursive: true });
    for (const [lng, theme] of LOOKS) {
      await setLook(page, lng, theme);
      await reloadShell(page);

      // Every active label but Manual Download's (shortened on purpose) is shown whole.
      for (const [key, screen] of [['batch_download', 'batch_download'], ['auto_monitor', 'auto_monitor'], ['download_list', 'downloads']]) {
        await nav(key, screen);
        const cut = await page
          .locator(`[data-nav="${key}"] [data-testid="nav-label"]`)
          .evaluate((el) => el.scrollWidth > el.clientWidth);
        assert.equal(cut, false, `${key} label cut in ${lng}`);
        if (key === 'batch_download') await page.screenshot({ path: path.join(artifacts, `messages-batch-${lng}-${theme}.png`) });
      }

      await nav('dashboard', 'dashboard');
      await page.locator('[data-task-status]').first().waitFor();
      const lefts = await page.getByTestId('task-files').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().left)));
      const rights = await page.getByTestId('task-files').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().right)));
      assert.ok(lefts.length >= 2, 'two rows at least');
      assert.equal(new Set(lefts).size, 1, `file counts start in one column (${lng}): ${lefts}`);
      assert.equal(new Set(rights).size, 1, `file counts end in one column (${lng}): ${rights}`);
      await page.screenshot({ path: path.join(artifacts, `messages-dashboard-${lng}-${theme}.png`) });

      await nav('settings', 'settings');
      await page.locator('[data-tab="appearance"]').click();
      const tick = page.getByTestId(`theme-${theme}`).getByTestId('tile-tick');
      await tick.waitFor();
      // The tick stands on the tile's corner, outside the preview picture.
      const [t, p] = await Promise.all([
        tick.boundingBox(),
        page.getByTestId(`theme-${theme}`).locator('span[aria-hidden="true"]').first().boundingBox(),
      ]);
      const overlaps = t.x < p.x + p.width && t.x + t.width > p.x && t.y < p.y + p.height && t.y + t.height > p.y;
      assert.equal(overlaps, false, `the tick covers the preview (${lng} ${theme})`);
      await page.screenshot({ path: path.join(artifacts, `messages-settings-${lng}-${theme}.png`) });
    }
    await setLook(page);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(pageErrors, []);
  });
});

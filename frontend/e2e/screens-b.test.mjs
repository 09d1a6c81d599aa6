// The Downloads, Dashboard, Settings and Logs screens in Chromium against the real backend (loopback
// transport) and the stand-in engine with a test world: the global and per-item download controls, the
// settings with a proxy profile tested against a closed port, hostile texts shown literally, and
// screenshots of the four screens in both languages and themes (tests/artifacts/).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { HANG_MS, openApp } from './harness.mjs';
import { HOSTILE, closedPort, openScreen, reloadShell, screenshotScreens, setLook, until, watchPage } from './helpers.mjs';

const CHAT = 1700000040;

function buildWorld(gateFile) {
  const media = (id, name) => ({ id, date: 1785747600 + id, text: `${HOSTILE} post ${id}`, media: { name, size: 200000, type: 'document' } });
  return {
    accounts: [{ key: 'alice', phone: '+15550100', code: '12345', user_id: 7012345601, username: 'alice' }],
    chats: [
      {
        id: CHAT,
        title: HOSTILE,
        type: 'channel',
        username: 'evil',
        messages: [media(1, HOSTILE), media(2, 'two.bin'), media(3, 'three.bin'), media(9, 'nine.bin')],
      },
    ],
    // The engine reports message 9's file failed, once.
    failures: [{ kind: 'unknown', command: 'download', chat: CHAT, message: 9, fatal: false, times: 1, text: HOSTILE }],
    controls: { gate_after: 1, gate_file: gateFile },
  };
}

describe('downloads, dashboard, settings and logs screens', () => {
  let app;
  let page;
  let work;
  let gateFile;
  let saveDir;
  let dialogs;
  let pageErrors;

  const nav = (key, screen) => openScreen(page, key, screen);
  const items = async () => (await app.backend.call('GetDownloadItems', {})).items ?? [];
  const itemOf = async (msg) => (await items()).filter((i) => i.messageId === msg).sort((a, b) => b.id - a.id)[0];
  const row = (id) => page.locator(`tr[data-item-id="${id}"]`);
  const download = (ids) =>
    app.backend.call('Download', { urls: ids.map((id) => `https://t.me/evil/${id}`), namespace: 'alice', downloadPath: saveDir });

  before(async () => {
    work = mkdtempSync(path.join(os.tmpdir(), 'ferry-e2e-screens-b-'));
    gateFile = path.join(work, 'gate');
    const worldPath = path.join(work, 'world.json');
    writeFileSync(worldPath, JSON.stringify(buildWorld(gateFile)));
    app = await openApp({ env: { FERRY_SIM_WORLD: worldPath } });
    page = app.page;
    ({ dialogs, pageErrors } = watchPage(page));
    await page.setViewportSize({ width: 1100, height: 760 });
    await setLook(page);
    const b = app.backend;
    saveDir = path.join(b.home, 'saved'); // inside the home, as the folder rule wants
    mkdirSync(saveDir);
    assert.ok((await b.call('SubmitPhoneLogin', { namespace: 'alice', phone: '+15550100' })).success);
    assert.ok((await b.call('SubmitCodeLogin', { namespace: 'alice', code: '12345' })).success);
    assert.ok((await b.call('SetDownloadPath', { path: saveDir })).success);
    await reloadShell(page);
  });

  after(async () => {
    await app?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('Downloads controls: pause all, resume all into a recovery task, download again, delete with file, clear', async () => {
    // A failing single item first (its failure is injected once), then three links held at a gate.
    assert.ok((await download([9])).success);
    await until(async () => (await itemOf(9))?.status === 'failed', 15000, 'the failed item');
    assert.ok((await download([1, 2, 3])).success);
    await until(async () => (await itemOf(1))?.status === 'completed', 15000, 'the first file');

    await nav('download_list', 'downloads');
    await page.getByTestId('pause-all').waitFor({ timeout: HANG_MS });
    await page.getByTestId('pause-all').click();
    await page.getByTestId('resume-all').waitFor({ timeout: HANG_MS });
    const two = await itemOf(2);
    await row(two.id).locator('[data-testid="item-status"]').filter({ hasText: 'Paused' }).waitFor({ timeout: HANG_MS });

    // Resume all: the open items go into one recovery task, which runs to the end with the gate open.
    writeFileSync(gateFile, '');
    await page.getByTestId('resume-all').click();
    await until(async () => (await itemOf(3))?.status === 'completed', 20000, 'the recovery run');
    await nav('dashboard', 'dashboard');
    await page.locator('[data-task-type="recovery"]').first().waitFor({ timeout: HANG_MS });
    assert.equal(await page.getByTestId('stat-logged_in_accounts').innerText(), '1');

    // The failed item downloaded again.
    await nav('download_list', 'downloads');
    const nine = await itemOf(9);
    await row(nine.id).locator('[data-status="failed"], [data-testid="item-status"]').first().waitFor();
    await row(nine.id).getByTestId('download-single').click();
    await row(nine.id).locator('[data-testid="item-status"]').filter({ hasText: 'Completed' }).waitFor({ timeout: HANG_MS });

    // One completed item deleted with its file.
    const done = await itemOf(2);
    assert.ok(done.savedPath && existsSync(done.savedPath), 'the file exists before');
    await row(done.id).getByTestId('more-item').click();
    await row(done.id).getByTestId('delete-with-file').click();
    await page.getByTestId('confirm-delete').click();
    await row(done.id).waitFor({ state: 'detached', timeout: HANG_MS });
    await until(() => !existsSync(done.savedPath), 5000, 'the file removed');

    // Clear completed empties the list (everything left is finished).
    await page.getByTestId('clear-completed').click();
    await page.getByTestId('downloads-empty').waitFor({ timeout: HANG_MS });
    assert.equal((await items()).length, 0);
    // Nothing open: Resume all only says so.
    await page.getByTestId('resume-all').click();
    await page.getByTestId('toast-message').filter({ hasText: 'No content to download' }).waitFor({ timeout: HANG_MS });
    assert.equal(await page.locator('[data-screen="downloads"] img').count(), 0);
  });

  test('settings: pool limits, folder on Enter, a proxy profile used and tested, the chip, language and theme', async () => {
    await nav('settings', 'settings');
    const notice = page.getByTestId('settings-notice');
    const video = page.getByTestId('pool-video');
    await video.fill('9');
    assert.equal(await video.inputValue(), '4');
    await notice.filter({ hasText: 'Settings saved' }).waitFor({ timeout: HANG_MS });
    assert.equal((await app.backend.call('GetConfig')).config.downloadPoolVideo, '4');

    // The folder is saved on Enter only: typing creates nothing.
    const folder = path.join(app.backend.home, 'typed', 'deeper');
    const field = page.getByTestId('download-path');
    await field.fill(folder);
    await page.waitForTimeout(500);
    assert.ok(!existsSync(path.join(app.backend.home, 'typed')), 'no folder while typing');
    await field.press('Enter');
    await until(() => existsSync(folder), 5000, 'the folder on Enter');
    await until(async () => (await app.backend.call('GetConfig')).config.downloadPath === folder, 5000, 'the saved folder');

    // A folder the rule refuses is marked on its field with the reason; the other settings are still saved.
    const refused = path.join(app.backend.home, '.config', 'autostart');
    await field.fill(refused);
    await field.press('Enter');
    const mark = page.getByTestId('download-path-error');
    await mark.waitFor({ timeout: HANG_MS });
    assert.match(await mark.innerText(), /^Files cannot be downloaded to .*autostart\. Choose .*another disk/);
    assert.equal(await field.getAttribute('aria-invalid'), 'true');
    assert.equal(await field.inputValue(), refused, 'the field keeps the folder as typed');
    await notice.filter({ hasText: 'The other settings were saved; the download folder was not changed.' }).waitFor({ timeout: HANG_MS });
    await video.fill('3');
    await until(async () => (await app.backend.call('GetConfig')).config.downloadPoolVideo === '3', 5000, 'the other settings');
    assert.equal((await app.backend.call('GetConfig')).config.downloadPath, folder);
    assert.ok(!existsSync(path.dirname(refused)), 'nothing made for the refused folder');
    // A folder on another disk (outside the home) is taken, and the mark goes.
    const disk = mkdtempSync(path.join(os.tmpdir(), 'ferry-e2e-disk-'));
    try {
      await field.fill(path.join(disk, 'Films'));
      await field.press('Enter');
      await until(async () => (await app.backend.call('GetConfig')).config.downloadPath === path.join(disk, 'Films'), 5000, 'the disk folder');
      assert.ok(existsSync(path.join(disk, 'Films')));
      await mark.waitFor({ state: 'detached', timeout: HANG_MS });
      await field.fill(folder);
      await field.press('Enter');
      await until(async () => (await app.backend.call('GetConfig')).config.downloadPath === folder, 5000, 'the home folder again');
    } finally {
      rmSync(disk, { recursive: true, force: true });
    }

    // A proxy profile against a closed port.
    const port = await closedPort();
    await page.locator('[data-tab="network"]').click();
    await page.getByTestId('add-proxy').click();
    const editor = page.getByTestId('proxy-editor');
    await editor.getByTestId('proxy-name').fill('Closed');
    await editor.getByTestId('proxy-host').fill('127.0.0.1');
    await editor.getByTestId('proxy-port').fill(String(port));
    await editor.getByTestId('proxy-user').fill('scout');
    assert.equal(await editor.getByTestId('proxy-pass').getAttribute('type'), 'password');
    await editor.getByTestId('proxy-save').click();
    const card = page.locator('[data-proxy-id]').filter({ hasText: 'Closed' });
    await card.waitFor();
    await card.getByTestId('use-proxy').click();
    await page.locator('[data-proxy-id][data-in-use="true"]').waitFor();
    await until(
      async () => (await app.backend.call('GetConfig')).config.proxy === `socks5://scout@127.0.0.1:${port}`,
      5000,
      'the proxy setting',
    );
    const chip = page.getByTestId('status-proxy');
    await page.locator('[data-testid="status-proxy"][data-enabled="true"]').waitFor({ timeout: HANG_MS });
    const chipText = `${await chip.innerText()} ${await chip.getAttribute('title')}`;
    assert.ok(chipText.includes(`127.0.0.1:${port}`), chipText);
    assert.ok(!chipText.includes('scout'), 'the chip shows no credentials');
    await card.getByTestId('test-proxy').click();
    const result = card.getByTestId('proxy-test-result');
    await result.waitFor({ timeout: HANG_MS });
    const resultText = await result.innerText();
    assert.match(resultText, /Test failed/);
    // The closed port is named for what it is.
    assert.match(resultText, /The proxy refused the connection/);
    assert.ok(!resultText.includes('连接失败'), resultText);
    assert.ok(!(await page.locator('[data-screen="settings"]').innerText()).includes('scout'));

    // Language and theme.
    await page.locator('[data-tab="appearance"]').click();
    await page.getByTestId('language-zh').click();
    await page.waitForFunction(() => document.querySelector('[data-nav="dashboard"]')?.textContent.includes('仪表盘'));
    await page.getByTestId('theme-dark').click();
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
    await page.getByTestId('language-en').click();
    await page.getByTestId('theme-light').click();
    await page.waitForFunction(() => document.documentElement.classList.contains('light'));
  });

  test('hostile chat title, file name and message text are shown literally; logs filter; no dialog fired', async () => {
    await app.backend.call('SetConfig', { key: 'proxy', value: '' });
    const accountId = (await app.backend.call('GetAccounts')).accounts?.[0]?.id;
    const started = await app.backend.call('StartBatchDownload', { accountId, chatId: String(CHAT), mode: 'quantity', limit: 4 });
    assert.ok(started.success, JSON.stringify(started));
    await until(
      async () => (await items()).filter((i) => i.status === 'completed').length >= 3,
      20000,
      'the batch files',
    );
    await nav('download_list', 'downloads');
    const names = page.locator('[data-screen="downloads"] [data-testid="item-name"]');
    await names.filter({ hasText: HOSTILE }).first().waitFor({ timeout: HANG_MS });
    const hover = await page.locator('[data-screen="downloads"] [data-testid="item-hover"]').allTextContents();
    assert.ok(hover.some((h) => h.includes(`${HOSTILE} post`)), hover.join('|'));
    await nav('dashboard', 'dashboard');
    await page.locator('[data-task-type="batch"]').first().waitFor({ timeout: HANG_MS });

    await nav('logs', 'logs');
    const entries = page.getByTestId('logs-entries');
    await entries.locator('[data-log-level]').first().waitFor({ timeout: HANG_MS });
    await page.getByTestId('logs-filter').selectOption('ERROR');
    await until(async () => {
      const levels = await entries.locator('[data-log-level]').evaluateAll((els) => els.map((e) => e.dataset.logLevel));
      return levels.every((l) => l === 'ERROR');
    });
    await page.getByTestId('logs-filter').selectOption('all');
    assert.ok(!(await entries.innerText()).includes('TDL'));
    for (const screen of ['downloads', 'dashboard', 'logs']) {
      await nav(screen === 'downloads' ? 'download_list' : screen, screen);
      assert.equal(await page.locator(`[data-screen="${screen}"] img`).count(), 0, screen);
    }
    assert.deepEqual(dialogs, []);
    assert.deepEqual(pageErrors, []);
  });

  test('screenshots of the four screens in both languages and themes', async () => {
    const screens = [
      ['dashboard', 'dashboard'],
      ['download_list', 'downloads'],
      ['settings', 'settings'],
      ['logs', 'logs'],
    ];
    await screenshotScreens(page, screens, 250);
    assert.deepEqual(dialogs, []);
  });
});

// What the page tells of a download that did not go through, in Chromium against the real backend
// (loopback transport) and the stand-in engine: a manual download of five links with one deleted
// message says 4 of 5 with that message's reason, and the row its own reason, a batch stopped by a
// flood wait says how long to wait on its screen and on its rows (the engine's words beside), a batch of a
// private channel says so in English and Chinese, "Download this file" on a failed row ends in a
// toast, saved files show their own names (a direction control made visible), the per-item bar
// stays readable at every window width, a proxy password that cannot be stored is refused with the
// backend's reason, and Escape closes the add-account panel.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { HANG_MS, openApp } from './harness.mjs';
import { closeJourney, openScreen, reloadShell, setLook, until, watchPage } from './helpers.mjs';

const FILMS = 1700000201;
const FLOODY = 1700000301;
const BIG = 1700000401;
const CLOSED = 1700000501;
const SHAKY = 1700000601;
const MB = 1048576;

function buildWorld() {
  const media = (name, size = 4096) => ({ name, size, type: 'document' });
  return {
    speed: '512KB/s',
    accounts: [
      { key: 'alice', phone: '+15550100', code: '12345', user_id: 7012345601, username: 'alice' },
      { key: 'bob', phone: '+15550199', code: '12345', user_id: 7012345602, username: 'bob' },
    ],
    chats: [
      {
        id: FILMS,
        title: 'Open Sea Films',
        type: 'channel',
        username: 'openseafilms',
        messages: [
          { id: 1, date: 1785747601, text: 'one', media: media('film1.mp4') },
          { id: 2, date: 1785747602, text: 'two', media: media('new\u202egnp.exe') },
          { id: 3, date: 1785747603, text: 'gone', media: media('film3.mp4'), deleted: true },
          { id: 4, date: 1785747604, text: 'four', media: media('film4.mp4') },
          { id: 5, date: 1785747605, text: 'five', media: media('film5.mp4') },
        ],
      },
      {
        id: FLOODY,
        title: 'Floody',
        type: 'channel',
        username: 'floody',
        generate: { count: 3, first_id: 1, size: 4096, name: 'flood_{id}.bin', type: 'document', text: 'item {id}' },
      },
      { id: BIG, title: 'Big', type: 'channel', username: 'big', messages: [{ id: 1, date: 1785747600, text: 'big', media: media('big.bin', 200 * MB) }] },
      // A channel without a public name that only another account reads: private to alice.
      { id: CLOSED, title: 'Closed Club', type: 'channel', accounts: ['bob'], messages: [{ id: 1, date: 1785747600, text: 'x', media: media('secret.mp4') }] },
      {
        id: SHAKY,
        title: 'Shaky',
        type: 'channel',
        username: 'shaky',
        messages: [
          { id: 1, date: 1785747601, text: 'ok', media: media('ok.bin', 3 * MB) },
          { id: 2, date: 1785747602, text: 'flaky', media: media('flaky.bin', 3 * MB) },
        ],
      },
    ],
    failures: [
      { kind: 'flood_wait', seconds: 30, command: 'download', chat: FLOODY, fatal: true },
      // Message 2 of Shaky fails once: its own file's error, the run goes on.
      { kind: 'unknown', command: 'download', chat: SHAKY, message: 2, times: 1 },
    ],
  };
}

describe('reasons, counts, names and the progress bar', () => {
  let app;
  let page;
  let work;
  let pageErrors;
  const toast = (pattern, timeout = HANG_MS) => page.getByTestId('toast-message').filter({ hasText: pattern }).first().waitFor({ timeout });
  const nav = (key, screen) => openScreen(page, key, screen);
  const lastTask = async (type) => ((await app.backend.call('GetDownloadList')).tasks ?? []).find((t) => t.type === type);

  before(async () => {
    work = mkdtempSync(path.join(os.tmpdir(), 'ferry-e2e-outcomes-'));
    const worldPath = path.join(work, 'world.json');
    writeFileSync(worldPath, JSON.stringify(buildWorld()));
    // No session bus: the credential store is unavailable, whatever the machine runs.
    app = await openApp({ env: { FERRY_SIM_WORLD: worldPath, FERRY_MONITOR_INTERVAL: '1h', DBUS_SESSION_BUS_ADDRESS: '' } });
    page = app.page;
    ({ pageErrors } = watchPage(page));
    const b = app.backend;
    const saveDir = path.join(b.home, 'saved'); // inside the home, as the folder rule wants
    mkdirSync(saveDir);
    assert.equal((await b.call('SubmitPhoneLogin', { namespace: 'alice', phone: '+15550100' })).success, true);
    assert.equal((await b.call('SubmitCodeLogin', { namespace: 'alice', code: '12345', password: '' })).success, true);
    assert.equal((await b.call('SetDownloadPath', { path: saveDir })).success, true);
    await page.setViewportSize({ width: 1280, height: 800 });
    await setLook(page);
    await reloadShell(page);
  });

  after(() => closeJourney(app, work));

  test('five links, one deleted message: the toast counts 4 of 5 with its reason; saved files show their names, controls marked', async () => {
    await nav('manual_download', 'manual_download');
    await page.locator('#manual-urls').fill([1, 2, 3, 4, 5].map((m) => `https://t.me/openseafilms/${m}`).join('\n'));
    await page.getByTestId('manual-main').click();
    // The toast tells the failed file's own reason with the count.
    await toast('(Downloaded 4 of 5 files)');
    const shown = await page.getByTestId('toast-message').filter({ hasText: 'Downloaded 4 of 5 files' }).first().innerText();
    assert.ok(shown.startsWith('Download failed: '), shown);
    assert.ok(shown.includes('Message 3 does not exist or was deleted.'), shown);
    assert.ok(!/Download failed: Download failed|cannot access|joined/.test(shown), shown);

    await nav('download_list', 'downloads');
    const names = page.locator('[data-testid="item-name"]');
    await names.filter({ hasText: `${FILMS}_1_film1.mp4` }).waitFor();
    const texts = await names.allInnerTexts();
    assert.ok(!texts.some((n) => /^openseafilms_[1245]$/.test(n)), texts.join('|'));
    // The right-to-left override is a visible mark, and the name keeps its logical order.
    const spoof = names.filter({ has: page.locator('[data-direction-mark="RLO"]') });
    assert.equal(await spoof.count(), 1);
    assert.equal(await spoof.innerText(), `${FILMS}_2_newRLOgnp.exe`);
    assert.equal(await spoof.getAttribute('dir'), 'auto');
    assert.ok(!(await page.locator('[data-screen="downloads"]').innerText()).includes('\u202e'));

    // The deleted message's row tells its own reason under its link, never another's.
    const gone = page.locator('[data-item-id][data-status="deleted"]');
    await gone.first().waitFor({ timeout: HANG_MS });
    assert.equal(await gone.count(), 1);
    assert.equal(await gone.getByTestId('item-name').innerText(), 't.me/openseafilms/3');
    assert.equal(await gone.getByTestId('item-reason').innerText(), 'Message 3 does not exist or was deleted.');
    assert.ok(!/folder is full/.test(await gone.innerText()));
  });

  test('a batch stopped by a flood wait says how long on its screen and, whole, on its rows', async () => {
    await nav('batch_download', 'batch_download');
    await page.locator('#batch-chat').fill('floody');
    await page.getByTestId('batch-main').click();
    // A wait passes: the task pauses with its reason (the engine's own words beside it), or, when
    // the run ended before the pause was written, fails with it in its toast.
    const reason = 'Telegram asks to wait 30 seconds before downloading more. Resume after that.';
    const failedToast = page.getByTestId('toast-message').filter({ hasText: 'Batch download failed:' });
    const pausedReason = page.getByTestId('batch-reason');
    let task;
    await until(async () => ['paused', 'failed'].includes((task = await lastTask('batch'))?.status), HANG_MS, 'the batch to stop');
    // The backend's word first, then the page's: a wait that ends tells which of them did not follow.
    await failedToast.or(pausedReason).first().waitFor({ timeout: HANG_MS }).catch((e) => {
      throw new Error(`${e.message}\ntask: ${JSON.stringify(task)}`);
    });
    if (task.status === 'failed') {
      assert.ok((await failedToast.first().innerText()).includes(reason));
    } else {
      assert.equal(task.status, 'paused');
      assert.equal(await pausedReason.innerText(), reason);
      const panel = page.getByTestId('batch-progress');
      assert.equal(await panel.getByTestId('reason-detail').innerText(), 'rpc error code 420: FLOOD_WAIT_30');
    }

    await nav('download_list', 'downloads');
    const rows = page.locator('[data-item-id]').filter({ hasText: 'flood_' });
    await until(async () => (await rows.count()) === 3, 10000, 'the batch rows');
    const reasons = rows.getByTestId('item-reason');
    await until(async () => (await reasons.count()) === 3, 10000, 'the reason on every row');
    assert.deepEqual(await reasons.allInnerTexts(), [reason, reason, reason]);
    // Shown whole: nothing of the text is cut before its seconds.
    for (const el of await reasons.elementHandles()) {
      const cut = await el.evaluate((n) => n.scrollHeight > n.clientHeight + 1 || n.scrollWidth > n.clientWidth + 1);
      assert.equal(cut, false);
    }
    assert.ok((await page.locator('[data-screen="downloads"]').innerText()).includes('FLOOD_WAIT_30'));
    // On the Chinese page the engine's words stand only on the detail line, marked as its own.
    await setLook(page, 'zh');
    await reloadShell(page);
    await nav('download_list', 'downloads');
    await until(async () => (await reasons.count()) === 3, 10000, 'the reasons in Chinese');
    const zhReasons = await reasons.allInnerTexts();
    const detail = rows.first().getByTestId('reason-detail');
    const marked = await detail.locator('xpath=..').innerText();
    await setLook(page, 'en');
    await reloadShell(page);
    assert.ok(!zhReasons.some((r) => /rpc error|FLOOD_WAIT|Telegram asks/.test(r)), zhReasons.join('|'));
    assert.equal(marked, '引擎原文： rpc error code 420: FLOOD_WAIT_30');
    if (task.status === 'paused') await app.backend.call('CancelBatchDownload', { taskId: task.taskId });
  });

  test('a batch of a private channel says so, in English and in Chinese', async () => {
    const texts = {
      en: 'Export failed: This channel or group is private and the account is not a member, so its files cannot be downloaded.',
      zh: '导出失败：这是私有频道或群组，账号不是其成员，无法下载其中的文件。',
    };
    // No batch of an earlier case stands in the way of this one.
    const earlier = await lastTask('batch');
    if (earlier?.status === 'paused') await app.backend.call('CancelBatchDownload', { taskId: earlier.taskId });
    for (const lng of ['en', 'zh']) {
      await setLook(page, lng);
      await reloadShell(page);
      await nav('batch_download', 'batch_download');
      await page.locator('#batch-chat').fill(String(CLOSED));
      await page.getByTestId('batch-main').click();
      await toast(texts[lng]);
      const shown = await page.getByTestId('toast-message').allInnerTexts();
      assert.ok(!shown.some((x) => /rpc error code|CHANNEL_PRIVATE|\{/.test(x)), shown.join('|'));
    }
    await setLook(page, 'en');
    await reloadShell(page);
  });

  test('Logs shows the user\'s entries: a batch without file types reads "all types", no lock lines', async () => {
    await setLook(page, 'zh');
    await reloadShell(page);
    await nav('logs', 'logs');
    const entries = page.getByTestId('logs-entries');
    await entries.getByText('开始批量下载: floody').first().waitFor({ timeout: HANG_MS });
    const text = await entries.innerText();
    await setLook(page, 'en');
    await reloadShell(page);
    assert.ok(text.includes('类型: 全部'), text);
    assert.ok(!/命名空间锁|类型: \)/.test(text), text);
    assert.ok((await app.backend.call('GetLogs')).logs.some((e) => String(e.message).includes('namespace_lock')), 'the backend keeps them');
  });

  test('a failed row shows its own reason, size and link; "Download this file" ends in a toast', async () => {
    await nav('manual_download', 'manual_download');
    await page.locator('#manual-urls').fill('https://t.me/shaky/1\nhttps://t.me/shaky/2');
    await page.getByTestId('manual-main').click();
    await toast('Downloaded 1 of 2 files');

    await nav('download_list', 'downloads');
    const failed = page.locator('[data-item-id][data-status="failed"]').filter({ hasText: 'shaky' });
    await failed.first().waitFor({ timeout: HANG_MS });
    assert.equal(await failed.getByTestId('item-name').innerText(), 't.me/shaky/2');
    assert.equal(await failed.getByTestId('item-reason').innerText(), 'Telegram reported an internal error. Try again later.');
    assert.equal(await failed.getByTestId('reason-detail').innerText(), 'unexpected failure: INTERNAL_SERVER_ERROR');
    assert.ok((await failed.innerText()).includes('3.00 MB'), await failed.innerText());

    await failed.getByTestId('download-single').click();
    await toast(`Downloaded: \u2068${SHAKY}_2_flaky.bin\u2069`);
    const done = page.locator('[data-item-id][data-status="completed"]').filter({ hasText: `${SHAKY}_2_flaky.bin` });
    await done.waitFor({ timeout: HANG_MS });
    assert.equal(await done.getByTestId('item-reason').count(), 0);
    const logs = (await app.backend.call('GetLogs', {})).logs ?? [];
    assert.ok(logs.some((l) => String(l.message).includes('download_item_done')), 'the journal tells the outcome');
  });

  test('the per-item bar is at least 40 px wide at every window width, its percentage clear of the buttons', async () => {
    const started = await app.backend.call('Download', { urls: ['https://t.me/big/1'], namespace: 'alice' });
    assert.equal(started.success, true, JSON.stringify(started));
    await nav('download_list', 'downloads');
    const row = page.locator('[data-item-id][data-status="downloading"]').filter({ has: page.getByTestId('item-bar') });
    await row.first().waitFor({ timeout: HANG_MS });
    for (const width of [1024, 1280, 1440, 1920]) {
      await page.setViewportSize({ width, height: 800 });
      await page.waitForTimeout(100);
      const bar = await row.first().getByTestId('item-bar').boundingBox();
      assert.ok(bar && bar.width >= 40, `bar ${bar?.width} px wide at ${width}`);
      const pct = await row.first().getByTestId('item-progress').locator('span').last().boundingBox();
      const button = await row.first().getByRole('button').first().boundingBox();
      assert.ok(pct.x + pct.width <= button.x, `percentage ends at ${pct.x + pct.width}, first button at ${button.x} (${width} px)`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.equal((await app.backend.call('CancelAllDownloads')).success, true);
  });

  test('a proxy password that cannot be stored: the rest of the proxy is kept, and the page says why', async () => {
    await nav('settings', 'settings');
    await page.locator('[data-tab="network"]').click();
    await page.getByTestId('add-proxy').click();
    const editor = page.getByTestId('proxy-editor');
    await editor.getByTestId('proxy-name').fill('Locked');
    await editor.getByTestId('proxy-host').fill('127.0.0.1');
    await editor.getByTestId('proxy-port').fill('1080');
    await editor.getByTestId('proxy-user').fill('scout');
    await editor.getByTestId('proxy-pass').fill('secret-pw');
    await editor.getByTestId('proxy-save').click();
    const notice = page.locator('[data-testid="settings-notice"][data-type="warning"]');
    await notice.filter({ hasText: 'saved without its password' }).waitFor({ timeout: HANG_MS });
    // Name, host, port and user are stored and listed; the password is in neither the page nor the file.
    await page.locator('[data-proxy-id]').filter({ hasText: 'Locked' }).waitFor({ timeout: HANG_MS });
    const saved = String((await app.backend.call('GetConfig')).config.saved_proxies ?? '');
    for (const kept of ['Locked', '127.0.0.1', '1080', 'scout']) assert.ok(saved.includes(kept), `${kept} in ${saved}`);
    assert.ok(!saved.includes('secret-pw'), saved);
    assert.ok(!(await page.locator('body').innerText()).includes('secret-pw'));
  });

  test('Escape closes the add-account panel and gives the focus back to its button', async () => {
    await nav('account', 'account');
    await page.getByTestId('add-account').click();
    await page.locator('[data-testid="login-form"] input[name="namespace"]').focus();
    await page.keyboard.press('Escape');
    await page.getByTestId('login-form').waitFor({ state: 'detached', timeout: HANG_MS });
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'add-account');
    assert.deepEqual(pageErrors, []);
  });
});

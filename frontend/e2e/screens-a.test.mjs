// The Accounts, Manual download, Batch download and Monitoring screens in Chromium against the real
// backend (loopback transport) and the stand-in engine with a test world: sign-in by phone and by QR,
// manual and batch downloads, a monitor rule's life, hostile texts shown literally, and screenshots of
// the four screens in both languages and themes (tests/artifacts/).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { HANG_MS, openApp } from './harness.mjs';
import { HOSTILE, openScreen, reloadShell, screenshotScreens, setLook, until, watchPage } from './helpers.mjs';

const MB = 1048576;

function buildWorld(gateFile, extraWatch = []) {
  return {
    speed: '1MB/s',
    accounts: [
      { key: 'alice', phone: '+15550100', code: '12345', user_id: 7012345601, username: 'alice' },
      { key: 'bob', phone: '+15550111', code: '22222', password: 'right-pass', user_id: 7012345602, username: 'bob' },
      { key: 'carol', phone: '+15550122', code: '11111', user_id: 7012345603, username: 'carol' },
    ],
    chats: [
      {
        id: 1700000001,
        title: 'News',
        type: 'channel',
        username: 'news',
        messages: [1, 2, 3, 4].map((id) => ({
          id,
          date: 1785747600 + id,
          text: `post ${id}`,
          media: { name: HOSTILE, size: 100000, type: 'document' },
        })),
      },
      {
        id: 1700000010,
        title: 'Bulk',
        type: 'channel',
        username: 'bulk',
        generate: { count: 40, first_id: 1, size: 100000, name: 'bulk_{id}.bin', type: 'document', text: 'item {id}' },
      },
      {
        id: 1700000020,
        title: 'Watch',
        type: 'channel',
        username: 'watch',
        messages: [
          { id: 1, date: 1785747600, text: 'first', media: { name: 'old.mp4', size: 4096, type: 'video' } },
          ...extraWatch,
        ],
      },
      { id: 1700000030, title: HOSTILE, type: 'group', username: 'evil', messages: [] },
    ],
    qr: { account: 'carol', refresh: '60s' },
    failures: [{ kind: 'unknown', command: 'download', chat: 1700000001, message: 4, fatal: true, text: HOSTILE }],
    controls: { gate_after: 1, gate_file: gateFile },
  };
}

describe('accounts, manual, batch and monitoring screens', () => {
  let app;
  let page;
  let work;
  let worldPath;
  let gateFile;
  let recordFile;
  let dialogs;
  let pageErrors;
  const calls = [];
  const itemQueries = [];

  const nav = (key, screen) => openScreen(page, key, screen);
  const toast = (pattern, timeout = HANG_MS) =>
    page.getByTestId('toast-message').filter({ hasText: pattern }).first().waitFor({ timeout });
  const simFile = (name) => {
    const dir = path.join(app.backend.home, '.tdl', 'sim');
    mkdirSync(dir, { recursive: true });
    return path.join(dir, name);
  };
  const countCalls = (name) => calls.filter((c) => c === name).length;

  before(async () => {
    work = mkdtempSync(path.join(os.tmpdir(), 'ferry-e2e-screens-a-'));
    worldPath = path.join(work, 'world.json');
    gateFile = path.join(work, 'gate');
    recordFile = path.join(work, 'record.jsonl');
    writeFileSync(worldPath, JSON.stringify(buildWorld(gateFile)));
    app = await openApp({
      env: { FERRY_SIM_WORLD: worldPath, FERRY_SIM_RECORD: recordFile, FERRY_MONITOR_INTERVAL: '1s' },
    });
    page = app.page;
    ({ dialogs, pageErrors } = watchPage(page));
    page.on('request', (r) => {
      const m = /\/call\/([A-Za-z]+)$/.exec(r.url());
      if (m) calls.push(m[1]);
      if (m && m[1] === 'GetDownloadItems') itemQueries.push(JSON.parse(r.postData() || '[]'));
    });
    await page.setViewportSize({ width: 1100, height: 760 });
    await setLook(page);
    await reloadShell(page);
  });

  after(async () => {
    await app?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('phone sign-in: field rules, a wrong code keeps the form, the account becomes current', async () => {
    await nav('account', 'account');
    await page.getByTestId('add-account').click();
    await page.locator('[data-login-type="code"]').click();
    const form = page.getByTestId('login-form');
    const ns = form.locator('input[name="namespace"]');
    await ns.fill('abcdefghijk');
    assert.equal(await ns.inputValue(), 'abcdefghij');
    await ns.fill('alice');
    const phone = form.locator('input[name="phone"]');
    await phone.fill('86 138-0000-0000');
    assert.equal(await phone.inputValue(), '+8613800000000');
    await phone.fill('1234567890123456');
    assert.equal(await phone.inputValue(), '+123456789012345');
    await phone.fill(' 1 555-0100 ');
    assert.equal(await phone.inputValue(), '+15550100');
    await form.getByRole('button', { name: 'Send code' }).click();
    await form.getByTestId('form-notice').filter({ hasText: 'Verification code sent' }).waitFor({ timeout: HANG_MS });
    assert.ok(await ns.isDisabled());
    const code = form.locator('input[name="code"]');
    await code.fill('12a34');
    assert.equal(await code.inputValue(), '1234');
    await code.fill('99999');
    assert.equal(await form.locator('input[name="password"]').getAttribute('type'), 'password');
    await form.getByRole('button', { name: 'Sign in' }).click();
    await form.locator('[data-testid="form-notice"][data-type="error"]').waitFor({ timeout: HANG_MS });
    assert.ok(await form.isVisible(), 'a wrong code keeps the form open');
    await code.fill('12345');
    await form.getByRole('button', { name: 'Sign in' }).click();
    await form.getByTestId('form-notice').filter({ hasText: 'Account added' }).waitFor({ timeout: HANG_MS });
    await page.locator('tr[data-account="alice"][data-current="true"]').waitFor();
    await form.waitFor({ state: 'detached', timeout: HANG_MS });
  });

  test('QR sign-in: the picture, success closes the form, the two-step dialog, closing ends the engine', async () => {
    const form = page.getByTestId('login-form');
    const openQr = async (namespace, password = '') => {
      if (!(await form.isVisible())) await page.getByTestId('add-account').click();
      await page.locator('[data-login-type="qr"]').click();
      await form.locator('input[name="namespace"]').fill(namespace);
      await form.locator('input[name="qrPassword"]').fill(password);
      await page.getByTestId('generate-qr').click();
      await page.getByTestId('qr-image').locator('svg').waitFor({ timeout: HANG_MS });
    };

    await openQr('qrok');
    writeFileSync(simFile('qr-confirm-qrok'), 'carol');
    await form.waitFor({ state: 'detached', timeout: HANG_MS });
    await page.locator('tr[data-account="qrok"]').waitFor();

    await openQr('qrpw', 'wrong-pass');
    writeFileSync(simFile('qr-confirm-qrpw'), 'bob');
    const dialog = page.getByRole('dialog', { name: 'Wrong two-step password' });
    await dialog.waitFor({ timeout: HANG_MS });
    await page.keyboard.press('Escape');
    assert.ok(await dialog.isVisible(), 'Escape does not close the password dialog');
    await dialog.getByRole('button', { name: 'OK' }).click();
    await dialog.waitFor({ state: 'detached' });

    // No password in the form: the engine asks for it, and the form's field answers.
    await openQr('qr2fa');
    writeFileSync(simFile('qr-confirm-qr2fa'), 'bob');
    await page.getByTestId('qr-password-asked').waitFor({ timeout: HANG_MS });
    await form.locator('input[name="qrPassword"]').fill('right-pass');
    await page.getByTestId('qr-password-submit').click();
    await form.waitFor({ state: 'detached', timeout: HANG_MS });
    await page.locator('tr[data-account="qr2fa"]').waitFor();

    await openQr('qrcancel');
    let pid = 0;
    await until(
      () => {
        if (!existsSync(recordFile)) return false;
        for (const line of readFileSync(recordFile, 'utf8').split('\n')) {
          if (!line.trim()) continue;
          const rec = JSON.parse(line);
          if (rec.argv.includes('qr') && rec.argv.includes('qrcancel')) pid = rec.pid;
        }
        return pid > 0;
      },
      5000,
      'the QR engine process',
    );
    const alive = () => {
      try {
        process.kill(pid, 0);
        return true;
      } catch {
        return false;
      }
    };
    assert.ok(alive());
    await page.getByTestId('close-form').click();
    await form.waitFor({ state: 'detached' });
    await until(() => !alive(), 5000, 'the QR engine process to end');
    assert.equal(await page.locator('tr[data-account="qrcancel"]').count(), 0);
  });

  test('manual download of three links, left and reopened while it runs, followed to the end', async () => {
    await nav('manual_download', 'manual_download');
    await page.locator('#manual-urls').fill('https://t.me/news/1\n\nhttps://t.me/news/2\n   \nhttps://t.me/news/3\n');
    await page.getByTestId('manual-main').click();
    await toast(/3 links/);
    await page.getByTestId('manual-progress').waitFor();
    // The engine holds after its first file until the gate opens.
    await until(() => existsSync(`${gateFile}.waiting`), 15000, 'the engine at its gate');
    await page.getByTestId('manual-current-file').filter({ hasText: HOSTILE }).waitFor({ timeout: HANG_MS });
    await nav('account', 'account');
    await nav('manual_download', 'manual_download');
    await page.getByTestId('manual-progress').waitFor();
    assert.equal(await page.getByTestId('manual-main').innerText(), 'Cancel download');
    writeFileSync(gateFile, '');
    await toast('Download completed', 20000);
    await page.getByTestId('manual-progress').waitFor({ state: 'detached' });
    assert.equal(await page.locator('#manual-urls').inputValue(), '');
    // The screen's polls ask for its own task's items (the status bar asks for all of them).
    assert.ok(itemQueries.some((args) => typeof args[0]?.taskId === 'string' && args[0].taskId));
  });

  test('a manual download the engine stops shows its reason', async () => {
    // The engine's own error ends the run: the task pauses for a resume, with the engine's words
    // shown literally and marked as its own (no other failure's prefix inside the pause's).
    await page.locator('#manual-urls').fill('https://t.me/news/4');
    await page.getByTestId('manual-main').click();
    await toast(/^Download paused: \u2068The downloader reported an error\.\u2069 .*\nEngine's words: \u2068<img src=x onerror=alert\(1\)>\u2069$/, 20000);
    assert.ok(!/Download failed/.test(await page.getByTestId('toast-message').allInnerTexts().then((x) => x.join('|'))));
    await page.getByTestId('manual-progress').waitFor({ state: 'detached' });
  });

  test('a batch paused, resumed once despite a double press, and completed; a second one cancelled', async () => {
    await nav('batch_download', 'batch_download');
    const chat = page.locator('#batch-chat');
    await chat.fill('@bulk');
    await chat.blur();
    assert.equal(await chat.inputValue(), 'bulk');
    const main = page.getByTestId('batch-main');
    await main.click();
    await main.filter({ hasText: 'Pause' }).waitFor({ timeout: HANG_MS });
    await main.click();
    await page.locator('[data-testid="batch-progress"][data-status="paused"]').waitFor({ timeout: HANG_MS });
    await main.filter({ hasText: 'Resume' }).waitFor();
    const before = countCalls('ResumeBatchDownload');
    await main.evaluate((b) => {
      b.click();
      b.click();
    });
    await toast('Batch download completed', 30000);
    assert.equal(countCalls('ResumeBatchDownload') - before, 1);
    await page.getByTestId('batch-progress').waitFor({ state: 'detached' });

    await main.click();
    await page.getByTestId('batch-cancel').waitFor({ timeout: HANG_MS });
    await page.getByTestId('batch-cancel').click();
    await toast('Batch download cancelled');
    await page.getByTestId('batch-progress').waitFor({ state: 'detached' });
  });

  test('batch date and keyword checks refuse without a call; a paused batch is resumed after leaving', async () => {
    const starts = countCalls('StartBatchDownload');
    await page.locator('[data-mode="date"]').click();
    await page.locator('input[name="startDate"]').fill('2025-03-10');
    await page.locator('input[name="endDate"]').fill('2025-03-01');
    await page.getByTestId('batch-main').click();
    await toast('End date cannot be earlier than the start date.');
    await page.locator('[data-mode="keyword"]').click();
    await page.getByTestId('batch-main').click();
    await toast('Enter at least one keyword');
    assert.equal(countCalls('StartBatchDownload'), starts);

    await page.locator('[data-mode="quantity"]').click();
    const main = page.getByTestId('batch-main');
    await main.click();
    await main.filter({ hasText: 'Pause' }).waitFor({ timeout: HANG_MS });
    await main.click();
    await main.filter({ hasText: 'Resume' }).waitFor({ timeout: HANG_MS });
    await nav('manual_download', 'manual_download');
    await nav('batch_download', 'batch_download');
    await main.filter({ hasText: 'Resume' }).waitFor({ timeout: HANG_MS });
    await main.click();
    await toast('Batch download completed', 30000);
  });

  test('a monitor rule added, triggered, switched off through its dialog, edited and deleted', async () => {
    await nav('auto_monitor', 'auto_monitor');
    await page.getByTestId('add-monitor').click();
    const chat = page.locator('#monitor-chat');
    await chat.fill('@watch');
    await chat.blur();
    assert.equal(await chat.inputValue(), 'watch');
    await page.locator('#monitor-size').fill('1');
    await page.getByTestId('monitor-save').click();
    await toast('Saved successfully');
    const card = page.locator('li[data-rule-id]').filter({ hasText: '@watch' });
    await card.waitFor();
    const rule = async () =>
      (await app.backend.call('GetMonitorConfigs')).configs.find((c) => c.chatId === 'watch');
    const first = await rule();
    assert.equal(first.maxFileSize, MB);
    const aliceId = first.accountId;
    await until(async () => (await rule()).chatNumericId, 10000, 'the rule baseline');

    writeFileSync(
      worldPath,
      JSON.stringify(
        buildWorld(gateFile, [
          { id: 2, date: 1785747700, text: 'new', media: { name: 'new.mp4', size: 4 * MB, type: 'video' } },
        ]),
      ),
    );
    await page.locator('li[data-rule-id][data-status="downloading"]').waitFor({ timeout: HANG_MS });
    await card.hover();
    await card.getByTestId('rule-toggle').click();
    const dialog = page.getByRole('dialog', { name: 'Cancel monitor downloads' });
    await dialog.waitFor();
    await page.getByTestId('monitor-cancel-confirm').click();
    await toast('Downloads cancelled and monitor disabled');
    await page.locator('li[data-rule-id][data-enabled="false"][data-status="idle"]').waitFor();

    // Edited while another account is current: the rule keeps its own account.
    await nav('account', 'account');
    await page.locator('tr[data-account="qrok"]').getByRole('button', { name: 'Switch' }).click();
    await page.locator('tr[data-account="qrok"][data-current="true"]').waitFor();
    await nav('auto_monitor', 'auto_monitor');
    await card.hover();
    await card.getByTestId('rule-edit').click();
    await page.getByRole('dialog', { name: 'Edit monitor' }).waitFor();
    assert.equal(await page.locator('#monitor-size').inputValue(), '1');
    await page.locator('#monitor-size').fill('5');
    await page.getByTestId('monitor-save').click();
    await toast('Saved successfully');
    await card.getByTestId('rule-size').filter({ hasText: 'MIN 5 MB' }).waitFor();
    const edited = await rule();
    assert.equal(edited.maxFileSize, 5 * MB);
    assert.equal(edited.accountId, aliceId);

    await card.hover();
    await card.getByTestId('rule-delete').click();
    await toast('Deleted successfully');
    await card.waitFor({ state: 'detached' });
  });

  test('hostile chat title, file name and message text are shown literally', async () => {
    const accounts = (await app.backend.call('GetAccounts')).accounts;
    const res = await app.backend.call('SaveMonitorConfig', {
      id: 0,
      accountId: accounts[0].id,
      chatId: '1700000030',
      chatName: HOSTILE,
      chatType: 'group',
      enabled: false,
      fileTypes: '',
      maxFileSize: 0,
      skipDuplicate: false,
      downloadReplies: false,
    });
    assert.equal(res.success, true, JSON.stringify(res));
    await nav('auto_monitor', 'auto_monitor');
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.getByTestId('rule-name').filter({ hasText: HOSTILE }).waitFor();

    await nav('manual_download', 'manual_download');
    await page.locator('#manual-urls').fill('https://t.me/news/4');
    await page.getByTestId('manual-main').click();
    const failure = page.getByTestId('toast-message').filter({ hasText: /^Download paused/ });
    await failure.waitFor({ timeout: HANG_MS });
    const text = await failure.innerText();
    assert.ok(text.includes(HOSTILE) || text.includes('downloader reported an error'), text);

    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(pageErrors, []);
  });

  test('screenshots of the four screens in each language and theme', async () => {
    const screens = [
      ['account', 'account'],
      ['manual_download', 'manual_download'],
      ['batch_download', 'batch_download'],
      ['auto_monitor', 'auto_monitor'],
    ];
    await screenshotScreens(page, screens, 150);
  });
});

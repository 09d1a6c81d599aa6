// The page from the keyboard, and the actions it refuses, against the real backend: Enter takes
// the phone sign-in through its steps with the focus on the field each asks for; a row's menu takes
// the arrow keys and Escape; a delete of a busy account, "Show in folder" for a folder that is gone
// and the export of a batch that waits for the account's storage all say why on screen (the export
// can be cancelled there), in English and in Chinese.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openApp } from './harness.mjs';
import { closeJourney, openScreen, reloadShell, setLook, until, watchPage } from './helpers.mjs';

const file = (id, name, size = 150000) => ({ id, date: 1772443800 + id, text: `post ${id}`, media: { name, size, type: 'document' } });
const WORLD = {
  speed: '256KB/s',
  accounts: [
    { key: 'alice', phone: '+15550100', code: '12345', user_id: 7012345601, username: 'alice' },
    { key: 'dora', phone: '+15550400', code: '24680', user_id: 7012345604, username: 'dora' },
  ],
  chats: [
    { id: 1700000001, title: 'News', type: 'channel', username: 'news', messages: [file(1, 'report.pdf'), file(2, 'notes.txt')] },
    { id: 1700000025, title: 'Big', type: 'channel', username: 'big', messages: [file(1, 'big1.bin', 2 ** 31)] },
  ],
};

describe('keyboard and refusals', () => {
  let app;
  let work;
  let page;
  let pageErrors;
  const toast = (pattern) => page.getByTestId('toast-message').filter({ hasText: pattern }).first().waitFor();
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('name') || document.activeElement?.dataset.testid || document.activeElement?.textContent);
  const ok = async (name, ...args) => {
    const res = await app.backend.call(name, ...args);
    assert.notEqual(res?.success, false, `${name}: ${res?.message}`);
    return res;
  };
  // A download of the big file: it holds the account's engine storage until it is cancelled.
  const holdStorage = async () => {
    await ok('Download', { urls: ['https://t.me/big/1'], namespace: 'alice' });
    await until(async () => ((await app.backend.call('GetDownloadItems', {})).items ?? []).some((i) => i.status === 'downloading'), undefined, 'the big file to download');
  };
  const release = async () => {
    await ok('CancelAllDownloads');
    await until(async () => !((await app.backend.call('HasActiveDownloads'))?.active), undefined, 'the downloads to stop');
  };

  before(async () => {
    work = mkdtempSync(path.join(os.tmpdir(), 'ferry-e2e-keyboard-'));
    const worldPath = path.join(work, 'world.json');
    writeFileSync(worldPath, JSON.stringify(WORLD));
    app = await openApp({ env: { FERRY_SIM_WORLD: worldPath, FERRY_MONITOR_INTERVAL: '1h' } });
    page = app.page;
    ({ pageErrors } = watchPage(page));
    await page.setViewportSize({ width: 1024, height: 640 });
    await setLook(page);
    await reloadShell(page);
  });

  after(() => closeJourney(app, work));

  test('Enter sends the code, the code field takes the focus, Enter signs in', async () => {
    await openScreen(page, 'account', 'account');
    await page.getByTestId('add-account').click();
    await page.locator('[data-login-type="code"]').click();
    await page.locator('input[name="namespace"]').fill('alice');
    await page.locator('input[name="phone"]').fill('15550100');
    await page.locator('input[name="phone"]').press('Enter');
    await page.locator('input[name="code"]').waitFor();
    await until(async () => (await focused()) === 'code', 5000, 'the focus on the code');
    await page.keyboard.type('12345');
    await page.keyboard.press('Enter');
    await page.locator('[data-account="alice"]').waitFor();
    const saveDir = path.join(app.backend.home, 'saved');
    mkdirSync(saveDir);
    await ok('SetDownloadPath', { path: saveDir });
  });

  test('a row menu opens from the keyboard, takes the arrows and closes with Escape', async () => {
    await ok('Download', { urls: ['https://t.me/news/1', 'https://t.me/news/2'], namespace: 'alice' });
    await until(async () => ((await app.backend.call('GetDownloadItems', {})).items ?? []).filter((i) => i.status === 'completed').length === 2);
    await openScreen(page, 'download_list', 'downloads');
    const more = page.getByTestId('more-item').first();
    await more.focus();
    await page.keyboard.press('Enter');
    const entries = page.getByTestId('row-menu').getByRole('menuitem');
    await page.getByTestId('row-menu').waitFor();
    const focusedEntry = () => page.evaluate(() => [...document.querySelectorAll('[role="menuitem"]')].indexOf(document.activeElement));
    await until(async () => (await focusedEntry()) === 0, 5000, 'the first entry focused');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedEntry(), 1);
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedEntry(), 0, 'round the end');
    await page.keyboard.press('End');
    assert.equal(await focusedEntry(), 1);
    assert.equal(await entries.count(), 2);
    await page.keyboard.press('Escape');
    await page.getByTestId('row-menu').waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'more-item');
    // The down arrow on the button opens it too.
    await page.keyboard.press('ArrowDown');
    await until(async () => (await focusedEntry()) === 0, 5000, 'the menu opened by the arrow');
    await page.keyboard.press('Escape');
    await page.getByTestId('row-menu').waitFor({ state: 'detached' });
  });

  test('refused actions say why: a busy account kept, a folder that is gone', async () => {
    for (const [lng, busy, gone] of [
      ['en', 'This account is busy with a download', 'is no longer there'],
      ['zh', '该账号正在下载中', '已不存在'],
    ]) {
      await setLook(page, lng);
      await reloadShell(page);
      await holdStorage();
      await openScreen(page, 'account', 'account');
      await page.locator('[data-account="alice"]').getByRole('button').last().click();
      await toast(busy);
      await release();
      assert.ok((await app.backend.call('GetAccounts')).accounts.some((a) => a.namespace === 'alice'));

      // The saved files' folder removed: "Show in folder" tells it.
      rmSync(path.join(app.backend.home, 'saved'), { recursive: true, force: true });
      await openScreen(page, 'download_list', 'downloads');
      await page.locator('[data-item-id][data-status="completed"]').first().locator('button').first().click();
      await toast(gone);
      mkdirSync(path.join(app.backend.home, 'saved'));
    }
    await setLook(page);
    await reloadShell(page);
  });

  test('a batch waiting for the storage says so and how long; Cancel ends it with no task', async () => {
    await holdStorage();
    await openScreen(page, 'batch_download', 'batch_download');
    await page.locator('#batch-chat').fill('news');
    await page.locator('#batch-chat').press('Enter');
    await page.getByTestId('batch-start-wait').waitFor();
    assert.match(await page.getByTestId('batch-start-wait').innerText(), /another download of this account is using its storage/);
    await until(async () => /Running for 0:0[1-9]|Running for \d+:\d\d/.test(await page.getByTestId('batch-start-elapsed').innerText()) &&
      !(await page.getByTestId('batch-start-elapsed').innerText()).includes('0:00'), undefined, 'the time to count');
    await page.getByTestId('batch-cancel').click();
    await toast('Batch download cancelled');
    await page.locator('[data-testid="batch-main"]:not([disabled])').waitFor();
    const tasks = (await app.backend.call('GetDownloadList')).tasks ?? [];
    assert.ok(!tasks.some((t) => t.type === 'batch'), JSON.stringify(tasks));
    await release();
    assert.deepEqual(pageErrors, []);
  });
});

// Accessibility of every screen and of the forms and dialogs inside them: axe-core over the real page
// (the loopback transport, the stand-in engine), in both languages and both themes. A serious or
// critical violation fails the journey; the list names each rule with the first elements it found.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openApp } from './harness.mjs';
import { LOOKS, openScreen, reloadShell, setLook, until, watchPage } from './helpers.mjs';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

function buildWorld() {
  const file = (id, name) => ({ id, date: 1772443800 + id, text: `post ${id}`, media: { name, size: 150000, type: 'document' } });
  return {
    speed: '50MB/s',
    accounts: [{ key: 'alice', phone: '+15550100', code: '12345', user_id: 7012345601, username: 'alice' }],
    chats: [
      { id: 1700000001, title: 'News', type: 'channel', username: 'news', messages: [file(1, 'report.pdf'), file(2, 'new\u202egnp.exe'), file(3, 'clip.mp4')] },
      { id: 1700000020, title: 'Watch', type: 'channel', username: 'watch', messages: [] },
    ],
  };
}

async function prepare(backend, saveDir) {
  const ok = async (name, ...args) => {
    const res = await backend.call(name, ...args);
    assert.notEqual(res?.success, false, `${name}: ${res?.message}`);
    return res;
  };
  await ok('SubmitPhoneLogin', { namespace: 'alice', phone: '+15550100' });
  await ok('SubmitCodeLogin', { namespace: 'alice', code: '12345', password: '' });
  await ok('SetDownloadPath', { path: saveDir });
  const alice = (await ok('GetAccounts')).accounts.find((a) => a.namespace === 'alice');
  await ok('SetConfig', { key: 'saved_proxies', value: JSON.stringify([{ id: '1', name: 'Office', type: 'socks5', host: '127.0.0.1', port: 1080, user: '', pass: '' }]) });
  await ok('SaveMonitorConfig', {
    id: 0, accountId: Number(alice.id), chatId: 'watch', chatName: '', chatType: '', enabled: false,
    fileTypes: 'mp4', maxFileSize: 0, skipDuplicate: false, downloadReplies: false,
  });
  await ok('Download', { urls: [1, 2, 3].map((m) => `https://t.me/news/${m}`), namespace: 'alice' });
  await until(async () => {
    const items = (await backend.call('GetDownloadItems', {})).items ?? [];
    return items.length === 3 && items.every((i) => i.status === 'completed');
  }, 30000, 'the downloads to end');
}

const click = (testId) => async (page) => page.getByTestId(testId).first().click();
const tab = (name) => async (page) => page.locator(`[data-tab="${name}"]`).click();
const loginType = (type) => async (page) => {
  await page.getByTestId('add-account').click();
  await page.locator(`[data-login-type="${type}"]`).click();
};

// [name, sidebar key, screen, steps that bring the state about]
const STATES = [
  ['dashboard', 'dashboard', 'dashboard'],
  ['accounts', 'account', 'account'],
  ['add account: desktop', 'account', 'account', loginType('desktop')],
  ['add account: phone', 'account', 'account', loginType('code')],
  ['add account: QR', 'account', 'account', loginType('qr')],
  ['manual download', 'manual_download', 'manual_download'],
  ['batch: latest', 'batch_download', 'batch_download'],
  ['batch: dates', 'batch_download', 'batch_download', async (page) => page.locator('[data-mode="date"]').click()],
  ['batch: keywords', 'batch_download', 'batch_download', async (page) => page.locator('[data-mode="keyword"]').click()],
  ['monitoring', 'auto_monitor', 'auto_monitor'],
  ['monitoring: rule form', 'auto_monitor', 'auto_monitor', click('add-monitor')],
  ['downloads', 'download_list', 'downloads'],
  ['downloads: row menu', 'download_list', 'downloads', click('more-item')],
  ['downloads: delete dialog', 'download_list', 'downloads', async (page) => {
    await page.getByTestId('more-item').first().click();
    await page.getByTestId('delete-with-file').click();
  }],
  ['settings: downloads', 'settings', 'settings'],
  ['settings: network', 'settings', 'settings', tab('network')],
  ['settings: proxy editor', 'settings', 'settings', async (page) => {
    await tab('network')(page);
    await page.getByTestId('add-proxy').click();
  }],
  ['settings: delete proxy', 'settings', 'settings', async (page) => {
    await tab('network')(page);
    await page.locator('[data-proxy-id="1"] [data-testid="delete-proxy"]').click();
  }],
  ['settings: appearance', 'settings', 'settings', tab('appearance')],
  ['settings: general', 'settings', 'settings', tab('general')],
  ['logs', 'logs', 'logs'],
];

// The serious and critical violations on the page as it stands: ["rule: element (summary)", ...].
async function audit(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: axePath });
  return page.evaluate(async () => {
    const res = await window.axe.run(document, { resultTypes: ['violations'] });
    return res.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.slice(0, 3).map((n) => `${v.id}: ${n.target.join(' ')} (${n.failureSummary.split('\n').slice(1, 2).join('').trim()})`));
  });
}

describe('accessibility', () => {
  let app;
  let work;
  let page;
  let pageErrors;

  before(async () => {
    work = mkdtempSync(path.join(os.tmpdir(), 'ferry-e2e-a11y-'));
    const worldPath = path.join(work, 'world.json');
    writeFileSync(worldPath, JSON.stringify(buildWorld()));
    app = await openApp({ env: { FERRY_SIM_WORLD: worldPath, FERRY_MONITOR_INTERVAL: '1h' } });
    page = app.page;
    ({ pageErrors } = watchPage(page));
    await page.setViewportSize({ width: 1200, height: 860 });
    // The download folder lies inside the backend's home, as the folder rule wants.
    const saveDir = path.join(app.backend.home, 'saved');
    mkdirSync(saveDir);
    await prepare(app.backend, saveDir);
  });

  after(async () => {
    await app?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('no serious or critical violation on any screen, form or dialog, in either language or theme', async () => {
    const problems = [];
    for (const [lng, theme] of LOOKS) {
      await setLook(page, lng, theme);
      await reloadShell(page);
      for (const [name, key, screen, steps] of STATES) {
        // Each state starts from its screen freshly opened: the dashboard first, then the screen.
        await openScreen(page, key === 'dashboard' ? 'logs' : 'dashboard', key === 'dashboard' ? 'logs' : 'dashboard');
        await openScreen(page, key, screen);
        if (steps) await steps(page);
        // Loads and the dialogs' fade-in settle before the colours are measured.
        await page.waitForTimeout(400);
        for (const p of await audit(page)) problems.push(`${lng}/${theme} ${name}: ${p}`);
        // A dialog left open would cover the sidebar: Escape closes it.
        await until(async () => {
          if ((await page.getByTestId('modal').count()) === 0) return true;
          await page.keyboard.press('Escape');
          return false;
        }, 5000, `the dialogs of ${name} to close`);
      }
    }
    assert.deepEqual(problems, []);
    assert.deepEqual(pageErrors, []);
  });
});

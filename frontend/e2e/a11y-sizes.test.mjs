// Every screen in the smallest window the program allows (640 × 480), at 200 % zoom of a
// 1280 × 800 screen (a page of 640 × 400 CSS pixels) and in the window as it opens zoomed to 200 %
// (512 × 320), in both languages: the layout audit of
// audits.mjs (every control in reach, no text run out or wrapped a character a line, the frame's
// parts apart, no sideways scrolling, file names at least 80 px wide) and axe-core's serious and
// critical violations, over the screens as they open and the states the keyboard and the refusals
// bring: the code sign-in after "Send code", a row's menu and the delete dialog, a batch waiting
// for the engine's storage, a proxy saved where no keyring runs, an update whose address cannot be
// opened. The screens are kept as tests/artifacts/sizes-<size>-<lng>-<theme>-<screen>.png.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openApp } from './harness.mjs';
import { artifacts, closeJourney, openScreen, reloadShell, setLook, until, watchPage } from './helpers.mjs';
import { axeProblems, layoutAudit, settled } from './audits.mjs';

const SIZES = [
  ['640x480', { width: 640, height: 480 }],
  ['zoom200', { width: 640, height: 400 }],
  // The window as it opens (1024 × 640) zoomed to 200 % with Ctrl+plus.
  ['window-zoom200', { width: 512, height: 320 }],
];
// Both languages, and both themes between them.
const LOOKS = [
  ['en', 'light'],
  ['zh', 'dark'],
];

const file = (id, name, size = 150000) => ({ id, date: 1772443800 + id, text: `post ${id}`, media: { name, size, type: 'document' } });
const WORLD = {
  speed: '256KB/s',
  accounts: [
    { key: 'alice', phone: '+15550100', code: '12345', user_id: 7012345601, username: 'alice' },
    { key: 'carol', phone: '+15550300', code: '54321', user_id: 7012345603, username: 'carol' },
  ],
  chats: [
    {
      id: 1700000001, title: 'News', type: 'channel', username: 'news',
      messages: [file(1, 'quarterly-report-with-a-rather-long-name-2025.pdf'), file(2, '会议纪要与附件合集.docx'), file(3, 'clip.mp4')],
    },
    { id: 1700000025, title: 'Big', type: 'channel', username: 'big', messages: [file(1, 'big1.bin', 2 ** 31)] },
  ],
  failures: [{ kind: 'flood_wait', seconds: 30, command: 'download', chat: 1700000001, message: 3 }],
};

const ok = (backend) => async (name, ...args) => {
  const res = await backend.call(name, ...args);
  assert.notEqual(res?.success, false, `${name}: ${res?.message}`);
  return res;
};

const click = (testId) => async (page) => page.getByTestId(testId).first().click();
const tab = (name) => async (page) => page.locator(`[data-tab="${name}"]`).click();

// The code sign-in once the code was sent: the code field is there.
async function codeSent(page) {
  await page.getByTestId('add-account').click();
  await page.locator('[data-login-type="code"]').click();
  await page.locator('input[name="namespace"]').fill('carol');
  await page.locator('input[name="phone"]').fill('15550300');
  await page.locator('input[name="phone"]').press('Enter');
  await page.locator('input[name="code"]').waitFor();
}

// A batch started while a manual download of the same account holds the engine's storage: the
// screen says it waits, and how long it has been at it.
async function batchWaiting(page, { backend }) {
  await ok(backend)('Download', { urls: ['https://t.me/big/1'], namespace: 'alice' });
  await page.locator('#batch-chat').fill('news');
  await page.getByTestId('batch-main').click();
  await page.getByTestId('batch-start-wait').waitFor();
}
async function endBatchWaiting(page, { backend }) {
  await page.getByTestId('batch-cancel').click();
  await page.locator('[data-testid="batch-main"]:not([disabled])').waitFor();
  await ok(backend)('CancelAllDownloads');
}

// A proxy with a password saved where no keyring runs: the page says what was kept and why not the
// password.
async function proxyWithoutKeyring(page) {
  await tab('network')(page);
  await page.getByTestId('add-proxy').click();
  const editor = page.getByTestId('proxy-editor');
  await editor.getByTestId('proxy-name').fill('Office');
  await editor.getByTestId('proxy-host').fill('127.0.0.1');
  await editor.getByTestId('proxy-port').fill('1080');
  await editor.getByTestId('proxy-user').fill('scout');
  await editor.getByTestId('proxy-pass').fill('secret-pw');
  await editor.getByTestId('proxy-save').click();
  await page.locator('[data-testid="settings-notice"][data-type="warning"]').waitFor();
}

// An update whose download address is no web address: the prompt says so and offers no download.
async function updateWithoutAddress(page) {
  await page.evaluate(() =>
    window.__ferryDeliver({
      event: 'update:prompt',
      payload: { kind: 'update_available', current: 'v1.35', latest: 'v9.0.0', downloadUrl: 'file:///tmp/ferryline.pkg', notesEn: 'Faster', notesZh: '更快' },
    }),
  );
  await page.getByTestId('update-no-address').waitFor();
}

// [name, sidebar key, screen, steps, steps that undo what the state left running]
const STATES = [
  ['dashboard', 'dashboard', 'dashboard'],
  ['accounts', 'account', 'account'],
  ['add account: code sent', 'account', 'account', codeSent],
  ['manual download', 'manual_download', 'manual_download'],
  ['batch', 'batch_download', 'batch_download'],
  ['batch: waiting for the storage', 'batch_download', 'batch_download', batchWaiting, endBatchWaiting],
  ['monitoring', 'auto_monitor', 'auto_monitor'],
  ['monitoring: rule form', 'auto_monitor', 'auto_monitor', click('add-monitor')],
  ['downloads', 'download_list', 'downloads'],
  ['downloads: row menu', 'download_list', 'downloads', click('more-item')],
  ['downloads: delete dialog', 'download_list', 'downloads', async (page) => {
    await page.getByTestId('more-item').first().click();
    await page.getByTestId('delete-with-file').click();
  }],
  ['settings', 'settings', 'settings'],
  ['settings: network', 'settings', 'settings', tab('network')],
  ['settings: proxy saved without a keyring', 'settings', 'settings', proxyWithoutKeyring],
  ['settings: proxy editor', 'settings', 'settings', async (page) => {
    await tab('network')(page);
    await page.getByTestId('add-proxy').click();
  }],
  ['settings: appearance', 'settings', 'settings', tab('appearance')],
  ['settings: general', 'settings', 'settings', tab('general')],
  ['logs', 'logs', 'logs'],
  ['update without an address', 'dashboard', 'dashboard', updateWithoutAddress],
];

describe('every screen at 640 × 480 and at 200 % zoom', () => {
  let app;
  let work;
  let page;
  let pageErrors;

  before(async () => {
    work = mkdtempSync(path.join(os.tmpdir(), 'ferry-e2e-sizes-'));
    const worldPath = path.join(work, 'world.json');
    writeFileSync(worldPath, JSON.stringify(WORLD));
    // No session bus: the credential store is unavailable, as on a machine without a keyring.
    app = await openApp({ env: { FERRY_SIM_WORLD: worldPath, FERRY_MONITOR_INTERVAL: '1h', DBUS_SESSION_BUS_ADDRESS: '' } });
    page = app.page;
    ({ pageErrors } = watchPage(page));
    const call = ok(app.backend);
    const saveDir = path.join(app.backend.home, 'saved');
    mkdirSync(saveDir);
    await call('SubmitPhoneLogin', { namespace: 'alice', phone: '+15550100' });
    await call('SubmitCodeLogin', { namespace: 'alice', code: '12345', password: '' });
    await call('SetDownloadPath', { path: saveDir });
    await call('Download', { urls: [1, 2, 3].map((m) => `https://t.me/news/${m}`), namespace: 'alice' });
    await until(async () => {
      const items = (await app.backend.call('GetDownloadItems', {})).items ?? [];
      return items.length === 3 && items.every((i) => i.status !== 'downloading' && i.status !== 'waiting');
    }, undefined, 'the downloads to end');
    mkdirSync(artifacts, { recursive: true });
  });

  after(() => closeJourney(app, work));

  test('every control in reach, nothing run over, no serious or critical violation', async () => {
    const problems = [];
    const figures = [];
    for (const [size, viewport] of SIZES) {
      await page.setViewportSize(viewport);
      for (const [lng, theme] of LOOKS) {
        await setLook(page, lng, theme);
        await reloadShell(page);
        for (const [name, key, screen, steps, undo] of STATES) {
          const away = key === 'dashboard' ? 'logs' : 'dashboard';
          await openScreen(page, away, away);
          await openScreen(page, key, screen);
          if (steps) await steps(page, app);
          await settled(page);
          const where = `${size} ${lng}/${theme} ${name}`;
          const layout = await layoutAudit(page);
          figures.push(`${where}: ${JSON.stringify(layout.figures)}`);
          for (const p of layout.problems) problems.push(`${where}: ${p}`);
          for (const p of await axeProblems(page)) problems.push(`${where}: ${p}`);
          if (!steps) await page.screenshot({ path: path.join(artifacts, `sizes-${size}-${lng}-${theme}-${screen}.png`) });
          if (undo) await undo(page, app);
          await until(async () => {
            if ((await page.getByTestId('modal').count()) === 0) return true;
            await page.keyboard.press('Escape');
            return false;
          }, 5000, `the dialogs of ${name} to close`);
        }
      }
    }
    console.log(figures.join('\n'));
    assert.deepEqual(problems, []);
    assert.deepEqual(pageErrors, []);
  });
});

// Accessibility of every screen and of the forms and dialogs inside them: axe-core over the real page
// (the loopback transport, the stand-in engine), in both languages and both themes, in the states a
// user meets in turn: before any account exists, signed in, while a batch downloads, once it is
// paused and while items fail. A serious or critical violation fails the journey; the list names
// each rule with the first elements it found.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { HANG_MS, openApp } from './harness.mjs';
import { LOOKS, openScreen, reloadShell, setLook, until, watchPage } from './helpers.mjs';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

const BROKEN = 1700000030;
const SHUT = 1700000040;

// Small files that arrive at once; two files in "big" that take far longer than the journey (the
// batch that runs); in "broken" a file the engine fails, a protected one and a deleted message; every
// download of "shut" ends with the engine's error.
function buildWorld() {
  const file = (id, name, size = 150000) => ({ id, date: 1772443800 + id, text: `post ${id}`, media: { name, size, type: 'document' } });
  return {
    speed: '256KB/s',
    accounts: [{ key: 'alice', phone: '+15550100', code: '12345', user_id: 7012345601, username: 'alice' }],
    chats: [
      { id: 1700000001, title: 'News', type: 'channel', username: 'news', messages: [file(1, 'report.pdf'), file(2, 'new\u202egnp.exe'), file(3, 'clip.mp4')] },
      { id: 1700000020, title: 'Watch', type: 'channel', username: 'watch', messages: [] },
      { id: 1700000025, title: 'Big', type: 'channel', username: 'big', messages: [file(1, 'big1.bin', 2 ** 31), file(2, 'big2.bin', 2 ** 31)] },
      {
        id: BROKEN, title: 'Broken', type: 'channel', username: 'broken',
        messages: [file(1, 'stale.bin'), { ...file(2, 'locked.bin'), protected: true }, { ...file(3, 'gone.bin'), deleted: true }, file(4, 'fine.bin')],
      },
      { id: SHUT, title: 'Shut', type: 'channel', username: 'shut', messages: [file(1, 'one.bin'), file(2, 'two.bin')] },
    ],
    failures: [
      { kind: 'file_reference_expired', command: 'download', chat: BROKEN, message: 1 },
      { kind: 'channel_private', command: 'download', chat: SHUT, fatal: true },
    ],
  };
}

const ok = (backend) => async (name, ...args) => {
  const res = await backend.call(name, ...args);
  assert.notEqual(res?.success, false, `${name}: ${res?.message}`);
  return res;
};
const tasks = async (backend) => (await backend.call('GetDownloadList')).tasks ?? [];
const ended = (status) => ['completed', 'completed_with_failures', 'failed', 'cancelled', 'paused'].includes(status);

async function signIn({ backend }) {
  const saveDir = path.join(backend.home, 'saved');
  const call = ok(backend);
  await call('SubmitPhoneLogin', { namespace: 'alice', phone: '+15550100' });
  await call('SubmitCodeLogin', { namespace: 'alice', code: '12345', password: '' });
  await call('SetDownloadPath', { path: saveDir });
  const alice = (await call('GetAccounts')).accounts.find((a) => a.namespace === 'alice');
  await call('SetConfig', { key: 'saved_proxies', value: JSON.stringify([{ id: '1', name: 'Office', type: 'socks5', host: '127.0.0.1', port: 1080, user: '', pass: '' }]) });
  await call('SaveMonitorConfig', {
    id: 0, accountId: Number(alice.id), chatId: 'watch', chatName: '', chatType: '', enabled: false,
    fileTypes: 'mp4', maxFileSize: 0, skipDuplicate: false, downloadReplies: false,
  });
  await call('Download', { urls: [1, 2, 3].map((m) => `https://t.me/news/${m}`), namespace: 'alice' });
  await until(async () => {
    const items = (await backend.call('GetDownloadItems', {})).items ?? [];
    return items.length === 3 && items.every((i) => i.status === 'completed');
  }, 30000, 'the downloads to end');
}

// Starts a batch from its screen: the chat typed in, the main button pressed.
async function startBatch(page, chat) {
  await openScreen(page, 'batch_download', 'batch_download');
  await page.locator('#batch-chat').fill(chat);
  await page.getByTestId('batch-main').click();
}

// A batch of "big", started from its screen, downloading; the screens are scanned while it runs.
async function downloadBig({ page }) {
  await startBatch(page, 'big');
  await page.locator('[data-testid="batch-progress"][data-status="downloading"]').waitFor();
  await page.getByTestId('status-speed').waitFor();
  // The panel's bar tells its value to screen readers.
  await page.locator('[data-testid="batch-progress"] [role="progressbar"][aria-valuenow]').waitFor();
}

// The big batch paused from its screen.
async function pauseBig({ page }) {
  await openScreen(page, 'batch_download', 'batch_download');
  await page.getByTestId('batch-main').click();
  await page.locator('[data-testid="batch-progress"][data-status="paused"]').waitFor();
}

// The big batch cancelled; then a manual download and a batch that fail, as the rows, the tasks and
// the journal then show them.
async function failSome({ backend }) {
  const call = ok(backend);
  await call('CancelAllDownloads');
  await until(async () => (await tasks(backend)).every((t) => ended(t.status)), 30000, 'the big batch to stop');
  const alice = (await call('GetAccounts')).accounts.find((a) => a.namespace === 'alice');
  await call('Download', { urls: [1, 2, 3, 4].map((m) => `https://t.me/broken/${m}`), namespace: 'alice' });
  await until(async () => (await tasks(backend)).every((t) => ended(t.status)), 30000, 'the broken download to end');
  await call('StartBatchDownload', { accountId: Number(alice.id), chatId: 'shut', mode: 'quantity', limit: 0 });
  await until(async () => (await tasks(backend)).every((t) => ended(t.status)), 30000, 'the shut batch to end');
}

// A download that fails, started from its screen by `start`, until its task has ended and the
// screen shows the failure: its toast (a batch that waits for a resume keeps its panel with the
// reason instead).
const failFromScreen = (start) => async (page, { backend }) => {
  const before = (await tasks(backend)).length;
  await start(page);
  await until(async () => {
    const now = await tasks(backend);
    return now.length > before && now.every((t) => ended(t.status));
  }, HANG_MS, 'the download to stop');
  await page.locator('[data-testid="toast"][data-type="error"]').or(page.getByTestId('batch-reason')).first().waitFor();
};
const failManual = failFromScreen(async (page) => {
  await page.locator('#manual-urls').fill([1, 2, 3, 4].map((m) => `https://t.me/broken/${m}`).join('\n'));
  await page.getByTestId('manual-main').click();
});
const failBatch = failFromScreen((page) => startBatch(page, 'shut'));

const click = (testId) => async (page) => page.getByTestId(testId).first().click();
const tab = (name) => async (page) => page.locator(`[data-tab="${name}"]`).click();
const loginType = (type) => async (page) => {
  await page.getByTestId('add-account').click();
  await page.locator(`[data-login-type="${type}"]`).click();
};

// The form's main button pressed with the field `selector` left empty: the field is marked invalid.
const refused = (testId, selector) => async (page) => {
  await page.getByTestId(testId).click();
  await page.locator(`${selector}[aria-invalid="true"]`).waitFor();
};

// [name, sidebar key, screen, steps that bring the state about]
const STATES = [
  ['dashboard', 'dashboard', 'dashboard'],
  ['accounts', 'account', 'account'],
  ['add account: desktop', 'account', 'account', loginType('desktop')],
  ['add account: phone', 'account', 'account', loginType('code')],
  ['add account: QR', 'account', 'account', loginType('qr')],
  ['manual download', 'manual_download', 'manual_download'],
  ['manual download: no links', 'manual_download', 'manual_download', refused('manual-main', '#manual-urls')],
  ['batch: latest', 'batch_download', 'batch_download'],
  ['batch: dates', 'batch_download', 'batch_download', async (page) => page.locator('[data-mode="date"]').click()],
  ['batch: keywords', 'batch_download', 'batch_download', async (page) => page.locator('[data-mode="keyword"]').click()],
  ['batch: no chat', 'batch_download', 'batch_download', refused('batch-main', '#batch-chat')],
  ['monitoring', 'auto_monitor', 'auto_monitor'],
  ['monitoring: rule form', 'auto_monitor', 'auto_monitor', click('add-monitor')],
  ['monitoring: rule form, no chat', 'auto_monitor', 'auto_monitor', async (page) => {
    await click('add-monitor')(page);
    await refused('monitor-save', '#monitor-chat')(page);
  }],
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

// Every screen as it first opens.
const SCREENS = STATES.filter(([, , , steps]) => !steps);

// [name, what brings the state about (given the app), the states scanned in it], in this order.
const PHASES = [
  ['no account', async () => {}, SCREENS],
  ['signed in', signIn, STATES],
  ['batch downloading', downloadBig, SCREENS],
  ['batch paused', pauseBig, SCREENS.filter(([name]) => name === 'batch: latest' || name === 'downloads')],
  ['items failing', failSome, [
    ...SCREENS,
    ['manual download: failing', 'manual_download', 'manual_download', failManual],
    ['batch: failing', 'batch_download', 'batch_download', failBatch],
  ]],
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
    mkdirSync(path.join(app.backend.home, 'saved'));
  });

  after(async () => {
    await app?.backend.call('CancelAllDownloads').catch(() => {});
    await app?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('no serious or critical violation on any screen, form or dialog, in any state, language or theme', async () => {
    const problems = [];
    for (const [phase, bringAbout, states] of PHASES) {
      await bringAbout(app);
      for (const [lng, theme] of LOOKS) {
        await setLook(page, lng, theme);
        await reloadShell(page);
        // The document speaks the page's language.
        assert.equal(await page.evaluate(() => document.documentElement.lang), lng === 'zh' ? 'zh-CN' : 'en');
        for (const [name, key, screen, steps] of states) {
          // Each state starts from its screen freshly opened: the dashboard first, then the screen.
          await openScreen(page, key === 'dashboard' ? 'logs' : 'dashboard', key === 'dashboard' ? 'logs' : 'dashboard');
          await openScreen(page, key, screen);
          if (steps) await steps(page, app);
          // Loads and the dialogs' fade-in settle before the colours are measured.
          await page.waitForTimeout(400);
          for (const p of await audit(page)) problems.push(`${phase}, ${lng}/${theme} ${name}: ${p}`);
          // A dialog left open would cover the sidebar: Escape closes it.
          await until(async () => {
            if ((await page.getByTestId('modal').count()) === 0) return true;
            await page.keyboard.press('Escape');
            return false;
          }, 5000, `the dialogs of ${name} to close`);
        }
      }
    }
    assert.deepEqual(problems, []);
    assert.deepEqual(pageErrors, []);
  });
});

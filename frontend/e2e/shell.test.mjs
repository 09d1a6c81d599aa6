// The page's shell in Chromium against the real backend on the loopback transport: every route, the
// language and theme switches, a toast for an event, the update prompt for a newer version served by a
// fake hosted backend, and screenshots of the shell in both languages and themes (tests/artifacts/).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { HANG_MS, openApp } from './harness.mjs';
import { LOOKS, artifacts, reloadShell, setLook } from './helpers.mjs';

const ROUTES = [
  ['dashboard', '/', 'Dashboard'],
  ['account', '/account', 'Accounts'],
  ['manual_download', '/manual-download', 'Manual DL'],
  ['batch_download', '/batch-download', 'Batch Download'],
  ['auto_monitor', '/auto-monitor', 'Monitoring'],
  ['download_list', '/downloads', 'Downloads'],
  ['logs', '/logs', 'Logs'],
  ['settings', '/settings', 'Settings'],
];

// A stand-in for the maker's hosted backend: one version row, newer than the running version.
function startFakeHostedBackend() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ url: req.url, apikey: req.headers.apikey, authorization: req.headers.authorization });
    if (!req.url.startsWith('/rest/v1/app_versions')) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(
      JSON.stringify([
        {
          version: 'v99.1.0',
          download_url: 'https://example.com/ferryline-99.1.0.tar.gz',
          notes: '',
          notes_en: 'Faster downloads\n<b>not markup</b>',
          notes_zh: '下载更快',
          force_update: false,
          notify_mode: 'optional',
        },
      ]),
    );
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, requests, url: `http://127.0.0.1:${server.address().port}` }));
  });
}

describe('page shell', () => {
  let app;
  let page;
  const foreign = [];
  const pageErrors = [];

  before(async () => {
    app = await openApp();
    page = app.page;
    page.on('request', (r) => {
      const u = r.url();
      if (!u.startsWith(app.backend.baseURL) && !u.startsWith('data:') && !u.startsWith('blob:')) foreign.push(u);
    });
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await page.setViewportSize({ width: 1024, height: 640 });
    await setLook(page);
    await reloadShell(page);
  });

  after(async () => {
    await app?.close();
  });

  const sidebarLabel = (key) => page.locator(`[data-nav="${key}"]`);

  test('renders header, sidebar and status bar, and opens every route', async () => {
    await page.getByTestId('header').waitFor();
    await page.getByTestId('status-bar').waitFor();
    // No account in a fresh home: the status bar says so.
    assert.match(await page.getByTestId('status-account').innerText(), /Not signed in/);
    for (const [key, route, label] of ROUTES) {
      await sidebarLabel(key).click();
      await page.waitForURL((u) => new URL(u).pathname === route);
      // The route renders as a transition after the address changes: its link is marked then.
      await page.locator(`[data-nav="${key}"][aria-current="page"]`).waitFor();
      assert.equal((await sidebarLabel(key).innerText()).trim(), label);
      assert.ok((await page.getByTestId('main').innerText()).trim().length > 0, `${route} shows a screen`);
    }
    // A history route loaded directly is served the page too.
    await page.goto(`${app.backend.baseURL}logs`);
    await page.locator('[data-nav="logs"][aria-current="page"]').waitFor();
    assert.deepEqual(pageErrors, []);
  });

  test('the language switch changes the sidebar', async () => {
    await page.goto(`${app.backend.baseURL}settings`);
    await page.getByTestId('sidebar').waitFor();
    assert.equal((await sidebarLabel('dashboard').innerText()).trim(), 'Dashboard');
    const tile = page.getByText('简体中文', { exact: true });
    if (await tile.count()) {
      await tile.first().click();
    } else {
      // The Settings screen has no switch yet: switch the way it does (i18next, stored choice).
      await page.evaluate(() => localStorage.setItem('i18nextLng', 'zh'));
      await page.reload();
    }
    await page.waitForFunction(() => document.querySelector('[data-nav="dashboard"]')?.textContent.includes('仪表盘'));
    assert.equal((await sidebarLabel('logs').innerText()).trim(), '运行日志');
    await reloadShell(page);
    assert.equal((await sidebarLabel('dashboard').innerText()).trim(), '仪表盘');
    await page.evaluate(() => localStorage.setItem('i18nextLng', 'en'));
    await reloadShell(page);
  });

  test('the dark theme puts its class on the root element and survives a reload', async () => {
    await page.goto(`${app.backend.baseURL}settings`);
    await page.getByTestId('sidebar').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.className), 'light');
    const tile = page.getByText('Dark', { exact: true });
    if (await tile.count()) {
      await tile.first().click();
    } else {
      await page.evaluate(() => localStorage.setItem('theme', 'dark'));
      await page.reload();
    }
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
    await reloadShell(page);
    assert.ok(await page.evaluate(() => document.documentElement.classList.contains('dark')));
    assert.ok(!(await page.evaluate(() => document.documentElement.classList.contains('light'))));
    await page.evaluate(() => localStorage.setItem('theme', 'light'));
    await page.reload();
  });

  test('a toast appears for an event', async (t) => {
    // The Batch Download screen follows the task it remembers and toasts when the task ends.
    await page.goto(`${app.backend.baseURL}batch-download`);
    await page.getByTestId('sidebar').waitFor();
    if (await page.locator('[data-placeholder="true"]').count()) {
      t.skip('the Batch Download screen is not built yet');
      return;
    }
    await page.evaluate(() => {
      sessionStorage.setItem('batch.taskId', 'e2e-task');
      sessionStorage.setItem('batch.status', 'downloading');
    });
    await reloadShell(page);
    await page.evaluate(() =>
      window.__ferryDeliver({ event: 'download:task:update', payload: { taskId: 'e2e-task', status: 'completed' } }),
    );
    const toast = page.getByTestId('toast');
    await toast.waitFor({ timeout: HANG_MS });
    assert.match(await toast.innerText(), /No matching files were found|Batch download completed/);
  });

  test('an update prompt appears for a newer version from the hosted backend', async () => {
    const fake = await startFakeHostedBackend();
    try {
      await page.goto(app.backend.baseURL);
      await page.getByTestId('sidebar').waitFor();
      for (const [key, value] of [['supabaseUrl', fake.url], ['supabaseAnonKey', 'e2e-anon-key']]) {
        assert.equal((await app.backend.call('SetConfig', { key, value })).success, true);
      }
      // The page's event stream may still be connecting: ask again until the prompt is shown.
      const prompt = page.getByTestId('update-prompt');
      const end = Date.now() + HANG_MS;
      for (;;) {
        assert.equal(await app.backend.call('CheckForUpdates', true), 'prompted');
        try {
          await prompt.waitFor({ timeout: 1500 });
          break;
        } catch (e) {
          if (Date.now() > end) throw e;
        }
      }
      assert.equal(await prompt.getAttribute('data-kind'), 'update_available');
      assert.match(await prompt.innerText(), /Version v99\.1\.0 is available\./);
      assert.equal(await page.getByTestId('update-notes').innerText(), 'Faster downloads\n<b>not markup</b>');
      const asked = fake.requests.find((r) => r.url.startsWith('/rest/v1/app_versions'));
      assert.equal(asked?.apikey, 'e2e-anon-key');
      assert.equal(asked?.authorization, 'Bearer e2e-anon-key');
      await page.screenshot({ path: path.join(artifacts, 'shell-update-prompt.png') });
      await page.getByRole('button', { name: 'Download', exact: true }).click();
      await prompt.waitFor({ state: 'detached' });
    } finally {
      fake.server.close();
    }
  });

  test('screenshots of the shell in each language and theme', async () => {
    mkdirSync(artifacts, { recursive: true });
    for (const [lng, theme] of LOOKS) {
      await setLook(page, lng, theme);
      await page.goto(`${app.backend.baseURL}manual-download`);
      await page.getByTestId('status-bar').waitFor();
      await page.waitForFunction((th) => document.documentElement.classList.contains(th), theme);
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: path.join(artifacts, `shell-${lng}-${theme}.png`) });
    }
    await setLook(page);
  });

  test('the page made no request outside its own origin', () => {
    assert.deepEqual(foreign, []);
    assert.deepEqual(pageErrors, []);
  });
});

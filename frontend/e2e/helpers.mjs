// Small helpers the browser journeys share: the screenshot folder, the page's stored language and theme,
// moving between screens, waiting for a condition, collecting dialogs and page errors, a closed port,
// a journey's close.
import { mkdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { HANG_MS } from './harness.mjs';

// tests/artifacts/ of the repository (screenshots).
export const artifacts = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'artifacts');

// A text that would run script if the page put it into markup.
export const HOSTILE = '<img src=x onerror=alert(1)>';

// Every language and theme, in the order the screenshots are taken.
export const LOOKS = ['en', 'zh'].flatMap((lng) => ['light', 'dark'].map((theme) => [lng, theme]));

// Stores the language and theme the page reads when it loads.
export function setLook(page, lng = 'en', theme = 'light') {
  return page.evaluate(
    ([l, th]) => {
      localStorage.setItem('i18nextLng', l);
      localStorage.setItem('theme', th);
    },
    [lng, theme],
  );
}

// Reloads the page and waits for its shell.
export async function reloadShell(page) {
  await page.reload();
  await page.getByTestId('sidebar').waitFor();
}

// Sidebar entry `key`, then waits for the screen `screen`.
export async function openScreen(page, key, screen) {
  await page.locator(`[data-nav="${key}"]`).click();
  await page.locator(`[data-screen="${screen}"]`).waitFor();
}

// Polls `check` (may be async) every 100 ms until it is true; throws after `timeout` ms (where a hang
// is caught: generous enough for a loaded machine).
export async function until(check, timeout = HANG_MS, what = 'condition') {
  const end = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Records (and dismisses) every browser dialog and records every page error: { dialogs, pageErrors }.
export function watchPage(page) {
  const dialogs = [];
  const pageErrors = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on('pageerror', (e) => pageErrors.push(e.message));
  return { dialogs, pageErrors };
}

// Screenshots of `screens` ([sidebar key, screen name]...) in every language and theme, each after
// `settleMs`, as tests/artifacts/screen-<screen>-<lng>-<theme>.png; English and light are stored after.
export async function screenshotScreens(page, screens, settleMs) {
  mkdirSync(artifacts, { recursive: true });
  for (const [lng, theme] of LOOKS) {
    await setLook(page, lng, theme);
    await reloadShell(page);
    for (const [key, screen] of screens) {
      await openScreen(page, key, screen);
      await page.waitForTimeout(settleMs);
      await page.screenshot({ path: path.join(artifacts, `screen-${screen}-${lng}-${theme}.png`) });
    }
  }
  await setLook(page);
}

// A loopback port nothing listens on (taken from the system, then freed).
export function closedPort() {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// The end of a journey: its downloads cancelled, the program closed, its folder removed.
export async function closeJourney(app, work) {
  await app?.backend.call('CancelAllDownloads').catch(() => {});
  await app?.close();
  if (work) rmSync(work, { recursive: true, force: true });
}

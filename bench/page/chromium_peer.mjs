// The page in headless Chromium (playwright-core) on `ferryline --listen`, driven line by line from
// bench_window so that the same steps run in the program's own window and in the browser, and the
// benchmark measures both from /proc in the same way. Commands on standard input, one a line; each is
// answered by one line on standard output:
//   open URL       opens the page (a fresh profile, 1024 x 640 like the window)  -> "ok"
//   downloads N    Dashboard, then the Downloads screen, until it shows N items  -> "ok MS" (-1: not shown)
//   calls          the page's calls so far by name                               -> "ok {"Name": count, ...}"
//   quit           closes the browser and ends                                   -> "ok"
// CHROMIUM names the browser (default /usr/bin/chromium).
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const { chromium } = createRequire(path.join(repoRoot, 'frontend', 'package.json'))('playwright-core');

let context = null;
let page = null;
let profile = '';
const calls = {};

async function open(url) {
  profile = mkdtempSync(path.join(os.tmpdir(), 'ferry-bench-peer-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1024, height: 640 },
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = context.pages()[0] ?? (await context.newPage());
  await page.addInitScript(() => localStorage.setItem('i18nextLng', 'en'));
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (p.startsWith('/call/')) {
      const name = decodeURIComponent(p.slice('/call/'.length));
      calls[name] = (calls[name] ?? 0) + 1;
    }
  });
  await page.goto(url);
  await page.locator('[data-nav="download_list"]').waitFor({ timeout: 60000 });
}

// The Downloads screen opened from the Dashboard, until its figures count `total` items and a row shows.
async function downloads(total) {
  await page.locator('[data-nav="dashboard"]').click();
  await page.locator('[data-screen="dashboard"] h1').waitFor({ timeout: 60000 });
  const t0 = Date.now();
  await page.locator('[data-nav="download_list"]').click();
  try {
    await page.waitForFunction(
      (n) => {
        const text = (document.querySelector('[data-testid="downloads-stats"]')?.textContent || '').replace(/[,\s]/g, '');
        return (text.match(/(\d+)total/) || [])[1] === String(n) && document.querySelector('tr[data-item-id]');
      },
      total,
      { timeout: 120000, polling: 50 },
    );
    return Date.now() - t0;
  } catch {
    return -1;
  }
}

const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  const [cmd, ...rest] = line.trim().split(' ');
  let answer = '';
  try {
    if (cmd === 'open') await open(rest.join(' '));
    else if (cmd === 'downloads') answer = String(await downloads(Number(rest[0])));
    else if (cmd === 'calls') answer = JSON.stringify(calls);
    else if (cmd === 'quit') break;
    process.stdout.write(`ok ${answer}\n`);
  } catch (e) {
    process.stdout.write(`error ${String(e?.message ?? e).split('\n')[0]}\n`);
  }
}
await context?.close().catch(() => {});
if (profile) rmSync(profile, { recursive: true, force: true });
process.stdout.write('ok\n');

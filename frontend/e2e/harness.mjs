// Shared harness of the browser tests: the real backend on the loopback transport, and Chromium through
// playwright-core.
//
//   const app = await openApp({ env: { FERRY_SIM_WORLD: '/path/world.json' } });
//   t.after(() => app.close());
//   await app.page.getByText('...').click();
//   await app.backend.call('GetConfig');            // a call from the test itself (token header)
//
// startBackend() runs `ferryline --listen 127.0.0.1:0` with a fresh temporary HOME (XDG_* unset), its own
// FERRYLINE_TOKEN, and waits for the start line. launchBrowser() starts /usr/bin/chromium headless with a
// fresh profile. Both stop() / close() end their processes and remove their temporary folders.
// The program is $FERRY_BIN (set by scripts/test.sh), else build/ferryline of the repository.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const ferryBin = process.env.FERRY_BIN || path.join(repoRoot, 'build', 'ferryline');
export const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The command and its arguments for spawn(), started so that it ends with this test process however
// that ends (a failed test, a runner that is killed): through setpriv with the parent-death signal,
// where setpriv is there.
const setpriv = '/usr/bin/setpriv';
function boundToThisProcess(argv) {
  if (!existsSync(setpriv)) return [argv[0], argv.slice(1)];
  return [setpriv, ['--pdeathsig', 'KILL', ...argv]];
}

function cleanEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('XDG_')) env[k] = v;
  return { ...env, ...extra };
}

function waitForExit(proc, ms) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    proc.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// Starts the backend. Options: env (extra variables), home (a HOME to reuse; kept on stop), token,
// timeoutMs (for the start line). Its temporary folder is its home: the start-up clean-up of one
// backend never meets another's export files.
export async function startBackend({ env = {}, home, token, timeoutMs = HANG_MS } = {}) {
  const ownHome = !home;
  const homeDir = home ?? mkdtempSync(path.join(os.tmpdir(), 'ferry-e2e-home-'));
  const tok = token ?? randomBytes(16).toString('hex');
  const proc = spawn(...boundToThisProcess([ferryBin, '--listen', '127.0.0.1:0']), {
    env: cleanEnv({ HOME: homeDir, TMPDIR: homeDir, FERRYLINE_TOKEN: tok, ...env }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no start line within ${timeoutMs} ms:\n${output}`)), timeoutMs);
    const onData = (chunk) => {
      output += chunk.toString();
      for (const line of output.split('\n')) {
        const prefix = 'listening on ';
        if (!line.startsWith(prefix)) continue;
        clearTimeout(timer);
        resolve(line.slice(prefix.length).trim());
        return;
      }
    };
    proc.stdout.on('data', onData);
    proc.stderr.on('data', (c) => (output += c.toString()));
    proc.once('exit', (code, sig) => {
      clearTimeout(timer);
      reject(new Error(`ferryline ended (${code ?? sig}) before listening:\n${output}`));
    });
  });
  let url;
  try {
    url = await started;
  } catch (e) {
    proc.kill('SIGKILL');
    if (ownHome) rmSync(homeDir, { recursive: true, force: true });
    throw e;
  }
  // The start address carries the token in its fragment: http://127.0.0.1:PORT/#token=…
  const baseURL = url.slice(0, url.indexOf('/#token=') + 1);
  return {
    proc,
    url,
    baseURL,
    port: Number(new URL(baseURL).port),
    token: tok,
    home: homeDir,
    output: () => output,
    // A call as the page makes it; resolves with the result, rejects with the call's error.
    async call(name, ...args) {
      const res = await fetch(`${baseURL}call/${encodeURIComponent(name)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Ferry-Token': tok },
        body: JSON.stringify(args),
      });
      const body = await res.json();
      if (Object.prototype.hasOwnProperty.call(body, 'error')) throw new Error(body.error);
      return body.result;
    },
    async stop() {
      proc.kill('SIGTERM');
      if (!(await waitForExit(proc, 10000))) {
        proc.kill('SIGKILL');
        await waitForExit(proc, 5000);
      }
      if (ownHome) rmSync(homeDir, { recursive: true, force: true });
    },
  };
}

// Where every wait of the journeys catches a hang: generous enough for a loaded machine and a slow
// disk, never a speed check. Playwright's own actions and waits take it too.
export const HANG_MS = 120000;

// Starts headless Chromium with a fresh profile: { context, page, close() }.
export async function launchBrowser() {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'ferry-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: CHROMIUM_ARGS,
    // Its crash reports and the like go to the profile's folder, never the caller's home.
    env: { ...process.env, HOME: profile, XDG_CONFIG_HOME: path.join(profile, '.config'), XDG_CACHE_HOME: path.join(profile, '.cache') },
  });
  context.setDefaultTimeout(HANG_MS);
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Backend and browser together, with the page opened at the start address (the page keeps the token
// for its tab, so later page.goto() calls need no token).
export async function openApp(options = {}) {
  const backend = await startBackend(options);
  let browser;
  try {
    browser = await launchBrowser();
    await browser.page.goto(backend.url);
  } catch (e) {
    await browser?.close();
    await backend.stop();
    throw e;
  }
  return {
    backend,
    browser,
    page: browser.page,
    async close() {
      await browser.close();
      await backend.stop();
    },
  };
}

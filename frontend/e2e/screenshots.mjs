// Screenshots of every screen (and the forms and tabs inside them) in both languages and both themes,
// taken from a fixed world, and a pixel-for-pixel comparison with an earlier set. A tool run by hand
// before and after a change that must not alter what the page looks like:
//
//   node frontend/e2e/screenshots.mjs --out /tmp/shots-before
//   ... change the page, rebuild the program that embeds it ...
//   node frontend/e2e/screenshots.mjs --out /tmp/shots-after --compare /tmp/shots-before
//
// The program is $FERRY_BIN (as for the browser journeys). With --page DIR the page's files come from
// DIR (a `vite build --outDir DIR`) instead of those the program embeds, so two builds of the page can
// be compared against one program. With --compare the tool lists every shot whose pixels differ
// (writing <name>.diff.png beside it, differing pixels in red) and exits with 1; --tolerance N lets
// a colour channel differ by up to N (0: exact); --only NAME takes the shots whose names contain NAME.
//
// What keeps two runs alike: the same HOME and download folder each run, the downloads done before the
// page opens, the page's clock started at one fixed moment, every time in a call's answer replaced by one
// fixed time, the time zone set to UTC, the mouse off every control, no focused field, and animations
// stopped when the shot is taken.
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { launchBrowser, startBackend } from './harness.mjs';
import { LOOKS, reloadShell, setLook, until } from './helpers.mjs';

const FIXED_NOW = '2026-03-02T09:30:00Z';
const FIXED_STAMP = '2026-03-02T09:15:00Z';
const VIEWPORT = { width: 1200, height: 900 };
const WORK = '/tmp/ferry-screenshots';

const { values: opts } = parseArgs({
  options: { out: { type: 'string' }, compare: { type: 'string' }, only: { type: 'string' }, page: { type: 'string' }, tolerance: { type: 'string', default: '0' } },
});
if (!opts.out) {
  console.error('usage: node frontend/e2e/screenshots.mjs --out DIR [--page DIST_DIR] [--compare BASELINE_DIR] [--only NAME]');
  process.exit(2);
}

function buildWorld() {
  const file = (id, name, size = 150000) => ({ id, date: 1772443800 + id, text: `post ${id}`, media: { name, size, type: 'document' } });
  return {
    speed: '50MB/s',
    accounts: [
      { key: 'alice', phone: '+15550100', code: '12345', user_id: 7012345601, username: 'alice' },
      { key: 'bob', phone: '+15550111', code: '22222', user_id: 7012345602, username: 'bob' },
    ],
    chats: [
      {
        id: 1700000001,
        title: 'News',
        type: 'channel',
        username: 'news',
        messages: [file(1, 'report.pdf'), file(2, 'photo.jpg'), file(3, 'clip.mp4'), file(4, 'broken.zip')],
      },
      { id: 1700000020, title: 'Watch', type: 'channel', username: 'watch', messages: [] },
    ],
    failures: [{ kind: 'unknown', command: 'download', chat: 1700000001, message: 4, fatal: true, text: 'the file could not be read' }],
  };
}

// Answers keep their shape; any text that reads as a date and time becomes the fixed one, and the
// tasks' random ids become fixed ones (in the order the tasks were made).
const STAMP = /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/;
const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/g;
const fixedIds = new Map();
function pinAnswer(value) {
  if (Array.isArray(value)) return value.map(pinAnswer);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = pinAnswer(v);
    return out;
  }
  if (typeof value !== 'string') return value;
  if (STAMP.test(value)) return FIXED_STAMP;
  // Durations measured by the program (in its log lines) differ from run to run.
  return value.replace(UUID, (id) => fixedIds.get(id) ?? id).replace(/\d+(?:\.\d+)?(µs|ms)\b/g, '1.000$1');
}

async function prepareWorld(backend, saveDir) {
  const b = backend;
  const ok = async (name, ...args) => {
    const res = await b.call(name, ...args);
    if (res && res.success === false) throw new Error(`${name} failed: ${res.message}`);
    return res;
  };
  for (const [namespace, phone, code] of [
    ['bob', '+15550111', '22222'],
    ['alice', '+15550100', '12345'],
  ]) {
    await ok('SubmitPhoneLogin', { namespace, phone });
    await ok('SubmitCodeLogin', { namespace, code, password: '' });
  }
  await ok('SetCurrentAccount', { namespace: 'alice' });
  await ok('SetDownloadPath', { path: saveDir });
  const accounts = (await ok('GetAccounts')).accounts;
  const alice = accounts.find((a) => a.namespace === 'alice');
  const profiles = [{ id: '1', name: 'Office', type: 'socks5', host: '127.0.0.1', port: 1080, user: '', pass: '' }];
  await ok('SetConfig', { key: 'saved_proxies', value: JSON.stringify(profiles) });
  await ok('SaveMonitorConfig', {
    id: 0, accountId: Number(alice.id), chatId: 'watch', chatName: '', chatType: '', enabled: false,
    fileTypes: 'mp4,mkv,mov', maxFileSize: 5 * 1048576, skipDuplicate: true, downloadReplies: false,
  });
  await ok('Download', { urls: ['https://t.me/news/1', 'https://t.me/news/2', 'https://t.me/news/3'], namespace: 'alice', downloadPath: saveDir });
  await ok('Download', { urls: ['https://t.me/news/4'], namespace: 'alice', downloadPath: saveDir });
  const settled = (s) => ['completed', 'failed', 'cancelled'].includes(s);
  await until(async () => {
    const items = (await b.call('GetDownloadItems', {})).items ?? [];
    return items.length === 4 && items.every((i) => settled(i.status));
  }, 30000, 'the downloads to end');
  const tasks = [...((await b.call('GetDownloadList')).tasks ?? [])].sort((x, y) => String(x.createdAt).localeCompare(String(y.createdAt)));
  tasks.forEach((task, i) => fixedIds.set(String(task.taskId ?? task.id), `00000000-0000-4000-8000-${String(i + 1).padStart(12, '0')}`));
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff': 'font/woff', '.woff2': 'font/woff2', '.png': 'image/png' };

// Serves the page's own files from `dir`; calls and events still go to the program.
async function servePage(page, baseURL, dir) {
  await page.route(`${baseURL}**`, async (route) => {
    const { pathname } = new URL(route.request().url());
    if (pathname.startsWith('/call/') || pathname === '/events') return route.fallback();
    let file = path.join(dir, decodeURIComponent(pathname));
    if (!file.startsWith(path.resolve(dir)) || !existsSync(file) || statSync(file).isDirectory()) file = path.join(dir, 'index.html');
    return route.fulfill({ status: 200, contentType: TYPES[path.extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
  });
}

// [file name, sidebar key, screen, steps inside the screen]
const SHOTS = [
  ['dashboard', 'dashboard', 'dashboard'],
  ['account', 'account', 'account'],
  ['account-desktop', 'account', 'account', async (page) => page.getByTestId('add-account').click()],
  ['account-code', 'account', 'account', async (page) => {
    await page.getByTestId('add-account').click();
    await page.locator('[data-login-type="code"]').click();
  }],
  ['account-qr', 'account', 'account', async (page) => {
    await page.getByTestId('add-account').click();
    await page.locator('[data-login-type="qr"]').click();
  }],
  ['manual', 'manual_download', 'manual_download'],
  ['batch', 'batch_download', 'batch_download'],
  ['monitor', 'auto_monitor', 'auto_monitor'],
  ['monitor-form', 'auto_monitor', 'auto_monitor', async (page) => {
    await page.getByTestId('add-monitor').click();
    await page.getByTestId('monitor-form').waitFor();
  }],
  ['monitor-edit', 'auto_monitor', 'auto_monitor', async (page) => {
    await page.locator('[data-rule-id]').first().hover();
    await page.getByTestId('rule-edit').first().click();
    await page.getByTestId('monitor-form').waitFor();
  }],
  ['downloads', 'download_list', 'downloads'],
  ['logs', 'logs', 'logs'],
  ['settings-downloads', 'settings', 'settings'],
  ['settings-network', 'settings', 'settings', async (page) => page.locator('[data-tab="network"]').click()],
  ['settings-proxy', 'settings', 'settings', async (page) => {
    await page.locator('[data-tab="network"]').click();
    await page.getByTestId('add-proxy').click();
    await page.getByTestId('proxy-editor').waitFor();
  }],
  ['settings-appearance', 'settings', 'settings', async (page) => page.locator('[data-tab="appearance"]').click()],
  ['settings-general', 'settings', 'settings', async (page) => {
    await page.locator('[data-tab="general"]').click();
    await until(async () => !(await page.getByTestId('app-version').innerText()).includes('—'), 5000, 'the version');
  }],
];

// Calls the page has open (the event stream stays open and is not counted).
let openCalls = 0;
function countCalls(page) {
  const isCall = (r) => /\/call\//.test(r.url());
  page.on('request', (r) => isCall(r) && (openCalls += 1));
  for (const ev of ['requestfinished', 'requestfailed']) page.on(ev, (r) => isCall(r) && (openCalls -= 1));
}

async function settle(page) {
  await page.mouse.move(VIEWPORT.width - 2, VIEWPORT.height - 2);
  await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
  // Connectivity and the first loads settle; a loading row or spinner would differ from run to run.
  await until(async () => (await page.getByTestId('status-connectivity').getAttribute('data-status')) !== 'checking', 10000, 'connectivity');
  let quietSince = Date.now();
  await until(() => {
    if (openCalls > 0) quietSince = Date.now();
    return Date.now() - quietSince >= 300;
  }, 10000, 'the calls to end');
  await page.waitForTimeout(200);
}

async function takeShots(outDir) {
  rmSync(WORK, { recursive: true, force: true });
  const home = path.join(WORK, 'home');
  const saveDir = path.join(home, 'saved'); // inside the home, as the folder rule wants
  mkdirSync(home, { recursive: true });
  mkdirSync(saveDir, { recursive: true });
  const worldPath = path.join(WORK, 'world.json');
  writeFileSync(worldPath, JSON.stringify(buildWorld()));
  const backend = await startBackend({ home, env: { FERRY_SIM_WORLD: worldPath, FERRY_MONITOR_INTERVAL: '1h' } });
  let browser;
  try {
    await prepareWorld(backend, saveDir);
    browser = await launchBrowser();
    const { page, context } = browser;
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'UTC' });
    await page.clock.install({ time: new Date(FIXED_NOW) });
    await page.setViewportSize(VIEWPORT);
    countCalls(page);
    if (opts.page) await servePage(page, backend.baseURL, path.resolve(opts.page));
    await page.route(/\/call\/[A-Za-z]+$/, async (route) => {
      const res = await route.fetch();
      const body = pinAnswer(await res.json());
      await route.fulfill({ response: res, body: JSON.stringify(body) });
    });
    await page.goto(backend.url);
    await page.getByTestId('sidebar').waitFor();
    mkdirSync(outDir, { recursive: true });
    const shots = SHOTS.filter(([name]) => !opts.only || name.includes(opts.only));
    for (const [lng, theme] of LOOKS) {
      for (const [name, key, screen, steps] of shots) {
        // Every shot from a fresh page: no state left behind by the shot before.
        await setLook(page, lng, theme);
        await page.goto(new URL('/', backend.baseURL).href);
        await reloadShell(page);
        await page.locator(`[data-nav="${key}"]`).click();
        await page.locator(`[data-screen="${screen}"]`).waitFor();
        if (steps) await steps(page);
        await settle(page);
        const file = path.join(outDir, `${name}-${lng}-${theme}.png`);
        await page.screenshot({ path: file, animations: 'disabled', caret: 'hide' });
      }
    }
    await setLook(page);
  } finally {
    await browser?.close();
    await backend.stop();
  }
}

// Counts differing pixels of two PNGs in the browser's canvas and draws them red over a faded copy.
async function comparePngs(page, a, b) {
  return page.evaluate(
    async ([x, y, tolerance]) => {
      const load = async (b64) => createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob());
      const [ia, ib] = await Promise.all([load(x), load(y)]);
      if (ia.width !== ib.width || ia.height !== ib.height) return { size: true, count: -1 };
      const canvas = new OffscreenCanvas(ia.width, ia.height);
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      ctx.drawImage(ia, 0, 0);
      const da = ctx.getImageData(0, 0, ia.width, ia.height);
      ctx.clearRect(0, 0, ia.width, ia.height);
      ctx.drawImage(ib, 0, 0);
      const db = ctx.getImageData(0, 0, ia.width, ia.height);
      let count = 0;
      let worst = 0;
      const out = new ImageData(ia.width, ia.height);
      for (let i = 0; i < da.data.length; i += 4) {
        let delta = 0;
        for (let c = 0; c < 4; c += 1) delta = Math.max(delta, Math.abs(da.data[i + c] - db.data[i + c]));
        worst = Math.max(worst, delta);
        const same = delta <= tolerance;
        if (same) {
          const g = 200 + (da.data[i] + da.data[i + 1] + da.data[i + 2]) / 15;
          out.data.set([g, g, g, 255], i);
        } else {
          count += 1;
          out.data.set([255, 0, 0, 255], i);
        }
      }
      if (count === 0) return { count, worst };
      ctx.putImageData(out, 0, 0);
      const blob = await canvas.convertToBlob({ type: 'image/png' });
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let bin = '';
      for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return { count, worst, diff: btoa(bin) };
    },
    [a.toString('base64'), b.toString('base64'), Number(opts.tolerance) || 0],
  );
}

async function compare(outDir, baseDir) {
  const names = readdirSync(baseDir).filter((f) => f.endsWith('.png') && !f.endsWith('.diff.png'));
  const browser = await launchBrowser();
  const differing = [];
  try {
    for (const name of names.sort()) {
      const mine = path.join(outDir, name);
      if (!existsSync(mine)) {
        if (!opts.only) differing.push(`${name}: not taken`);
        continue;
      }
      const res = await comparePngs(browser.page, readFileSync(path.join(baseDir, name)), readFileSync(mine));
      if (res.size) differing.push(`${name}: the size differs`);
      else if (res.count > 0) {
        differing.push(`${name}: ${res.count} pixels differ (by up to ${res.worst} of 255)`);
        writeFileSync(path.join(outDir, name.replace(/\.png$/, '.diff.png')), Buffer.from(res.diff, 'base64'));
      }
    }
  } finally {
    await browser.close();
  }
  console.log(`${names.length} shots compared, ${differing.length} differ`);
  for (const line of differing) console.log(`  ${line}`);
  return differing.length === 0;
}

await takeShots(opts.out);
console.log(`shots in ${opts.out}`);
if (opts.compare && !(await compare(opts.out, opts.compare))) process.exit(1);

// The page under load: headless Chromium (playwright-core) on `ferryline --listen`.
//
//   node bench/page/bench_page.mjs BUILD      (scripts/bench.sh runs it after the C++ benchmarks)
//
// Cases, each run FERRY_BENCH_ROUNDS times (3) and printed as min / median:
//   list20000, list100000  the Downloads screen over a list of that many items (one batch task, a
//                          quarter completed, 20 downloading, the rest waiting; rows written with
//                          sqlite3 into the running program's database): opening the screen, "Pause
//                          all", then "Cancel all";
//   list10000              the same over 10,000 items (run only when picked), the yardstick of the
//                          longest block at 100,000;
//   batch                  a 40,000-file batch through the stand-in engine with no page, with the
//                          Dashboard open, and with the Downloads screen open.
// Opening the screen also reports when its first rows showed (the first frame that holds a row),
// from the click; each list round then loads the page again straight onto the Downloads screen and
// reports the same from the start of that load, with its longest block.
// FERRY_BENCH_ONLY=list10000|list20000|list100000|batch runs one case. Per step it reports the longest
// main-thread block (longtask entries), the total blocked time (the sum of each long task's time
// past 50 ms), the peak JS heap (CDP Runtime.getHeapUsage, sampled every 250 ms), the calls the page
// made (/call/ requests) and, for the batch, its time against the run with no page. A step ends once
// its screen shows the outcome and the page then stays free of long tasks for 1.5 s (at most 5 s after
// the outcome shows: a screen that polls may never be quiet); a step that does
// not get there within FERRY_BENCH_STEP_MS (90000) is reported as such, with what was seen until then.
// FERRY_BIN, FERRY_ENGINE_BIN and CHROMIUM name the programs (default: BUILD/ferryline,
// BUILD/standin-engine/tdl, /usr/bin/chromium). Prints figures; asserts nothing.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const { chromium } = createRequire(path.join(repoRoot, 'frontend', 'package.json'))('playwright-core');

const build = path.resolve(process.argv[2] || path.join(repoRoot, 'build'));
const ferryBin = process.env.FERRY_BIN || path.join(build, 'ferryline');
const engineBin = process.env.FERRY_ENGINE_BIN || path.join(build, 'standin-engine', 'tdl');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const rounds = Number(process.env.FERRY_BENCH_ROUNDS || 3);
const stepMs = Number(process.env.FERRY_BENCH_STEP_MS || 90000);
const only = process.env.FERRY_BENCH_ONLY || '';

const CHAT = 1700000101;
const BATCH_FILES = 40000;
const QUIET_MS = 1500;
const SETTLE_MS = 5000; // at most this long after the outcome shows (a page that polls may never be quiet)
const GOALS = { block20000: 100, block100000: 300, heap100000MB: 300, batchRatio: 1.1 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// `p`, or `fallback` once `ms` have passed (a page busy for longer does not hold the run up).
const within = (p, ms, fallback) => Promise.race([p, sleep(ms).then(() => fallback)]);
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

// ---- the program ----

async function startApp(home, env = {}) {
  const token = randomBytes(16).toString('hex');
  const childEnv = { ...process.env, HOME: home, TMPDIR: home, FERRYLINE_TOKEN: token, ...env };
  for (const k of Object.keys(childEnv)) if (k.startsWith('XDG_')) delete childEnv[k];
  const proc = spawn(ferryBin, ['--listen', '127.0.0.1:0'], { env: childEnv, stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('ferryline did not start')), 60000);
    proc.stdout.on('data', (c) => {
      out += c.toString();
      const m = out.match(/^listening on (\S+)/m);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
      if (out.length > 1 << 16) out = out.slice(-4096);
    });
    proc.once('exit', (code) => reject(new Error(`ferryline ended (${code}) before listening`)));
  });
  proc.stdout.resume();
  const base = url.slice(0, url.indexOf('/#token=') + 1);
  return {
    url,
    db: path.join(home, '.ferry', 'ferry.db'),
    async call(name, ...args) {
      const res = await fetch(`${base}call/${name}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Ferry-Token': token },
        body: JSON.stringify(args),
      });
      return (await res.json()).result;
    },
    async stop() {
      if (proc.exitCode !== null) return;
      const ended = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 15000);
      await ended;
      clearTimeout(timer);
    },
  };
}

function sqlite(db, sql) {
  const r = spawnSync('sqlite3', ['-bail', db], { input: `.timeout 10000\n${sql}`, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
  return r.stdout.trim();
}

// A reader on the database that answers one query at a time (one sqlite3 process for the whole run).
function dbReader(db) {
  const proc = spawn('sqlite3', ['-readonly', db], { stdio: ['pipe', 'pipe', 'ignore'] });
  let buf = '';
  let waiting = null;
  proc.stdout.on('data', (c) => {
    buf += c.toString();
    const nl = buf.indexOf('\n');
    if (nl >= 0 && waiting) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      const w = waiting;
      waiting = null;
      w(line);
    }
  });
  proc.stdin.write('.timeout 10000\n');
  return {
    query(sql) {
      return new Promise((resolve) => {
        waiting = resolve;
        proc.stdin.write(`${sql}\n`);
      });
    },
    close() {
      proc.stdin.end();
    },
  };
}

const NOW = "strftime('%Y-%m-%d %H:%M:%f000+00:00', 'now')";

function seedList(db, count) {
  const done = Math.floor(count / 4);
  sqlite(
    db,
    `PRAGMA foreign_keys = ON;
BEGIN;
INSERT INTO accounts (namespace, name, status, is_current, created_at, updated_at)
  VALUES ('bench', 'Bench', 'active', 1, ${NOW}, ${NOW});
INSERT INTO download_tasks (task_id, account_id, type, source, status, progress, total_files, downloaded_files,
    download_path, skip_same, file_types, created_at, started_at)
  VALUES ('bench-list', (SELECT id FROM accounts WHERE namespace = 'bench'), 'batch', 'Bench', 'downloading',
    25, ${count}, ${done}, '/tmp/ferry-bench-page', 0, '', ${NOW}, ${NOW});
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
INSERT INTO download_items (task_id, source_task_id, account_id, dialog_id, message_id, expected_name, ext, size,
    text, progress, status, saved_path, url, created_at, completed_at)
  SELECT 'bench-list', '', (SELECT id FROM accounts WHERE namespace = 'bench'), ${CHAT}, i,
    '${CHAT}_' || i || '_photo_' || i || '.jpg', 'jpg', 4096 + i * 7, 'message ' || i,
    CASE WHEN i <= ${done} THEN 100 WHEN i > ${count - 20} THEN 40 ELSE 0 END,
    CASE WHEN i <= ${done} THEN 'completed' WHEN i > ${count - 20} THEN 'downloading' ELSE 'waiting' END,
    CASE WHEN i <= ${done} THEN '/tmp/ferry-bench-page/${CHAT}_' || i || '_photo_' || i || '.jpg' ELSE '' END,
    'https://t.me/c/${CHAT}/' || i, ${NOW}, CASE WHEN i <= ${done} THEN ${NOW} END
  FROM n;
COMMIT;`,
  );
}

// The stand-in engine's world of one chat with `count` small files, its signed-in session of
// namespace "bench", and the account row.
function seedWorld(home, db, count) {
  const world = {
    speed: 'unlimited',
    accounts: [{ key: 'alice', phone: '+1 555 0100', code: '12345', user_id: 7012345601 }],
    chats: [
      {
        id: CHAT,
        title: 'Bench',
        type: 'group',
        generate: { count, first_id: 1, size: 256, name: 'f_{id}.bin', text: 'm {id}' },
      },
    ],
  };
  const worldPath = path.join(home, 'world.json');
  writeFileSync(worldPath, JSON.stringify(world));
  const env = { ...process.env, HOME: home, FERRY_SIM_WORLD: worldPath };
  for (const args of [
    ['login', '-n', 'bench', '-T', 'code', '--phone', '+1 555 0100'],
    ['login', '-n', 'bench', '-T', 'code', '--code', '12345'],
  ])
    spawnSync(engineBin, args, { env, stdio: 'ignore' });
  sqlite(db, "INSERT INTO accounts (namespace, name, status, is_current) VALUES ('bench', 'b', 'active', 1);");
  return { worldPath, account: Number(sqlite(db, "SELECT id FROM accounts WHERE namespace = 'bench';")) };
}

// ---- the browser ----

// Long tasks of the page, kept from its first script on.
const OBSERVE = () => {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });
  localStorage.setItem('i18nextLng', 'en');
  // The first frame that shows a row of the Downloads table (page time), watched from the page's start
  // and again after each reset to 0.
  window.__firstRowAt = 0;
  const look = () => {
    if (!window.__firstRowAt && document.querySelector('tr[data-item-id]')) window.__firstRowAt = performance.now();
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
};

async function openBrowser(app) {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'ferry-bench-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.addInitScript(OBSERVE);
  const cdp = await context.newCDPSession(page);
  let calls = 0;
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/call/')) calls++;
  });
  await page.goto(app.url);
  await page.getByTestId('sidebar').waitFor({ timeout: 60000 });
  return {
    page,
    calls: () => calls,
    heap: async () => (await cdp.send('Runtime.getHeapUsage')).usedSize,
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

async function openScreen(page, nav, screen) {
  await page.locator(`[data-nav="${nav}"]`).click();
  await page.locator(`[data-screen="${screen}"]`).waitFor({ timeout: stepMs });
}

// One measured step: runs `act`, then waits for `until()` (a promise from outside the page) when
// given, then until the page expression `done` holds and the page has had no long task for QUIET_MS
// (or SETTLE_MS have passed since `done` first held). Its first rows are watched from its start
// (`rowsFrom` 'step') or from the page's ('page').
async function step(b, { act, done = 'true', until, rowsFrom = 'step' }) {
  const { page } = b;
  const t0 = await page.evaluate(() => performance.now());
  const calls0 = b.calls();
  let peak = 0;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      peak = Math.max(peak, await within(b.heap().catch(() => 0), 5000, 0));
      await sleep(250);
    }
  })();
  const started = Date.now();
  const deadline = started + stepMs;
  let finished = true;
  let extra = null;
  if (rowsFrom === 'step')
    await page.evaluate(() => {
      window.__firstRowAt = 0;
    });
  await act();
  if (until) {
    extra = await within(until(), stepMs, null);
    if (extra === null) finished = false;
  }
  // 0: not yet; 1: done; 2: done and quiet.
  const check = `(() => { if (!(${done})) return 0; const lt = window.__longTasks;
                          const last = lt.length ? lt[lt.length - 1][0] + lt[lt.length - 1][1] : 0;
                          return performance.now() - last >= ${QUIET_MS} ? 2 : 1; })()`;
  let doneAt = 0;
  while (finished) {
    const left = deadline - Date.now();
    if (left <= 0) {
      finished = false;
      break;
    }
    const state = await within(page.evaluate(check).catch(() => 0), left, 0);
    if (state > 0 && !doneAt) doneAt = Date.now();
    if (state === 2 || (doneAt && Date.now() - doneAt >= SETTLE_MS)) break;
    await sleep(200);
  }
  sampling = false;
  await within(sampler, 10000);
  const tasks = await within(
    page.evaluate((from) => window.__longTasks.filter(([s]) => s >= from), t0).catch(() => null),
    30000,
    null,
  );
  const rowAt = await within(page.evaluate(() => window.__firstRowAt).catch(() => 0), 30000, 0);
  return {
    finished,
    answered: tasks !== null,
    ms: Date.now() - started,
    rowsMs: rowAt > 0 ? rowAt - t0 : -1,
    longest: (tasks ?? []).reduce((m, [, d]) => Math.max(m, d), 0),
    blocked: (tasks ?? []).reduce((sum, [, d]) => sum + Math.max(0, d - 50), 0),
    heapMB: peak / (1 << 20),
    calls: b.calls() - calls0,
    extra,
  };
}

// ---- figures ----

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0] ?? 0, median: s[Math.floor(s.length / 2)] ?? 0 };
};
const fmt = (xs, digits = 0) => {
  const { min, median } = stats(xs);
  return `${min.toFixed(digits)} / ${median.toFixed(digits)}`;
};

function report(label, results, goals = {}) {
  if (!results.length) {
    console.log(`  ${label}: not reached`);
    return;
  }
  const unfinished = results.filter((r) => !r.finished).length;
  const line = [
    `  ${label}:`,
    `longest block ${fmt(results.map((r) => r.longest))} ms${goals.block ? ` (goal <= ${goals.block} ms)` : ''};`,
    `blocked ${fmt(results.map((r) => r.blocked))} ms;`,
    `heap ${fmt(results.map((r) => r.heapMB))} MB${goals.heap ? ` (goal <= ${goals.heap} MB)` : ''};`,
    `calls ${fmt(results.map((r) => r.calls))};`,
  ];
  const rows = results.map((r) => r.rowsMs ?? -1).filter((x) => x >= 0);
  if (goals.rows && rows.length) line.push(`first rows after ${fmt(rows)} ms;`);
  line.push(`took ${fmt(results.map((r) => r.ms))} ms`);
  if (unfinished) line.push(`[${unfinished} of ${results.length} not done within ${stepMs} ms]`);
  const mute = results.filter((r) => r.answered === false).length;
  if (mute) line.push(`[${mute} of ${results.length}: the page was still blocked 30 s later, its long tasks unread]`);
  console.log(line.join(' '));
}

function freshHome(tag) {
  return mkdtempSync(path.join(os.tmpdir(), `ferry-bench-page-${tag}-`));
}

// Page expressions: the stats line ("N downloading · M total") shows M; a control is (not) shown.
const totalShown = (n) =>
  `Number((document.querySelector('[data-testid="downloads-stats"]')?.textContent ?? '').replace(/[,\\s]/g, '').match(/(\\d+)total/)?.[1]) === ${n}`;
const shown = (id) => `!!document.querySelector('[data-testid="${id}"]')`;

async function listCase(count) {
  const steps = { open: [], pause: [], cancel: [], load: [] };
  for (let round = 0; round < rounds; round++) {
    const home = freshHome(`list${count}`);
    const app = await startApp(home);
    let b;
    try {
      seedList(app.db, count);
      b = await openBrowser(app);
      // Each step starts from the outcome of the one before; a round whose step did not get there
      // ends with it.
      const open = await step(b, {
        act: () => openScreen(b.page, 'download_list', 'downloads'),
        done: `${totalShown(count)} && ${shown('pause-all')}`,
      });
      steps.open.push(open);
      if (!open.finished) continue;
      const pause = await step(b, {
        act: () => b.page.getByTestId('pause-all').click(),
        done: `${shown('resume-all')} && ${shown('cancel-all')}`,
      });
      steps.pause.push(pause);
      if (!pause.finished) continue;
      steps.cancel.push(
        await step(b, { act: () => b.page.getByTestId('cancel-all').click(), done: `!${shown('cancel-all')}` }),
      );
      steps.load.push(await loadOnScreen(b, app, count));
    } finally {
      await b?.close();
      await app.stop();
      rmSync(home, { recursive: true, force: true });
    }
  }
  const goals = { block: GOALS[`block${count}`], heap: count === 100000 ? GOALS.heap100000MB : undefined };
  console.log(`Downloads screen over ${count} items, min / median of ${rounds}:`);
  report('open the screen', steps.open, { ...goals, rows: true });
  report('"Pause all"', steps.pause, goals);
  report('"Cancel all"', steps.cancel, goals);
  report('the page loaded onto the screen', steps.load, { ...goals, rows: true });
}

// The page loaded again straight onto the Downloads screen: its first rows and its longest block
// from the start of the load, until the list is whole and the page quiet (as a step).
async function loadOnScreen(b, app, count) {
  const { page } = b;
  const u = new URL(app.url);
  await page.goto('about:blank');
  const calls0 = b.calls();
  const started = Date.now();
  await page.goto(`${u.origin}/downloads${u.hash}`);
  const r = await step(b, {
    act: async () => {},
    done: `${totalShown(count)} && document.querySelector('tr[data-item-id]')`,
    rowsFrom: 'page',
  });
  const load = await within(
    page.evaluate(() => ({ rowAt: window.__firstRowAt, tasks: window.__longTasks })).catch(() => null),
    30000,
    null,
  );
  const tasks = load?.tasks ?? [];
  return {
    ...r,
    ms: Date.now() - started,
    rowsMs: load?.rowAt > 0 ? load.rowAt : -1,
    longest: tasks.reduce((m, [, d]) => Math.max(m, d), 0),
    blocked: tasks.reduce((sum, [, d]) => sum + Math.max(0, d - 50), 0),
    calls: b.calls() - calls0,
  };
}

const WORKING = new Set(['downloading', 'checking_comments', 'pending', 'preparing', 'waiting']);

// One 40,000-file batch; `screen` is null (no page), 'dashboard' or 'downloads'.
async function batchRun(screen) {
  const home = freshHome(`batch-${screen ?? 'none'}`);
  const app = await startApp(home);
  let b;
  let reader;
  try {
    const { worldPath, account } = seedWorld(home, app.db, BATCH_FILES);
    await app.stop();
    Object.assign(app, await startApp(home, { FERRY_SIM_WORLD: worldPath }));
    reader = dbReader(app.db);
    if (screen) {
      b = await openBrowser(app);
      if (screen === 'downloads') await openScreen(b.page, 'download_list', 'downloads');
      await b.page.waitForTimeout(1000);
    }
    let t0 = 0;
    const run = async () => {
      t0 = Date.now();
      const r = await app.call('StartBatchDownload', { accountId: account, chatId: String(CHAT) });
      const taskId = r?.taskId ?? '';
      if (!taskId) return { ms: 0, status: 'not started' };
      for (;;) {
        const id = taskId.replace(/'/g, "''");
        const status = await reader.query(`SELECT COALESCE((SELECT status FROM download_tasks WHERE task_id = '${id}'), '');`);
        if (!WORKING.has(status)) return { ms: Date.now() - t0, status };
        await sleep(20);
      }
    };
    if (!b) {
      const r = await run();
      return { finished: true, ms: r.ms, longest: 0, blocked: 0, heapMB: 0, calls: 0, extra: r };
    }
    let running;
    const r = await step(b, {
      act: async () => {
        running = run();
      },
      until: () => running,
    });
    r.batchMs = r.extra?.ms ?? 0;
    return r;
  } finally {
    reader?.close();
    await b?.close();
    await app.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

async function batchCase() {
  const none = [];
  const dash = [];
  const list = [];
  for (let round = 0; round < rounds; round++) {
    none.push(await batchRun(null));
    dash.push(await batchRun('dashboard'));
    list.push(await batchRun('downloads'));
  }
  const ratio = (rs) => rs.map((r, i) => r.batchMs / none[i].ms);
  console.log(`${BATCH_FILES}-file batch through ferryline --listen, min / median of ${rounds}:`);
  console.log(`  no page: batch ${fmt(none.map((r) => r.ms))} ms (ended ${none.map((r) => r.extra.status).join(', ')})`);
  for (const [label, rs] of [
    ['Dashboard open', dash],
    ['Downloads screen open', list],
  ]) {
    console.log(
      `  ${label}: batch ${fmt(rs.map((r) => r.batchMs))} ms, ratio to no page ${fmt(ratio(rs), 2)}x (goal <= ${GOALS.batchRatio}x)`,
    );
    report(`  ${label}, page`, rs, { block: GOALS.block20000 });
  }
}

async function main() {
  for (const [what, p] of [
    ['ferryline', ferryBin],
    ['stand-in engine', engineBin],
    ['Chromium', chromiumPath],
  ])
    if (!existsSync(p)) {
      console.log(`bench_page: no ${what} at ${p}`);
      return;
    }
  console.log(`load average before: ${load()} (${os.cpus().length} cores)`);
  if (only === 'list10000') await listCase(10000);
  if (!only || only === 'list20000') await listCase(20000);
  if (!only || only === 'list100000') await listCase(100000);
  if (!only || only === 'batch') await batchCase();
  console.log(`load average after: ${load()}`);
}

await main();

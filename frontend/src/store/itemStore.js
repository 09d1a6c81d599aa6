// The page's one item list, shared by every screen that needs all items (status bar, Dashboard,
// Downloads): one load however many screens follow it, coalesced (one in flight, one waiting, at
// most one start per `minGapMs` while events stream; the last state is always loaded after a burst).
// Item events are queued and applied together once per frame; listeners hear of a change at most
// once per frame, and an answer that changes nothing tells them nothing.
//
// A list is taken a slice at a time as it arrives (`callRows`), so that a list of 100,000 rows never
// holds the page for long; the rows shown change once, when the whole list is in. Only the page's
// first list, which has nothing shown before it, shows its first rows as soon as they come (the
// counts and figures wait for the whole list).
//
// The list follows what changed, never the whole list again while downloads run: item events change
// their rows; a task that the page has not heard of, or whose status changes (its rows may change
// together then: a pause, an end, items moved into a recovery task), and an item event for a row the
// list does not hold, load the rows of that one task (coalesced like the list). The whole list loads
// when a screen that shows it opens, when the user acts on all downloads, and on a task event that
// names no task (a global control).
import { createRefresher } from '../lib/refresher.js';
import { handOnResult } from '../lib/rowStream.js';
import { createItemList } from '../components/downloads/itemList.js';
import { succeeded } from '../lib/answer.js';

// Runs `cb` at the next frame, or after `fallbackMs` when no frame comes (a hidden page draws none).
export function nextFrame(cb, fallbackMs = 250) {
  let done = false;
  let timer = null;
  const run = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    cb();
  };
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run);
  timer = setTimeout(run, fallbackMs);
}

const KEPT_TASKS = 200;
// The most rows one list answer holds (the backend's own limit): a task answered this many rows may
// hold more, which the list does not follow.
const LIST_CAP = 100000;
// The progress poll (pollProgress): every POLL_MS while item events are silent, less often while its
// answers change nothing.
export const POLL_MS = 500;
const MAX_POLL_MS = 8000;

// A callRows (see bridge.js) made of a plain call: the answer's rows handed on in slices.
export const rowsOf = (call) => async (name, member, onRows, ...args) => handOnResult(await call(name, ...args), member, onRows);

export function createItemStore({
  call,
  callRows = rowsOf(call),
  on,
  minGapMs = 1000,
  frame = nextFrame,
  list = createItemList(),
  now = () => Date.now(),
}) {
  let version = 0;
  let loadError = false;
  let loaded = false;
  let activeFlag = false;
  let activeWanted = 0;
  let queue = [];
  let scheduled = false;
  let refresher = null;
  let offs = [];
  let suppressed = false;
  let suppressedTimer = null;
  let missedTask = false;
  let loadAsked = null; // the tick of the list load under way
  let first = null; // the builder of the first list while its first rows are not in
  let preview = null; // that builder once they are: its rows are the ones shown until it ends
  let taskLoader = null;
  const pendingTasks = new Set(); // task ids whose rows are to load
  let loadingTask = null; // the task whose rows load now
  const cappedTasks = new Set(); // tasks whose answer held LIST_CAP rows
  let lastItemEvent = -Infinity; // now() of the last item event
  let pollGap = POLL_MS;
  const misses = new Map(); // row id -> progress answers in a row that did not hold it while it showed downloading
  const listeners = new Set();
  const taskStatus = new Map(); // task id -> last status its events gave

  function changed() {
    version++;
    for (const cb of [...listeners]) cb();
  }

  // Applies the queued item events; true when a row changed.
  function drain() {
    const q = queue;
    queue = [];
    let any = false;
    let unmatched = false;
    for (const [ev, n] of q) {
      const r = list.applyEvent(ev, n);
      if (r === 'changed') any = true;
      else if (r === 'unmatched') {
        if (ev?.taskId === undefined) unmatched = true;
        // The load under way of its task holds the row, or tells that it waits for the next.
        else if (!cappedTasks.has(String(ev.taskId)) && String(ev.taskId) !== loadingTask) loadTask(ev.taskId);
      }
    }
    if (unmatched) reload();
    return any;
  }

  function loadTask(taskId) {
    pendingTasks.add(String(taskId));
    taskLoader?.();
  }

  function flush() {
    scheduled = false;
    if (drain()) changed();
  }

  // Calls `name` (with `args`) for a list of rows taken by `begin(asked)`'s builder; answers {ok, res,
  // error, any, build}: `error` for a rejected call, `any` when a row shown changed.
  async function takeRows(name, begin, onAdded = () => {}, args = []) {
    const asked = list.tick();
    const build = begin(asked);
    let res = null;
    let error = null;
    try {
      res = await callRows(
        name,
        'items',
        (rows) => {
          build.add(rows);
          onAdded(build);
        },
        ...args,
      );
    } catch (e) {
      error = e;
    }
    // Events that came before the answer are applied first: the answer keeps what they set.
    const any = drain();
    const ok = !error && succeeded(res) && typeof res.items === 'number';
    return { ok, res, error, any, build };
  }

  // The first list's first rows are shown once they are in.
  function firstRows(build) {
    if (build !== first || build.rows().length === 0) return;
    first = null;
    preview = build;
    changed();
  }

  async function load() {
    const taken = await takeRows(
      'GetDownloadItems',
      (asked) => {
        loadAsked = asked;
        // The whole list answers for every task asked for until now.
        pendingTasks.clear();
        cappedTasks.clear();
        const build = list.beginList(asked);
        if (!loaded && !preview) first = build;
        return build;
      },
      firstRows,
    );
    loadAsked = null;
    first = null;
    if (preview) {
      preview = null;
      taken.any = true;
    }
    const { ok } = taken;
    if (taken.error) console.error('GetDownloadItems failed', taken.error);
    let { any } = taken;
    if (ok && taken.build.finish()) any = true;
    if (loadError !== !ok || !loaded) any = true;
    loadError = !ok;
    loaded = true;
    if (await readActiveFlag()) any = true;
    if (any) changed();
  }

  // While a screen wants it, the backend's active flag after a load; true when it changed.
  async function readActiveFlag() {
    if (activeWanted <= 0) return false;
    try {
      const a = await call('HasActiveDownloads');
      if (a?.success && activeFlag !== !!a.active) {
        activeFlag = !!a.active;
        return true;
      }
    } catch (e) {
      console.error('HasActiveDownloads failed', e);
    }
    return false;
  }

  // The rows of the tasks asked for, one task at a time.
  async function loadTasks() {
    const ids = [...pendingTasks];
    pendingTasks.clear();
    let any = false;
    for (const id of ids) {
      loadingTask = id;
      const taken = await takeRows('GetDownloadItems', (asked) => list.beginTask(id, asked), undefined, [{ taskId: id }]);
      loadingTask = null;
      if (taken.error) console.error('GetDownloadItems failed', taken.error);
      if (taken.any) any = true;
      if (!taken.ok) continue;
      if (taken.build.finish()) any = true;
      if (taken.res.items >= LIST_CAP) cappedTasks.add(id);
      else cappedTasks.delete(id);
      // Events for rows made after the question: their rows load next.
      if (list.waitsFor(id) && !cappedTasks.has(id)) pendingTasks.add(id);
    }
    if (pendingTasks.size) taskLoader?.();
    if (await readActiveFlag()) any = true;
    if (any) changed();
  }

  function reload(options) {
    refresher?.(options);
  }

  function onItem(ev) {
    lastItemEvent = now();
    queue.push([ev, list.tick()]);
    if (scheduled) return;
    scheduled = true;
    frame(flush);
  }

  function onTask(ev) {
    list.tick();
    const named = ev && ev.taskId !== undefined;
    let same = false;
    if (named && typeof ev.status === 'string') {
      const id = String(ev.taskId);
      same = taskStatus.get(id) === ev.status;
      taskStatus.delete(id);
      taskStatus.set(id, ev.status);
      if (taskStatus.size > KEPT_TASKS) taskStatus.delete(taskStatus.keys().next().value);
    }
    // The same status again (a file of the task has ended): its rows' changes come as their own events.
    if (same) return;
    if (suppressed) missedTask = true;
    else if (named) loadTask(ev.taskId);
    else reload();
  }

  // Reads the rows in progress (GetDownloadItemsProgress) into the list; a row shown as downloading
  // that two answers in a row do not hold has ended without the page hearing of it: its task loads.
  // Answers {error, changed}.
  async function loadProgress() {
    const { ok, error, any, build } = await takeRows('GetDownloadItemsProgress', list.beginProgress);
    const { changed: c, missing } = ok ? build.finish() : { changed: false, missing: [] };
    const seen = new Map();
    for (const id of missing) {
      const n = (misses.get(id) ?? 0) + 1;
      const row = list.byId(id);
      if (n >= 2 && row) loadTask(row.taskId);
      else seen.set(id, n);
    }
    misses.clear();
    for (const [id, n] of seen) misses.set(id, n);
    if (any || c) changed();
    return { error, changed: any || c };
  }

  function start() {
    refresher = createRefresher(load, { minGapMs });
    taskLoader = createRefresher(loadTasks, { minGapMs });
    offs = [on('download:item:update', onItem), on('download:task:update', onTask)];
    reload({ immediate: true });
  }

  function stop() {
    offs.forEach((off) => off());
    offs = [];
    refresher?.cancel();
    refresher = null;
    taskLoader?.cancel();
    taskLoader = null;
    pendingTasks.clear();
  }

  const store = {
    subscribe(cb) {
      listeners.add(cb);
      if (listeners.size === 1) start();
      return () => {
        listeners.delete(cb);
        if (listeners.size === 0) stop();
      };
    },
    version: () => version,
    rows: () => (preview ? preview.rows() : list.rows()),
    counts: () => list.counts(),
    figures: () => list.figures(),
    loaded: () => loaded,
    loadError: () => loadError,
    active: () => activeFlag,
    // The list is loaded again (at once for `immediate`, e.g. after the user's own action).
    reload,
    // A screen that shows the list opens: the list is loaded at once, unless the load under way was
    // asked for after everything the page has heard of (it answers what a new one would).
    reloadForScreen() {
      if (loadAsked !== null && loadAsked === list.seq()) return;
      reload({ immediate: true });
    },
    // While the returned release has not been called, every load also asks HasActiveDownloads.
    wantActiveFlag() {
      activeWanted++;
      return () => {
        activeWanted--;
      };
    },
    // Task events load nothing from holdTaskReloads() until `ms` after releaseTaskReloads(ms); one
    // load follows then when any came.
    holdTaskReloads() {
      clearTimeout(suppressedTimer);
      suppressed = true;
    },
    releaseTaskReloads(ms = 0) {
      clearTimeout(suppressedTimer);
      const end = () => {
        suppressed = false;
        if (missedTask) reload();
        missedTask = false;
      };
      if (ms > 0) suppressedTimer = setTimeout(end, ms);
      else end();
    },
    // The last status the events gave a task, or undefined.
    taskStatus: (taskId) => taskStatus.get(String(taskId)),
    loadProgress,
    // One pass of the progress poll of a screen that shows rows downloading: nothing is asked while
    // item events come (they carry the same changes), and each answer that changes nothing doubles the
    // time to the next pass (up to MAX_POLL_MS). Answers {error, changed, delay}: the time to the next pass.
    async pollProgress() {
      if (now() - lastItemEvent < POLL_MS) {
        pollGap = POLL_MS;
        return { error: null, changed: false, delay: POLL_MS };
      }
      const r = await loadProgress();
      pollGap = r.changed ? POLL_MS : Math.min(pollGap * 2, MAX_POLL_MS);
      return { ...r, delay: pollGap };
    },
    remove(id) {
      if (list.remove(id)) changed();
    },
  };
  return store;
}

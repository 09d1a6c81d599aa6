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
// The list loads again when an item event names a row it does not hold, on every task event (a
// change of many rows at once comes as one task event), and when a screen asks.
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

// A callRows (see bridge.js) made of a plain call: the answer's rows handed on in slices.
export const rowsOf = (call) => async (name, member, onRows, ...args) => handOnResult(await call(name, ...args), member, onRows);

export function createItemStore({ call, callRows = rowsOf(call), on, minGapMs = 1000, frame = nextFrame, list = createItemList() }) {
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
      else if (r === 'unmatched') unmatched = true;
    }
    if (unmatched) reload();
    return any;
  }

  function flush() {
    scheduled = false;
    if (drain()) changed();
  }

  // Calls `name` for a list of rows taken by `begin(asked)`'s builder; answers {ok, res, error, any,
  // build}: `error` for a rejected call, `any` when a row shown changed.
  async function takeRows(name, begin, onAdded = () => {}) {
    const asked = list.tick();
    const build = begin(asked);
    let res = null;
    let error = null;
    try {
      res = await callRows(name, 'items', (rows) => {
        build.add(rows);
        onAdded(build);
      });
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
    if (activeWanted > 0) {
      try {
        const a = await call('HasActiveDownloads');
        if (a?.success && activeFlag !== !!a.active) {
          activeFlag = !!a.active;
          any = true;
        }
      } catch (e) {
        console.error('HasActiveDownloads failed', e);
      }
    }
    if (any) changed();
  }

  function reload(options) {
    refresher?.(options);
  }

  function onItem(ev) {
    queue.push([ev, list.tick()]);
    if (scheduled) return;
    scheduled = true;
    frame(flush);
  }

  function onTask(ev) {
    list.tick();
    if (ev && ev.taskId !== undefined && typeof ev.status === 'string') {
      const id = String(ev.taskId);
      taskStatus.delete(id);
      taskStatus.set(id, ev.status);
      if (taskStatus.size > KEPT_TASKS) taskStatus.delete(taskStatus.keys().next().value);
    }
    if (suppressed) missedTask = true;
    else reload();
  }

  function start() {
    refresher = createRefresher(load, { minGapMs });
    offs = [on('download:item:update', onItem), on('download:task:update', onTask)];
    reload({ immediate: true });
  }

  function stop() {
    offs.forEach((off) => off());
    offs = [];
    refresher?.cancel();
    refresher = null;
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
    // Reads the rows in progress (GetDownloadItemsProgress) into the list. Answers {error, empty,
    // missing}: `error` for a rejected call, `empty` for a successful answer without rows, `missing`
    // when a row shown as downloading is not in it.
    async loadProgress() {
      const { ok, res, error, any, build } = await takeRows('GetDownloadItemsProgress', list.beginProgress);
      const { changed: c, missing } = ok ? build.finish() : { changed: false, missing: false };
      if (any || c) changed();
      return { error, empty: ok && res.items === 0, missing };
    },
    remove(id) {
      if (list.remove(id)) changed();
    },
  };
  return store;
}

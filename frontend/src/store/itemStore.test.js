// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createItemStore } from './itemStore.js';

// A backend whose GetDownloadItems answers wait until the test releases them, an event source, and
// frames that come when the test says.
function harness(items = []) {
  const handlers = new Map();
  const loads = [];
  let state = items;
  const call = (name) => {
    if (name === 'HasActiveDownloads') return Promise.resolve({ success: true, active: true });
    const snapshot = state.map((r) => ({ ...r }));
    return new Promise((resolve) => loads.push(() => resolve({ success: true, items: snapshot })));
  };
  const on = (name, cb) => {
    handlers.set(name, cb);
    return () => handlers.delete(name);
  };
  let frames = [];
  const store = createItemStore({ call, on, minGapMs: 1000, frame: (cb) => frames.push(cb) });
  let notes = 0;
  const off = store.subscribe(() => notes++);
  return {
    store,
    loads,
    off,
    notes: () => notes,
    setBackend: (next) => (state = next),
    emit: (name, payload) => handlers.get(name)?.(payload),
    frame: () => {
      const f = frames;
      frames = [];
      f.forEach((cb) => cb());
    },
    answer: async (i = loads.length - 1) => {
      loads[i]();
      await vi.advanceTimersByTimeAsync(0);
    },
  };
}

const rows = (n, status = 'waiting') => Array.from({ length: n }, (_, i) => ({ id: n - i, taskId: 'b', messageId: n - i, status, progress: 0 }));
const shown = (store) => store.rows().map((r) => r.status).join(',');

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('item store', () => {
  it('applies a burst of events in one frame with one notification, and an unchanged answer tells nothing', async () => {
    const h = harness(rows(3));
    await h.answer();
    const after = h.notes();
    for (let i = 1; i <= 3; i++) h.emit('download:item:update', { taskId: 'b', messageId: i, status: 'downloading', progress: 10 * i });
    expect(shown(h.store)).toBe('waiting,waiting,waiting'); // nothing until the frame
    h.frame();
    expect(shown(h.store)).toBe('downloading,downloading,downloading');
    expect(h.notes()).toBe(after + 1);
    expect(h.loads.length).toBe(1);
    h.setBackend(h.store.rows());
    h.emit('download:task:update', { taskId: 'b', status: 'downloading' });
    await vi.advanceTimersByTimeAsync(1000);
    await h.answer();
    expect(h.loads.length).toBe(2);
    expect(h.notes()).toBe(after + 1);
    expect(h.store.taskStatus('b')).toBe('downloading');
  });

  // The figures never go back: a slow answer read before the batch's last events arrives after them.
  it('a slow list answer never shows an older state after the events that followed its question', async () => {
    const h = harness(rows(4, 'waiting'));
    await h.answer();
    h.emit('download:task:update', { taskId: 'b', status: 'downloading' });
    await vi.advanceTimersByTimeAsync(1000); // the load for the task event is asked for now ...
    expect(h.loads.length).toBe(2);
    const seen = [];
    for (let i = 1; i <= 4; i++) {
      h.emit('download:item:update', { taskId: 'b', messageId: i, status: 'completed', progress: 100 });
      h.frame();
      seen.push(h.store.figures().active);
    }
    h.emit('download:task:update', { taskId: 'b', status: 'completed' });
    await h.answer(1); // ... and answered with every row still waiting
    seen.push(h.store.figures().active);
    expect(shown(h.store)).toBe('completed,completed,completed,completed');
    // The trailing load reads the final state.
    h.setBackend(rows(4, 'completed'));
    await vi.advanceTimersByTimeAsync(1000);
    await h.answer();
    seen.push(h.store.figures().active);
    expect(seen).toEqual([3, 2, 1, 0, 0, 0]);
    expect(h.loads.length).toBe(3);
  });

  it('ten single downloads again over a large list cost no whole-list load of their own', async () => {
    const h = harness(rows(20000, 'failed'));
    await h.answer();
    for (let n = 1; n <= 10; n++) {
      for (const ev of [{ status: 'downloading', progress: 0 }, { status: 'downloading', progress: 50, size: 9 }, { status: 'completed', progress: 100, savedPath: `/f${n}` }]) {
        h.emit('download:item:update', { taskId: 'b', messageId: n * 100, ...ev });
        h.frame();
      }
      await vi.advanceTimersByTimeAsync(2000);
    }
    expect(h.loads.length).toBe(1);
    expect(h.store.counts().get('completed')).toBe(10);
  });

  it('task events held during a global control load once after it, and an event for an unknown row loads', async () => {
    const h = harness(rows(2));
    await h.answer();
    h.store.holdTaskReloads();
    h.emit('download:task:update', { status: 'paused' });
    h.store.releaseTaskReloads(1000);
    h.emit('download:task:update', { taskId: 'b', status: 'paused' });
    await vi.advanceTimersByTimeAsync(999);
    expect(h.loads.length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.loads.length).toBe(2);
    await h.answer();
    h.emit('download:item:update', { taskId: 'new', messageId: 1, status: 'downloading' });
    h.frame();
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.loads.length).toBe(3);
  });
});

// A backend whose lists come a slice at a time, each slice when the test sends it.
function slicedHarness() {
  const handlers = new Map();
  const lists = [];
  const callRows = (name, member, onRows) =>
    new Promise((resolve) => {
      let n = 0;
      lists.push({
        slice: (slice) => {
          n += slice.length;
          onRows(slice);
        },
        end: () => resolve({ success: true, [member]: n }),
      });
    });
  const call = (name) => Promise.resolve(name === 'HasActiveDownloads' ? { success: true, active: false } : { success: true, items: [] });
  const on = (name, cb) => {
    handlers.set(name, cb);
    return () => handlers.delete(name);
  };
  const store = createItemStore({ call, callRows, on, minGapMs: 0, frame: (cb) => cb() });
  let notes = 0;
  store.subscribe(() => notes++);
  return { store, lists, notes: () => notes, emit: (name, payload) => handlers.get(name)?.(payload) };
}

describe('item store, the first list', () => {
  it('shows its first rows as they come, its counts once whole; a later list changes the rows once whole', async () => {
    const h = slicedHarness();
    const all = rows(5);
    h.lists[0].slice(all.slice(0, 2));
    expect(h.store.rows().map((r) => r.id)).toEqual([5, 4]);
    expect(h.store.loaded()).toBe(false);
    expect(h.store.counts().size).toBe(0);
    expect(h.notes()).toBe(1);
    h.lists[0].slice(all.slice(2));
    expect(h.notes()).toBe(1); // told once, at the first rows
    h.lists[0].end();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.store.loaded()).toBe(true);
    expect(h.store.rows().map((r) => r.id)).toEqual([5, 4, 3, 2, 1]);
    expect(h.store.counts().get('waiting')).toBe(5);

    h.store.reload({ immediate: true });
    await vi.advanceTimersByTimeAsync(0);
    h.lists[1].slice(rows(7).slice(0, 2));
    expect(h.store.rows()).toHaveLength(5);
    h.lists[1].slice(rows(7).slice(2));
    h.lists[1].end();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.store.rows()).toHaveLength(7);
  });

  it('a screen opening joins the load under way unless the page heard of a change since it was asked', async () => {
    const h = slicedHarness();
    h.store.reloadForScreen();
    await vi.advanceTimersByTimeAsync(0);
    h.lists[0].slice(rows(2));
    h.lists[0].end();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.lists).toHaveLength(1);

    h.store.reload({ immediate: true });
    await vi.advanceTimersByTimeAsync(0);
    h.store.reloadForScreen();
    expect(h.lists).toHaveLength(2);
    // An event for a row the list holds: the load under way may have been answered before it.
    h.emit('download:item:update', { taskId: 'b', messageId: 1, status: 'downloading' });
    h.store.reloadForScreen();
    h.lists[1].end();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.lists).toHaveLength(3);
    h.lists[2].end();
    await vi.advanceTimersByTimeAsync(0);
    // With no load under way a screen opening loads.
    h.store.reloadForScreen();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.lists).toHaveLength(4);
  });
});

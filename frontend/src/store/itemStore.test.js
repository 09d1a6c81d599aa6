// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createItemStore } from './itemStore.js';

// A backend whose GetDownloadItems answers wait until the test releases them, an event source, and
// frames that come when the test says.
// `asked` holds what each load asked for: 'all', a task id, or 'progress'.
function harness(items = [], { now } = {}) {
  const handlers = new Map();
  const loads = [];
  const asked = [];
  let state = items;
  let active = true;
  const call = (name, arg) => {
    if (name === 'HasActiveDownloads') return Promise.resolve({ success: true, active });
    const task = arg?.taskId;
    const open = (r) => ['waiting', 'downloading', 'paused'].includes(r.status);
    const picked = name === 'GetDownloadItemsProgress' ? state.filter(open) : task === undefined ? state : state.filter((r) => r.taskId === task);
    const snapshot = picked.map((r) => ({ ...r }));
    asked.push(name === 'GetDownloadItemsProgress' ? 'progress' : (task ?? 'all'));
    return new Promise((resolve) => loads.push(() => resolve({ success: true, items: snapshot })));
  };
  const on = (name, cb) => {
    handlers.set(name, cb);
    return () => handlers.delete(name);
  };
  let frames = [];
  const store = createItemStore({ call, on, minGapMs: 1000, frame: (cb) => frames.push(cb), ...(now ? { now } : {}) });
  let notes = 0;
  const off = store.subscribe(() => notes++);
  return {
    store,
    loads,
    asked,
    off,
    notes: () => notes,
    setBackend: (next) => (state = next),
    setActive: (a) => (active = a),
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
    await vi.advanceTimersByTimeAsync(0); // the load of the task's rows is asked for now ...
    expect(h.loads.length).toBe(2);
    const seen = [];
    for (let i = 1; i <= 4; i++) {
      h.emit('download:item:update', { taskId: 'b', messageId: i, status: 'completed', progress: 100 });
      h.frame();
      seen.push(h.store.figures().active);
    }
    h.setBackend(rows(4, 'completed'));
    h.emit('download:task:update', { taskId: 'b', status: 'completed' });
    await h.answer(1); // ... and answered with every row still waiting
    seen.push(h.store.figures().active);
    expect(shown(h.store)).toBe('completed,completed,completed,completed');
    // The trailing load (the task's new status) reads the final state.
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

// Answers every load asked for until none waits.
async function answerAll(h) {
  for (let done = 0; done < h.loads.length; done++) {
    h.loads[done]();
    await vi.advanceTimersByTimeAsync(0);
  }
}

describe('item store while downloads run', () => {
  const history = (n) => Array.from({ length: n }, (_, i) => ({ id: n - i, taskId: 'old', messageId: n - i, status: 'completed', progress: 100 }));

  it('a batch over a long history loads its own rows, never the whole list again', async () => {
    const h = harness(history(5000));
    await h.answer();
    const batch = Array.from({ length: 50 }, (_, i) => ({ id: 5050 - i, taskId: 'new', messageId: 50 - i, status: 'waiting', progress: 0 }));
    h.setBackend([...batch, ...history(5000)]);
    h.emit('download:task:update', { taskId: 'new', status: 'downloading' });
    for (let m = 1; m <= 50; m++) {
      h.emit('download:item:update', { taskId: 'new', messageId: m, status: 'completed', progress: 100 });
      h.emit('download:task:update', { taskId: 'new', status: 'downloading' }); // a file ended
      h.frame();
      await vi.advanceTimersByTimeAsync(100);
      if (m === 10) await answerAll(h);
    }
    await answerAll(h);
    expect(h.asked).toEqual(['all', 'new']);
    expect(h.store.rows()).toHaveLength(5050);
    expect(h.store.counts().get('completed')).toBe(5050);

    // A new status loads the task's rows once more (and the active flag a screen wants); a control
    // over all downloads loads the whole list.
    h.store.wantActiveFlag();
    h.emit('download:task:update', { taskId: 'new', status: 'checking_comments' });
    await vi.advanceTimersByTimeAsync(1000);
    await answerAll(h);
    expect(h.store.active()).toBe(true);
    h.setActive(false);
    h.emit('download:task:update', { taskId: 'new', status: 'completed' });
    await vi.advanceTimersByTimeAsync(1000);
    await answerAll(h);
    expect(h.store.active()).toBe(false);
    h.emit('download:task:update', { status: 'paused' });
    await vi.advanceTimersByTimeAsync(2000);
    await answerAll(h);
    expect(h.asked).toEqual(['all', 'new', 'new', 'new', 'all']);
  });

  it('rows moved into a recovery task are taken from its rows; rows its old task lost leave', async () => {
    const h = harness([
      { id: 3, taskId: 'a', messageId: 3, status: 'paused' },
      { id: 2, taskId: 'a', messageId: 2, status: 'completed' },
      { id: 1, taskId: 'b', messageId: 1, status: 'waiting' },
    ]);
    await h.answer();
    h.setBackend([
      { id: 3, taskId: 'r', messageId: 3, status: 'waiting' },
      { id: 2, taskId: 'a', messageId: 2, status: 'completed' },
      { id: 1, taskId: 'r', messageId: 1, status: 'waiting' },
    ]);
    h.emit('download:task:update', { taskId: 'r', status: 'downloading' });
    await vi.advanceTimersByTimeAsync(0);
    // An event after the question: the answer keeps it.
    h.emit('download:item:update', { taskId: 'r', messageId: 3, status: 'downloading', progress: 40 });
    h.frame();
    await answerAll(h);
    expect(h.store.rows().map((r) => `${r.id}:${r.taskId}:${r.status}`)).toEqual(['3:r:downloading', '2:a:completed', '1:r:waiting']);
    // The old task's own answer no longer holds row 3, which is the recovery's now.
    h.emit('download:task:update', { taskId: 'a', status: 'superseded' });
    await vi.advanceTimersByTimeAsync(1000);
    await answerAll(h);
    expect(h.store.rows().map((r) => `${r.id}:${r.taskId}`)).toEqual(['3:r', '2:a', '1:r']);
    h.setBackend([{ id: 2, taskId: 'a', messageId: 2, status: 'completed' }]);
    h.emit('download:task:update', { taskId: 'r', status: 'cancelled' });
    await vi.advanceTimersByTimeAsync(1000);
    await answerAll(h);
    expect(h.store.rows().map((r) => r.id)).toEqual([2]);
    expect(h.asked).toEqual(['all', 'r', 'a', 'r']);
  });

  it('events for rows the list does not hold load their task once; events for rows that never come stop', async () => {
    const h = harness(history(3));
    await h.answer();
    h.setBackend([{ id: 9, taskId: 'm', messageId: 7, status: 'downloading', progress: 4 }, ...history(3)]);
    for (let i = 0; i < 5; i++) h.emit('download:item:update', { taskId: 'm', messageId: 7, status: 'downloading', progress: i });
    h.frame();
    await vi.advanceTimersByTimeAsync(0);
    // A row of the same task that the backend never lists (it was deleted meanwhile).
    h.emit('download:item:update', { taskId: 'm', messageId: 99, status: 'downloading' });
    h.frame();
    await answerAll(h);
    await vi.advanceTimersByTimeAsync(1000);
    await answerAll(h);
    await vi.advanceTimersByTimeAsync(5000);
    await answerAll(h);
    expect(h.store.rows()[0]).toMatchObject({ id: 9, status: 'downloading', progress: 4 });
    expect(h.asked).toEqual(['all', 'm', 'm']);
  });

  it('the progress poll asks nothing while item events come, less often while it finds nothing new', async () => {
    let t = 0;
    const h = harness([{ id: 2, taskId: 'b', messageId: 2, status: 'downloading', progress: 1 }, { id: 1, taskId: 'b', messageId: 1, status: 'waiting' }], { now: () => t });
    await h.answer();
    const delays = [];
    const pass = async () => {
      const p = h.store.pollProgress();
      await vi.advanceTimersByTimeAsync(0);
      await answerAll(h);
      const r = await p;
      delays.push(r.delay);
      t += r.delay;
    };
    h.setBackend([{ id: 2, taskId: 'b', messageId: 2, status: 'downloading', progress: 5 }, { id: 1, taskId: 'b', messageId: 1, status: 'waiting' }]);
    h.emit('download:item:update', { taskId: 'b', messageId: 2, progress: 5 });
    h.frame();
    await pass(); // an event just came: nothing asked
    for (let i = 0; i < 5; i++) await pass(); // silence: asked, and nothing new
    expect(h.asked.filter((x) => x === 'progress')).toHaveLength(5);
    expect(delays).toEqual([500, 1000, 2000, 4000, 8000, 8000]);
    // Row 2 ended without its event: two answers without it load its task.
    h.setBackend([{ id: 2, taskId: 'b', messageId: 2, status: 'completed', progress: 100 }, { id: 1, taskId: 'b', messageId: 1, status: 'waiting' }]);
    await pass();
    expect(h.asked.at(-1)).toBe('progress');
    await pass();
    await vi.advanceTimersByTimeAsync(1000);
    await answerAll(h);
    expect(h.asked.filter((x) => x === 'b')).toHaveLength(1);
    expect(h.store.rows()[0]).toMatchObject({ id: 2, status: 'completed' });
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

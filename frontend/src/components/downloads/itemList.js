// The item list behind the Downloads screen, the Dashboard's figures and the status bar's count: rows
// newest first, indexed by id and by task and message, with status counts and today's completed
// count kept as rows change, so that an event or a progress answer costs the rows it touches.
//
// Answers and events race. Every event and every request takes the next number of one sequence
// (`tick()`); a row remembers, per field, the number of the last event or answer that set it. An
// answer asked for at number N never overwrites a field set after N, never brings back a row removed
// after N, and events for rows the list does not hold yet are kept and laid over the answer that
// first holds them.
//
// A list answer is taken a slice at a time (`beginList(asked)`, `add(rows)` per slice, `finish()`):
// the new rows and their indexes are built beside the shown ones, which events and progress answers
// go on changing meanwhile, and `finish()` carries what those set over to the new rows before they
// are shown. A progress answer is taken the same way (`beginProgress`).
import { MERGED, eventPatch, itemKey, patchRow, sameRow } from './downloadsLogic.js';
import { completedSince, isActiveItem, startOfToday } from '../dashboard/dashboardLogic.js';

const byIdDesc = (x, y) => Number(y.id) - Number(x.id);

// Rows with their indexes and figures. `byId` is keyed by idKey(id); `byKey` holds per task (as
// text) a Map from message id (as number) to the row, the first row of each.
function emptyIndex() {
  return { rows: [], byId: new Map(), byKey: new Map(), counts: new Map(), active: 0, today: 0 };
}

// The key of an id in `byId`: ids whose texts are the same are one key. An id that is a number, or
// the text of one, is keyed by the number, which a Map takes without making a text of it.
function idKey(id) {
  if (typeof id === 'number') return id;
  const s = String(id);
  const n = Number(s);
  return String(n) === s ? n : s;
}

function rowAt(x, taskId, messageId) {
  return x.byKey.get(String(taskId))?.get(Number(messageId));
}

// Two lists in id order, largest first, as one.
function mergeById(a, b) {
  const out = [];
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length) out.push(Number(b[j].id) > Number(a[i].id) ? b[j++] : a[i++]);
  while (i < a.length) out.push(a[i++]);
  while (j < b.length) out.push(b[j++]);
  return out;
}

// `nowIso()` stamps rows that become completed; `nowMs()` decides what "today" is.
export function createItemList({ nowIso = () => new Date().toISOString(), nowMs = () => Date.now() } = {}) {
  let ix = emptyIndex();
  let dayStart = startOfToday(new Date(nowMs()));
  let seq = 0;
  let listAsked = -1; // number of the last list answer taken
  const marks = new Map(); // String(id) -> {field: number}
  // itemKey or '#id' -> {patch, marks, at: [taskId, messageId] or null, id} for rows not listed yet
  const early = new Map();
  const removed = new Map(); // String(id) -> number

  function count(x, row, d) {
    x.counts.set(row.status, (x.counts.get(row.status) ?? 0) + d);
    if (isActiveItem(row)) x.active += d;
    if (completedSince(row, dayStart)) x.today += d;
  }

  // Appends a row to an index being built.
  function push(x, row) {
    const i = x.rows.length;
    x.rows.push(row);
    if (row.id !== undefined) x.byId.set(idKey(row.id), i);
    const task = String(row.taskId);
    let messages = x.byKey.get(task);
    if (!messages) x.byKey.set(task, (messages = new Map()));
    const m = Number(row.messageId);
    if (!messages.has(m)) messages.set(m, i);
    count(x, row, 1);
  }

  function indexOf(rows) {
    const x = emptyIndex();
    for (const r of rows) push(x, r);
    return x;
  }

  function replace(x, i, row) {
    count(x, x.rows[i], -1);
    x.rows[i] = row;
    count(x, row, 1);
  }

  function mark(id, fields, n) {
    let m = marks.get(id);
    if (!m) marks.set(id, (m = {}));
    for (const f of fields) m[f] = Math.max(m[f] ?? -1, n);
  }

  // Fields of `from` (with their marks) laid over `row` where set after `asked`.
  function overlay(row, from, fieldMarks, asked) {
    let next = row;
    for (const f of Object.keys(fieldMarks)) {
      if (fieldMarks[f] <= asked || from[f] === undefined || next[f] === from[f]) continue;
      if (next === row) next = { ...row };
      next[f] = from[f];
    }
    return next;
  }

  // Whether an event newer than `asked` set a field of the row `id`.
  function touchedSince(id, asked) {
    const m = marks.get(String(id));
    return !!m && Object.values(m).some((n) => n > asked);
  }

  // Events held for a row not listed until now, laid over it where newer than `asked`.
  function takeEarly(row, asked) {
    if (!early.size) return row;
    const id = String(row.id);
    for (const k of [itemKey(row.taskId, row.messageId), `#${id}`]) {
      const e = early.get(k);
      if (!e) continue;
      early.delete(k);
      row = overlay(row, e.patch, e.marks, asked);
      for (const f of Object.keys(e.marks)) if (e.marks[f] > asked) mark(id, [f], e.marks[f]);
      row = patchRow(row, {}, nowIso);
    }
    return row;
  }

  // One answered row as it is to be shown: what newer events set on the shown row kept, the shown
  // row itself when nothing differs.
  function answered(a, asked) {
    const i = ix.rows.length ? ix.byId.get(idKey(a.id)) : undefined;
    const cur = i === undefined ? undefined : ix.rows[i];
    let row = a;
    const m = marks.size ? marks.get(String(a.id)) : undefined;
    if (m && cur) row = overlay(row, cur, m, asked);
    row = takeEarly(row, asked);
    return cur && sameRow(cur, row) ? cur : row;
  }

  // Forgets what is known as of `asked`: the answer taken holds it.
  function settle(asked) {
    for (const [id, m] of marks) {
      for (const f of Object.keys(m)) if (m[f] <= asked) delete m[f];
      if (Object.keys(m).length === 0) marks.delete(id);
    }
    for (const [k, e] of early) {
      for (const f of Object.keys(e.marks)) {
        if (e.marks[f] > asked) continue;
        delete e.marks[f];
        delete e.patch[f];
      }
      if (Object.keys(e.marks).length === 0) early.delete(k);
    }
    for (const [id, n] of removed) if (n <= asked) removed.delete(id);
  }

  const list = {
    tick: () => ++seq,
    // The number of the last tick.
    seq: () => seq,
    rows: () => ix.rows,
    size: () => ix.rows.length,
    counts: () => ix.counts,
    byId: (id) => {
      const i = ix.byId.get(idKey(id));
      return i === undefined ? undefined : ix.rows[i];
    },

    // {active, today}; today is counted again when the day has changed since the last count.
    figures() {
      const start = startOfToday(new Date(nowMs()));
      if (start !== dayStart) {
        dayStart = start;
        ix.today = 0;
        for (const r of ix.rows) if (completedSince(r, dayStart)) ix.today++;
      }
      return { active: ix.active, today: ix.today };
    },

    // An item event that arrived as number `n`. Returns 'changed', 'same' or 'unmatched' (the list
    // does not hold its row: the caller loads the list).
    applyEvent(ev, n = list.tick()) {
      if (!ev || typeof ev !== 'object') return 'same';
      const hasKey = ev.taskId !== undefined && ev.messageId !== undefined;
      const i = hasKey ? rowAt(ix, ev.taskId, ev.messageId) : ix.byId.get(idKey(ev.id));
      const patch = eventPatch(ev);
      if (i === undefined) {
        const k = hasKey ? itemKey(ev.taskId, ev.messageId) : `#${ev.id}`;
        const e = early.get(k) ?? { patch: {}, marks: {}, at: hasKey ? [ev.taskId, ev.messageId] : null, id: ev.id };
        Object.assign(e.patch, patch);
        for (const f of Object.keys(patch)) e.marks[f] = n;
        early.set(k, e);
        return 'unmatched';
      }
      const old = ix.rows[i];
      const row = patchRow(old, patch, nowIso);
      const fields = Object.keys(patch);
      if (row.completedAt !== old.completedAt) fields.push('completedAt');
      mark(String(old.id), fields, n);
      if (row === old) return 'same';
      replace(ix, i, row);
      return 'changed';
    },

    // A whole list asked for as number `asked`, taken in slices: add(rows) for each, then finish(),
    // which shows the new rows and returns whether anything shown changed (false for an answer older
    // than the list shown).
    beginList(asked) {
      const next = emptyIndex();
      return {
        // The rows taken so far, in the answer's order.
        rows: () => next.rows,
        add(items) {
          if (asked < listAsked) return;
          for (const a of items) {
            if (!a || typeof a !== 'object') continue;
            if (a.id === undefined) push(next, a);
            else if (!removed.size || (removed.get(String(a.id)) ?? -1) <= asked) push(next, answered(a, asked));
          }
        },
        finish() {
          if (asked < listAsked) return false;
          listAsked = asked;
          // What changed on the shown rows while the slices came: events and progress answers newer
          // than the question, rows listed since, rows deleted since.
          for (const [id, m] of marks) {
            const j = next.byId.get(idKey(id));
            const i = ix.byId.get(idKey(id));
            if (j === undefined || i === undefined) continue;
            const cur = ix.rows[i];
            const row = overlay(next.rows[j], cur, m, asked);
            if (row !== next.rows[j]) replace(next, j, sameRow(cur, row) ? cur : row);
          }
          for (const e of early.values()) {
            const j = e.at ? rowAt(next, e.at[0], e.at[1]) : next.byId.get(idKey(e.id));
            if (j !== undefined && e) replace(next, j, takeEarly(next.rows[j], asked));
          }
          let built = next;
          if ([...removed.values()].some((n) => n > asked)) {
            built = indexOf(next.rows.filter((r) => r.id === undefined || (removed.get(String(r.id)) ?? -1) <= asked));
          }
          settle(asked);
          const old = ix.rows;
          const changed = built.rows.length !== old.length || built.rows.some((r, i) => r !== old[i]);
          if (changed) ix = built;
          return changed;
        },
      };
    },

    // The rows of task `taskId` asked for as number `asked`, taken in slices as a list answer is: each
    // answered row takes the place of the row of its id (what newer events set kept) or joins the list
    // in id order, and the rows shown under that task that the answer no longer holds (moved to another
    // task, deleted) leave it unless an event newer than the question touched them. Events held for
    // rows of that task that it does not hold either, and older than the question, are dropped: there
    // is no such row. finish() returns whether anything shown changed (false for an answer older than
    // the list shown).
    beginTask(taskId, asked) {
      const task = String(taskId);
      const got = new Map(); // idKey -> answered row, in the answer's order
      return {
        add(items) {
          if (asked < listAsked) return;
          for (const a of items) {
            if (!a || typeof a !== 'object' || a.id === undefined) continue;
            if ((removed.get(String(a.id)) ?? -1) <= asked) got.set(idKey(a.id), a);
          }
        },
        finish() {
          if (asked < listAsked) return false;
          let changed = false;
          const kept = [];
          for (const cur of ix.rows) {
            const k = idKey(cur.id);
            const a = cur.id === undefined ? undefined : got.get(k);
            if (a) {
              got.delete(k);
              const row = answered(a, asked);
              if (row !== cur) changed = true;
              kept.push(row);
            } else if (String(cur.taskId) === task && !touchedSince(cur.id, asked)) {
              changed = true;
            } else kept.push(cur);
          }
          const fresh = [...got.values()].map((a) => answered(a, asked)).sort(byIdDesc);
          for (const [k, e] of early) {
            if (e.at && String(e.at[0]) === task && Object.values(e.marks).every((n) => n <= asked)) early.delete(k);
          }
          if (!changed && !fresh.length) return false;
          ix = indexOf(fresh.length ? mergeById(kept, fresh) : kept);
          return true;
        },
      };
    },

    // Whether events for rows of task `taskId` that the list does not hold are waiting.
    waitsFor(taskId) {
      const task = String(taskId);
      for (const e of early.values()) if (e.at && String(e.at[0]) === task) return true;
      return false;
    },

    applyList(items, asked) {
      const b = list.beginList(asked);
      b.add(items);
      return b.finish();
    },

    // A progress answer (rows in progress) asked for as number `asked`, taken in slices as a list
    // answer is: rows in it take the merged fields where they differ, ids not listed are added in id
    // order. finish() returns {changed, missing}: `missing` the ids of the rows shown as downloading
    // that the answer does not hold and no newer event touched (they ended meanwhile).
    beginProgress(asked) {
      let changed = false;
      let hits = 0;
      const downloading = ix.counts.get('downloading') ?? 0;
      const added = [];
      const held = new Set(); // idKey of the shown rows that the answer holds
      const stale = () => asked < listAsked;
      return {
        add(items) {
          if (stale()) return;
          for (const a of items) {
            if (!a || a.id === undefined) continue;
            const id = String(a.id);
            const i = ix.byId.get(idKey(a.id));
            if (i === undefined) {
              if ((removed.get(id) ?? -1) <= asked) added.push(a);
              continue;
            }
            const cur = ix.rows[i];
            held.add(idKey(a.id));
            if (cur.status === 'downloading') hits++;
            const m = marks.get(id) ?? {};
            let row = cur;
            const set = [];
            for (const k of MERGED) {
              if (a[k] === undefined || a[k] === null || a[k] === row[k] || (m[k] ?? -1) > asked) continue;
              if (row === cur) row = { ...cur };
              row[k] = a[k];
              set.push(k);
            }
            if (row === cur) continue;
            mark(id, set, asked);
            replace(ix, i, row);
            changed = true;
          }
        },
        finish() {
          if (stale()) return { changed: false, missing: [] };
          const fresh = added.filter((a) => !ix.byId.has(idKey(a.id)));
          if (fresh.length) {
            ix = indexOf(mergeById(ix.rows, fresh.sort(byIdDesc)));
            changed = true;
          }
          const missing = [];
          if (hits < downloading) {
            for (const r of ix.rows)
              if (r.status === 'downloading' && !held.has(idKey(r.id)) && !touchedSince(r.id, asked)) missing.push(r.id);
          }
          return { changed, missing };
        },
      };
    },

    applyProgress(items, asked) {
      const b = list.beginProgress(asked);
      b.add(items);
      return b.finish();
    },

    // The user removed a row (deleted it).
    remove(id) {
      const key = String(id);
      const i = ix.byId.get(idKey(id));
      removed.set(key, list.tick());
      marks.delete(key);
      if (i === undefined) return false;
      ix = indexOf(ix.rows.slice(0, i).concat(ix.rows.slice(i + 1)));
      return true;
    },
  };
  return list;
}

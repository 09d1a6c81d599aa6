// The item list behind the Downloads screen, the Dashboard's figures and the status bar's count: rows
// newest first, indexed by id and by task and message, with status counts and today's completed
// count kept as rows change, so that an event or a progress answer costs the rows it touches.
//
// Answers and events race. Every event and every request takes the next number of one sequence
// (`tick()`); a row remembers, per field, the number of the last event or answer that set it. An
// answer asked for at number N never overwrites a field set after N, never brings back a row removed
// after N, and events for rows the list does not hold yet are kept and laid over the answer that
// first holds them.
import { MERGED, eventPatch, itemKey, patchRow, sameRow } from './downloadsLogic.js';
import { completedSince, isActiveItem, startOfToday } from '../dashboard/dashboardLogic.js';

const byIdDesc = (x, y) => Number(y.id) - Number(x.id);

// `nowIso()` stamps rows that become completed; `nowMs()` decides what "today" is.
export function createItemList({ nowIso = () => new Date().toISOString(), nowMs = () => Date.now() } = {}) {
  let rows = [];
  let byId = new Map(); // String(id) -> index
  let byKey = new Map(); // itemKey -> index of the newest row with that task and message
  let counts = new Map(); // status as stored -> rows
  let active = 0;
  let today = 0;
  let dayStart = startOfToday(new Date(nowMs()));
  let seq = 0;
  let listAsked = -1; // number of the last list answer taken
  const marks = new Map(); // String(id) -> {field: number}
  const early = new Map(); // itemKey or '#id' -> {patch, marks} for rows not listed yet
  const removed = new Map(); // String(id) -> number

  function count(row, d) {
    counts.set(row.status, (counts.get(row.status) ?? 0) + d);
    if (isActiveItem(row)) active += d;
    if (completedSince(row, dayStart)) today += d;
  }

  function reindex() {
    byId = new Map();
    byKey = new Map();
    counts = new Map();
    active = 0;
    today = 0;
    rows.forEach((r, i) => {
      if (r.id !== undefined) byId.set(String(r.id), i);
      const k = itemKey(r.taskId, r.messageId);
      if (!byKey.has(k)) byKey.set(k, i);
      count(r, 1);
    });
  }

  function replace(i, row) {
    count(rows[i], -1);
    rows[i] = row;
    count(row, 1);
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

  const list = {
    tick: () => ++seq,
    rows: () => rows,
    size: () => rows.length,
    counts: () => counts,
    byId: (id) => {
      const i = byId.get(String(id));
      return i === undefined ? undefined : rows[i];
    },

    // {active, today}; today is counted again when the day has changed since the last count.
    figures() {
      const start = startOfToday(new Date(nowMs()));
      if (start !== dayStart) {
        dayStart = start;
        today = 0;
        for (const r of rows) if (completedSince(r, dayStart)) today++;
      }
      return { active, today };
    },

    // An item event that arrived as number `n`. Returns 'changed', 'same' or 'unmatched' (the list
    // does not hold its row: the caller loads the list).
    applyEvent(ev, n = list.tick()) {
      if (!ev || typeof ev !== 'object') return 'same';
      const hasKey = ev.taskId !== undefined && ev.messageId !== undefined;
      const i = hasKey ? byKey.get(itemKey(ev.taskId, ev.messageId)) : byId.get(String(ev.id));
      const patch = eventPatch(ev);
      if (i === undefined) {
        const k = hasKey ? itemKey(ev.taskId, ev.messageId) : `#${ev.id}`;
        const e = early.get(k) ?? { patch: {}, marks: {} };
        Object.assign(e.patch, patch);
        for (const f of Object.keys(patch)) e.marks[f] = n;
        early.set(k, e);
        return 'unmatched';
      }
      const old = rows[i];
      const row = patchRow(old, patch, nowIso);
      const fields = Object.keys(patch);
      if (row.completedAt !== old.completedAt) fields.push('completedAt');
      mark(String(old.id), fields, n);
      if (row === old) return 'same';
      replace(i, row);
      return 'changed';
    },

    // A whole list asked for as number `asked`. Returns whether anything shown changed.
    applyList(items, asked) {
      if (asked < listAsked) return false;
      listAsked = asked;
      const next = [];
      for (const a of items) {
        if (!a || typeof a !== 'object') continue;
        if (a.id === undefined) {
          next.push(a);
          continue;
        }
        const id = String(a.id);
        if ((removed.get(id) ?? -1) > asked) continue;
        const i = byId.get(id);
        const cur = i === undefined ? undefined : rows[i];
        let row = a;
        const m = marks.size ? marks.get(id) : undefined;
        if (m && cur) row = overlay(row, cur, m, asked);
        for (const k of early.size ? [itemKey(a.taskId, a.messageId), `#${id}`] : []) {
          const e = early.get(k);
          if (!e) continue;
          early.delete(k);
          row = overlay(row, e.patch, e.marks, asked);
          for (const f of Object.keys(e.marks)) if (e.marks[f] > asked) mark(id, [f], e.marks[f]);
          row = patchRow(row, {}, nowIso);
        }
        next.push(cur && sameRow(cur, row) ? cur : row);
      }
      // What the answer holds is now known as of `asked`.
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
      const changed = next.length !== rows.length || next.some((r, i) => r !== rows[i]);
      if (changed) {
        rows = next;
        reindex();
      }
      return changed;
    },

    // A progress answer (rows in progress) asked for as number `asked`: rows in it take the merged
    // fields where they differ, ids not listed are added in id order. Returns {changed, missing}:
    // `missing` when a row shown as downloading is absent from the answer (it ended meanwhile).
    applyProgress(items, asked) {
      let changed = false;
      let hits = 0;
      const downloading = counts.get('downloading') ?? 0;
      const added = [];
      const stale = asked < listAsked;
      for (const a of items) {
        if (!a || a.id === undefined) continue;
        const id = String(a.id);
        const i = byId.get(id);
        if (i === undefined) {
          if (!stale && (removed.get(id) ?? -1) <= asked) added.push(a);
          continue;
        }
        const cur = rows[i];
        if (cur.status === 'downloading') hits++;
        if (stale) continue;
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
        replace(i, row);
        changed = true;
      }
      const missing = hits < downloading;
      if (added.length) {
        rows = rows.concat(added).sort(byIdDesc);
        reindex();
        changed = true;
      }
      return { changed, missing };
    },

    // The user removed a row (deleted it).
    remove(id) {
      const key = String(id);
      const i = byId.get(key);
      removed.set(key, list.tick());
      marks.delete(key);
      if (i === undefined) return false;
      rows = rows.slice(0, i).concat(rows.slice(i + 1));
      reindex();
      return true;
    },
  };
  return list;
}

// Pure helpers of the Downloads screen: shown values of a row, what an event changes, button mode.
import { failureParts } from '../../lib/failureText.js';

const MB = 1048576;
const GB = 1073741824;

export function formatSize(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n <= 0) return '-';
  const mb = n / MB;
  if (Number(mb.toFixed(2)) > 999) return `${(n / GB).toFixed(2)} GB`;
  return `${mb.toFixed(2)} MB`;
}

// The name a message link's item is stored under until its file is saved: the link's chat and
// message ("openseafilms_538", "c/123/45" as "123_45"), '' for a text that is no link.
function linkPlaceholder(url) {
  const m = /^(?:[a-z]+:\/\/)?[^/]+\/(.*)$/i.exec(url);
  if (!m) return '';
  const segs = m[1].split(/[?#]/)[0].split('/').filter(Boolean);
  const [a, b] = segs[0] === 'c' ? [segs[1], segs[2]] : [segs[0], segs[1]];
  return a && b ? `${a}_${b}` : '';
}

// The name a row shows: the saved file's name once the file is on disk, else the item's expected
// name; an item still named by its link's chat and message (a link whose file is not saved: it
// failed, was deleted, or waits) shows its link without the scheme ("t.me/openseafilms/538").
export function shownName(row) {
  const saved = typeof row?.savedPath === 'string' ? row.savedPath.trim() : '';
  const base = saved.slice(saved.lastIndexOf('/') + 1);
  if (base) return base;
  const expected = String(row?.expectedName ?? '');
  const url = typeof row?.url === 'string' ? row.url.trim() : '';
  const placeholder = url ? linkPlaceholder(url) : '';
  const named = expected === placeholder || (expected.startsWith(`${placeholder}_`) && /^\d+$/.test(expected.slice(placeholder.length + 1)));
  if (placeholder && named) return url.replace(/^[a-z]+:\/\//i, '');
  return expected;
}

// The rows that show why they stand where they stand.
const ROWS_WITH_REASON = new Set(['failed', 'paused', 'waiting', 'deleted', 'no_permission']);
// The rows a paused task's reason concerns when they have none of their own: those it left open.
const OPEN_ROWS = new Set(['paused', 'waiting']);

const NO_REASON = Object.freeze({ text: '', detail: '' });
// Display parts per stored reason, per translation function: many rows share one reason.
const partsCache = new WeakMap();

function cachedParts(error, t) {
  let byError = partsCache.get(t);
  if (!byError) partsCache.set(t, (byError = new Map()));
  let parts = byError.get(error);
  if (!parts) {
    if (byError.size > 1000) byError.clear();
    parts = failureParts(error, t);
    byError.set(error, parts);
  }
  return parts;
}

// Why the row stands where it stands ({text, detail}): the item's own reason (its `error`); without
// one, an open row takes its paused task's reason from `reasons` (task id -> {text, detail}), as
// that pause holds the row too. Rows of other states show none.
export function rowReason(row, reasons, t) {
  if (!ROWS_WITH_REASON.has(row?.status)) return NO_REASON;
  const own = typeof row.error === 'string' ? row.error.trim() : '';
  if (own) return cachedParts(own, t);
  if (!OPEN_ROWS.has(row.status)) return NO_REASON;
  return reasons.get(String(row.taskId)) ?? NO_REASON;
}

export function typeLabel(ext) {
  const s = typeof ext === 'string' ? ext.trim() : '';
  return s ? s.toUpperCase() : 'FILE';
}

// The hover text of a name: the message text (else the name), white space runs made one blank,
// at most 500 characters.
export function hoverText(item) {
  const raw = typeof item?.text === 'string' && item.text.trim() ? item.text : shownName(item);
  const s = raw.trim().replace(/\s+/g, ' ');
  return s.length > 500 ? `${s.slice(0, 500)}…` : s;
}

export const PILL_STATUSES = ['completed', 'failed', 'cancelled', 'paused', 'exists', 'deleted', 'no_permission'];

export function statusKey(status) {
  return PILL_STATUSES.includes(status) ? status : 'waiting';
}

export function clampPercent(p) {
  const n = Number(p);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

// How many rows have each status: Map status -> count.
export function countStatuses(rows) {
  const counts = new Map();
  for (const r of rows) counts.set(r?.status, (counts.get(r?.status) ?? 0) + 1);
  return counts;
}

// 'running' | 'paused' | 'idle', from the status counts of the rows.
export function globalModeOf(counts, active) {
  const n = (s) => counts.get(s) ?? 0;
  if (active || n('downloading') > 0) return 'running';
  if (n('waiting') + n('downloading') + n('paused') > 0) return 'paused';
  return 'idle';
}

export function globalMode(rows, active) {
  return globalModeOf(countStatuses(rows), active);
}

// The key of a row for the item events: task id as text and message id as number.
export const itemKey = (taskId, messageId) => `${String(taskId)}\u0000${Number(messageId)}`;

// What an item event says of its row: status, savedPath, ext and error (its own reason, '' once
// cleared) when texts, progress and size when numbers.
export function eventPatch(ev) {
  const patch = {};
  if (typeof ev.status === 'string') patch.status = ev.status;
  if (typeof ev.error === 'string') patch.error = ev.error;
  if (typeof ev.progress === 'number') patch.progress = ev.progress;
  if (typeof ev.size === 'number') patch.size = ev.size;
  if (typeof ev.savedPath === 'string') patch.savedPath = ev.savedPath;
  if (typeof ev.ext === 'string') patch.ext = ev.ext;
  return patch;
}

// A row with a patch applied (the same row when nothing differs); a row that becomes completed
// without a completion time takes `now()`.
export function patchRow(row, patch, now = () => new Date().toISOString()) {
  let next = null;
  for (const k of Object.keys(patch)) {
    if (row[k] === patch[k]) continue;
    next = next || { ...row };
    next[k] = patch[k];
  }
  const cur = next || row;
  if (cur.status === 'completed' && !cur.completedAt) {
    next = next || { ...row };
    next.completedAt = now();
  }
  return next || row;
}

// The fields a progress answer brings to a row.
export const MERGED = ['status', 'progress', 'size', 'savedPath', 'completedAt', 'error'];

// Whether two rows hold the same values (rows are flat records).
export function sameRow(a, b) {
  if (a === b) return true;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) if (a[k] !== b[k]) return false;
  return true;
}

// Whether "Download this file" is locked for a row, and whether it reads "in queue".
export function singleState(row, activeMode) {
  const s = row.status;
  const waitingActive = s === 'waiting' && activeMode;
  const locked = ['completed', 'downloading', 'exists', 'deleted', 'no_permission'].includes(s) || waitingActive;
  return { locked, inQueue: waitingActive };
}

// The end an item event tells of a file's own download: the toast type of its outcome
// ('success' | 'warning' | 'error'), or '' while the file is still on its way.
export function singleOutcome(status) {
  if (status === 'completed' || status === 'exists') return 'success';
  if (status === 'paused') return 'warning';
  if (['failed', 'cancelled', 'deleted', 'no_permission'].includes(status)) return 'error';
  return '';
}

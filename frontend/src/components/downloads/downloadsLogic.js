// Pure helpers of the Downloads screen: shown values of a row, event and poll merging, button mode.

const MB = 1048576;
const GB = 1073741824;

export function formatSize(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n <= 0) return '-';
  const mb = n / MB;
  if (Number(mb.toFixed(2)) > 999) return `${(n / GB).toFixed(2)} GB`;
  return `${mb.toFixed(2)} MB`;
}

export function typeLabel(ext) {
  const s = typeof ext === 'string' ? ext.trim() : '';
  return s ? s.toUpperCase() : 'FILE';
}

// The hover text of a name: the message text (else the name), white space runs made one blank,
// at most 500 characters.
export function hoverText(item) {
  const raw = typeof item?.text === 'string' && item.text.trim() ? item.text : String(item?.expectedName ?? '');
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

const isDownloading = (r) => r?.status === 'downloading';

// 'running' | 'paused' | 'idle'
export function globalMode(rows, active) {
  if (active || rows.some(isDownloading)) return 'running';
  if (rows.some((r) => ['waiting', 'downloading', 'paused'].includes(r.status))) return 'paused';
  return 'idle';
}

// An item event applied to the rows: {rows, matched}. Rows are replaced only when one matched.
export function applyItemEvent(rows, ev, now = () => new Date().toISOString()) {
  if (!ev || typeof ev !== 'object') return { rows, matched: false };
  const idx = rows.findIndex((r) => String(r.taskId) === String(ev.taskId) && Number(r.messageId) === Number(ev.messageId));
  if (idx < 0) return { rows, matched: false };
  const row = { ...rows[idx] };
  if (typeof ev.status === 'string') row.status = ev.status;
  if (typeof ev.progress === 'number') row.progress = ev.progress;
  if (typeof ev.size === 'number') row.size = ev.size;
  if (typeof ev.savedPath === 'string') row.savedPath = ev.savedPath;
  if (typeof ev.ext === 'string') row.ext = ev.ext;
  if (row.status === 'completed' && !row.completedAt) row.completedAt = now();
  const next = rows.slice();
  next[idx] = row;
  return { rows: next, matched: true };
}

const MERGED = ['status', 'progress', 'size', 'savedPath', 'completedAt'];

// Merges a progress answer into the rows. Returns {rows, changed, missing}: `rows` is the same
// array when nothing differs; `missing` is true when a row shown as downloading is absent from the
// answer (it ended meanwhile, so the caller reloads the list once).
export function mergeProgress(rows, answer) {
  const byId = new Map();
  for (const a of answer) if (a && a.id !== undefined) byId.set(String(a.id), a);
  let changed = false;
  const seen = new Set();
  const next = rows.map((r) => {
    const a = byId.get(String(r.id));
    if (!a) return r;
    seen.add(String(r.id));
    let copy = null;
    for (const k of MERGED) {
      if (a[k] === undefined || a[k] === null || a[k] === r[k]) continue;
      copy = copy || { ...r };
      copy[k] = a[k];
    }
    if (!copy) return r;
    changed = true;
    return copy;
  });
  for (const [id, a] of byId) {
    if (seen.has(id)) continue;
    next.push(a);
    changed = true;
  }
  const missing = rows.some((r) => isDownloading(r) && !byId.has(String(r.id)));
  if (!changed) return { rows, changed: false, missing };
  next.sort((x, y) => Number(y.id) - Number(x.id));
  return { rows: next, changed: true, missing };
}

// Whether "Download this file" is locked for a row, and whether it reads "in queue".
export function singleState(row, activeMode) {
  const s = row.status;
  const waitingActive = s === 'waiting' && activeMode;
  const locked = ['completed', 'downloading', 'exists', 'deleted', 'no_permission'].includes(s) || waitingActive;
  return { locked, inQueue: waitingActive };
}

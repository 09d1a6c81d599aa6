// Pure helpers of the Dashboard: shortened task ids, labels, and the item figures.

export function shortTaskId(id) {
  let s = String(id ?? '');
  if (s.startsWith('monitor_')) s = s.slice('monitor_'.length);
  if (s.includes('-')) return s.split('-').slice(0, 3).join('-');
  return s.length > 20 ? `${s.slice(0, 20)}…` : s;
}

const TYPES = ['manual', 'batch', 'monitor', 'recovery'];
const STATUSES = [
  'preparing', 'pending', 'queued', 'downloading', 'checking_comments', 'paused',
  'completed', 'completed_with_failures', 'failed', 'cancelled', 'superseded',
];

export function taskTypeKey(type) {
  const s = String(type ?? '').toLowerCase();
  return TYPES.includes(s) ? s : 'unknown';
}

export function taskStatusKey(status) {
  const s = String(status ?? '').toLowerCase();
  return STATUSES.includes(s) ? s : 'unknown';
}

export function statusTone(status) {
  switch (String(status ?? '').toLowerCase()) {
    case 'completed':
      return 'green';
    case 'failed':
      return 'rose';
    case 'paused':
    case 'cancelled':
    case 'superseded':
      return 'grey';
    default:
      return 'amber';
  }
}

const ACTIVE = ['downloading', 'waiting', 'pending', 'paused'];

export function startOfToday(now = new Date()) {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
}

// {active, today} of an item list; `now` is injectable for tests.
export function itemFigures(items, now = new Date()) {
  const start = startOfToday(now);
  let active = 0;
  let today = 0;
  for (const it of items) {
    const s = String(it?.status ?? '').toLowerCase();
    if (ACTIVE.includes(s)) active++;
    if (s !== 'completed') continue;
    const when = Date.parse(it.completedAt || it.updatedAt || it.createdAt || '');
    if (Number.isFinite(when) && when >= start) today++;
  }
  return { active, today };
}

export const countOf = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

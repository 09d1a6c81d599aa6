// Pure helpers of the Dashboard: shortened task ids, labels, and the item figures.
import { sameRow } from '../downloads/downloadsLogic.js';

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

const ACTIVE = new Set(['downloading', 'waiting', 'pending', 'paused']);

export function startOfToday(now = new Date()) {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
}

// Whether an item counts as active: its status, in lower case, is downloading, waiting, pending or paused.
export const isActiveItem = (it) => ACTIVE.has(String(it?.status ?? '').toLowerCase());

// Whether an item was completed at or after `start` (completedAt, else updatedAt, else createdAt).
export function completedSince(it, start) {
  if (String(it?.status ?? '').toLowerCase() !== 'completed') return false;
  const when = Date.parse(it.completedAt || it.updatedAt || it.createdAt || '');
  return Number.isFinite(when) && when >= start;
}

// {active, today} of an item list; `now` is injectable for tests.
export function itemFigures(items, now = new Date()) {
  const start = startOfToday(now);
  let active = 0;
  let today = 0;
  for (const it of items) {
    if (isActiveItem(it)) active++;
    if (completedSince(it, start)) today++;
  }
  return { active, today };
}

// Whether two lists of recent tasks show the same (tasks are flat records).
export const sameTasks = (a, b) => a.length === b.length && a.every((t, i) => sameRow(t, b[i]));

export const countOf = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

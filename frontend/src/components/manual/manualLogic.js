// Pure pieces of the manual download screen: links, the merge of a poll pass, when it stops following.
import { isEndedTask } from '../../lib/tasks.js';

export { cleanFailureText } from '../../lib/failureText.js';

// The lines of the links field, trimmed, blank ones dropped.
export function splitLinks(text) {
  return String(text ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean);
}

// The screen follows its task until the task has ended or paused.
export const stopsFollowing = (status) => isEndedTask(status) || status === 'paused';

// One poll pass: the task (or null) and its items merged into the shown progress (null when neither is known).
export function mergePoll(task, items) {
  const list = Array.isArray(items) ? items : [];
  if (!task && list.length === 0) return null;
  const assumed = !task;
  const base = task || { status: 'downloading', totalFiles: 1, downloadedFiles: 0, progress: 0 };
  const totalFromTask = Number(base.totalFiles) || 0;
  const total = totalFromTask > 0 ? totalFromTask : list.length;
  const finished = list.filter((i) => i.status === 'completed' || i.status === 'exists').length;
  const downloaded = Math.max(Number(base.downloadedFiles) || 0, finished);
  let status = base.status || 'downloading';
  if (assumed) {
    const has = (...s) => list.some((i) => s.includes(i.status));
    if (has('failed', 'no_permission', 'deleted')) status = 'failed';
    else if (has('cancelled')) status = 'cancelled';
    else if (has('paused')) status = 'paused';
    else if (total > 0 && downloaded >= total) status = 'completed';
    else status = 'downloading';
  }
  let progress = Number(base.progress) || 0;
  let currentFile = base.currentFile || '';
  if (list.length === 1) {
    progress = Number(list[0].progress) || 0;
    if (!currentFile) currentFile = list[0].expectedName || '';
  }
  return { status, progress, downloadedFiles: downloaded, totalFiles: total, currentFile, error: base.error || '' };
}

// The shown percentage: the progress for one file, the share of files for more, else 0.
export function manualPercent(p) {
  const total = Number(p?.totalFiles) || 0;
  let v = 0;
  if (total === 1) v = Number(p.progress) || 0;
  else if (total > 1) v = ((Number(p.downloadedFiles) || 0) / total) * 100;
  return Math.min(100, Math.max(0, v));
}

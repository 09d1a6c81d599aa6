// Pure pieces of the manual download screen: failure texts, links, the merge of a poll pass.
import { translateBackendMessage } from '../../lib/translateBackendMessage.js';

const PREFIXES = ['下载失败:', '下载聊天文件失败:', '导出消息失败:', '验证登录失败:', '登出失败:'];

// An operation's message or a task's error as display text ('' when there is none).
export function cleanFailureText(value, t) {
  let text = typeof value === 'string' ? value.trim() : '';
  if (!text) return '';
  if (text.startsWith('{') && text.endsWith('}')) {
    const found = translateBackendMessage(text, t);
    if (found !== text) return found;
  }
  const brk = text.search(/\r?\n输出:/);
  if (brk >= 0) text = text.slice(0, brk);
  else {
    const at = text.indexOf('输出:');
    if (at >= 0 && at < 80) text = text.slice(0, at);
  }
  text = text.trim().split(/\r?\n/)[0].trim();
  for (const p of PREFIXES) {
    if (text.startsWith(p)) {
      text = text.slice(p.length).trim();
      break;
    }
  }
  const lower = text.toLowerCase();
  if (lower.includes('auth failed') || lower.includes('relogin')) return t('manual_download:messages.auth_failed');
  if (lower.includes('not accessible') || lower.includes('no permission')) {
    return t('manual_download:messages.download_no_permission');
  }
  if (lower.startsWith('exit status') || /^exit status \d+$/i.test(text)) return t('manual_download:messages.api_failed');
  return text;
}

// The lines of the links field, trimmed, blank ones dropped.
export function splitLinks(text) {
  return String(text ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean);
}

export const MANUAL_END_STATES = ['completed', 'completed_with_failures', 'failed', 'paused', 'cancelled'];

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

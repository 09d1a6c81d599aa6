import { translateBackendMessage } from '../../lib/translateBackendMessage.js';
import { normalizeChatReference } from './chatReference.js';
import { taskReason, withOutcome } from '../../lib/tasks.js';

export const BATCH_GROUPS = [
  { key: 'form.types.videos', exts: 'mp4,mkv,avi,mov,flv,webm' },
  { key: 'form.types.images', exts: 'jpg,jpeg,png,gif,bmp,webp,heic' },
  { key: 'form.types.documents', exts: 'pdf,doc,docx,xls,xlsx,ppt,pptx,txt' },
  { key: 'form.types.archive', exts: 'zip,rar,7z,tar,gz' },
  { key: 'form.types.music', exts: 'mp3,wav,aac,flac,m4a,ogg' },
];

// Today's local date as YYYY-MM-DD.
export function localDate(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

// The form's field each refusal of buildStartArgs names.
export const REFUSED_FIELDS = {
  'messages.invalid_chat_id': 'chatInput',
  'messages.select_start_date': 'startDate',
  'messages.end_date_error': 'endDate',
  'messages.keyword_required': 'includeText',
};

// The start call's arguments, or {error: message key} when the form is refused before any call.
export function buildStartArgs(form, accountId, today = localDate()) {
  const chatId = normalizeChatReference(form.chatInput);
  if (!chatId) return { error: 'messages.invalid_chat_id' };
  const args = {
    accountId: Number(accountId) || 0,
    chatId,
    fileTypes: (form.selected || []).join(','),
    skipDuplicate: !!form.skipDuplicate,
    downloadReplies: !!form.downloadReplies,
  };
  if (form.mode === 'date') {
    const start = form.startDate || form.endDate || '';
    if (!start) return { error: 'messages.select_start_date' };
    const end = form.endDate || today;
    if (start > end) return { error: 'messages.end_date_error' };
    return { args: { ...args, mode: 'date', startDate: start, endDate: end } };
  }
  if (form.mode === 'keyword') {
    if (!String(form.includeText || '').trim() && !String(form.excludeText || '').trim()) {
      return { error: 'messages.keyword_required' };
    }
    return { args: { ...args, mode: 'keyword', includeText: form.includeText || '', excludeText: form.excludeText || '' } };
  }
  return { args: { ...args, mode: 'quantity', limit: Math.max(0, Math.trunc(Number(form.limit) || 0)) } };
}

// A failed start or resume: the code's own text, else the translated message, else start_failed.
export function startFailureText(res, t) {
  const code = res && typeof res.code === 'string' ? res.code.trim() : '';
  if (code) {
    const key = `messages.${code}`;
    const text = t(key, { defaultValue: '' });
    if (text && text !== key) return text;
  }
  if (res && typeof res.message === 'string' && res.message.trim()) return translateBackendMessage(res.message, t);
  return t('messages.start_failed');
}

// The shown percentage, 0-100 with one decimal.
export function batchPercent(downloadedFiles, totalFiles, progress) {
  const total = Number(totalFiles) || 0;
  const raw = total > 0 ? ((Number(downloadedFiles) || 0) / total) * 100 : Number(progress) || 0;
  return Math.min(100, Math.max(0, raw));
}

const COUNT_KEYS = ['totalFiles', 'downloadedFiles', 'progress'];

// The shown counts after a progress event: numbers in the event replace the shown values; the same
// object comes back when no figure changes.
export function mergeCounts(counts, payload) {
  let next = null;
  for (const k of COUNT_KEYS) {
    const v = payload?.[k];
    if (typeof v !== 'number' || v === counts[k]) continue;
    next = next || { ...counts };
    next[k] = v;
  }
  return next || counts;
}

// The toast at the end of the task (`task` is its last row with the ended status), or null for an
// end without one: {text, type, ms}. A toast that carries the task's reason stays until dismissed.
export function endToast(ended, task, t) {
  const hold = (ms) => (taskReason(task, t) ? undefined : ms);
  switch (ended) {
    case 'completed':
      if (!(Number(task.totalFiles) > 0)) return { text: t('messages.no_files_found'), type: 'info', ms: 2500 };
      return { text: withOutcome(t('messages.batch_completed'), task, t), type: 'success', ms: 2500 };
    case 'completed_with_failures':
      return { text: withOutcome(t('messages.batch_completed_with_failures'), task, t), type: 'error', ms: hold(3000) };
    case 'failed':
      return { text: withOutcome(t('messages.batch_failed'), task, t), type: 'error', ms: hold(3000) };
    case 'cancelled':
      return { text: t('messages.batch_cancelled'), type: 'info' };
    default:
      return null;
  }
}

// Whether the screen's main button is the start button: not while a start or a comment pass runs,
// nor while the followed task downloads or is paused.
export function canStart(status, taskId) {
  if (status === 'starting' || status === 'checking_comments') return false;
  return !((status === 'downloading' || status === 'paused') && taskId);
}

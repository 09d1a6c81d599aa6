// Pure pieces of the monitoring screen: shown names and file types, groups, size units.
import { SAVED_ID, SAVED_LABEL, isSavedMessages, normalizeChatReference } from '../batch/chatReference.js';

export const MONITOR_GROUPS = [
  { key: 'file_types.video', exts: 'mp4,mkv,avi,mov,flv,webm' },
  { key: 'file_types.image', exts: 'jpg,jpeg,png,gif,bmp,webp,heic' },
  { key: 'file_types.document', exts: 'pdf,doc,docx,xls,xlsx,ppt,pptx,txt' },
  { key: 'file_types.archive', exts: 'zip,rar,7z,tar,gz' },
];

export const BYTES_PER_MB = 1048576;

export const mbToBytes = (mb) => Math.max(0, Math.trunc(Number(mb) || 0)) * BYTES_PER_MB;
export const bytesToMb = (bytes) => Math.max(0, Math.trunc((Number(bytes) || 0) / BYTES_PER_MB));

export function shownRuleName(rule, t) {
  const chatId = String(rule?.chatId ?? '').trim();
  if (isSavedMessages(chatId)) return SAVED_LABEL;
  if (chatId && !/^\d+$/.test(chatId)) return `@${chatId}`;
  if (rule?.chatName) return String(rule.chatName);
  if (rule?.chatNumericId) return `ID: ${rule.chatNumericId}`;
  return chatId || t('unknown');
}

function extensions(value) {
  return String(value ?? '')
    .split(',')
    .map((s) => s.trim().toLowerCase())
    .filter(Boolean);
}

// The groups having at least one of the value's extensions, in table order.
export function groupsOf(value) {
  const exts = new Set(extensions(value));
  return MONITOR_GROUPS.filter((g) => g.exts.split(',').some((e) => exts.has(e)));
}

export function shownFileTypes(value, t) {
  const groups = groupsOf(value);
  return groups.length ? groups.map((g) => t(g.key)).join(', ') : t('file_types.all');
}

// The monitor reference of the chat field on leaving it ("Saved Messages" stays as shown).
export function monitorReference(text) {
  if (isSavedMessages(text)) return SAVED_LABEL;
  return normalizeChatReference(text);
}

export function ruleChatId(text) {
  return isSavedMessages(text) ? SAVED_ID : String(text ?? '').trim();
}

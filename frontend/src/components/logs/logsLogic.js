// Pure helpers of the Logs screen.
import { translateBackendMessage } from '../../lib/translateBackendMessage.js';
import { failureWords } from '../../lib/failureText.js';
import { DANGER_TEXT } from '../ui/looks.js';

export const FILTERS = ['all', 'INFO', 'WARN', 'ERROR', 'DEBUG'];

// The journal's entries about the program's own workings, not about what the user asked for: the
// taking and freeing of an account's engine storage around every run, and the timing of the
// engine's client. The screen leaves them out (the journal keeps them).
const INTERNAL_KEYS = new Set(['namespace_lock_acquired', 'namespace_lock_released', 'download_client_init', 'download_manual_start']);

export function entryKey(message) {
  const text = String(message ?? '').trim();
  if (!text.startsWith('{')) return '';
  try {
    const v = JSON.parse(text);
    return v && typeof v.key === 'string' ? v.key.replace(/^messages\./, '') : '';
  } catch {
    return '';
  }
}

// The entries the screen shows, their levels in capitals.
export function normaliseEntries(logs) {
  return logs.filter((e) => !INTERNAL_KEYS.has(entryKey(e?.message))).map((e) => ({ ...e, level: String(e?.level ?? '').toUpperCase() }));
}

export function filterEntries(entries, filter) {
  if (filter === 'all') return entries;
  if (filter === 'WARN') return entries.filter((e) => e.level === 'WARN' || e.level === 'WARNING');
  return entries.filter((e) => e.level === filter);
}

export function levelClass(level) {
  if (level === 'INFO') return 'text-green-700 dark:text-green-400';
  if (level === 'WARNING' || level === 'WARN') return 'text-yellow-700 dark:text-yellow-400';
  if (level === 'ERROR') return DANGER_TEXT;
  return 'text-gray-500 dark:text-dark-300';
}

// A batch started without file types took every type: the entry says so rather than nothing.
function withTypesNamed(message, t) {
  const text = String(message ?? '');
  const key = entryKey(text);
  if (key !== 'batch_started_limit' && key !== 'batch_started_date') return text;
  const v = JSON.parse(text.trim());
  if (!v.args || typeof v.args !== 'object' || String(v.args.types ?? '').trim()) return text;
  return JSON.stringify({ ...v, args: { ...v.args, types: t('types_all') } });
}

// The shown message: translated in the logs namespace, with the product's name for the engine's.
export function entryMessage(message, t) {
  const text = translateBackendMessage(withTypesNamed(message, t), t) || String(message ?? '');
  return text.replaceAll('TDL', 'Ferryline');
}

// The engine's own words under an entry's reason, shown beside it ('' when the entry's text already
// says them or holds none).
export function entryWords(message, shown) {
  const words = failureWords(String(message ?? ''));
  return words && !shown.includes(words) ? words : '';
}

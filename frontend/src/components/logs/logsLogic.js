// Pure helpers of the Logs screen.
import { translateBackendMessage } from '../../lib/translateBackendMessage.js';
import { failureWords } from '../../lib/failureText.js';
import { DANGER_TEXT } from '../ui/looks.js';

export const FILTERS = ['all', 'INFO', 'WARN', 'ERROR', 'DEBUG'];

export function normaliseEntries(logs) {
  return logs.map((e) => ({ ...e, level: String(e?.level ?? '').toUpperCase() }));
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

// The shown message: translated in the logs namespace, with the product's name for the engine's.
export function entryMessage(message, t) {
  const text = translateBackendMessage(String(message ?? ''), t) || String(message ?? '');
  return text.replaceAll('TDL', 'Ferryline');
}

// The engine's own words under an entry's reason, shown beside it ('' when the entry's text already
// says them or holds none).
export function entryWords(message, shown) {
  const words = failureWords(String(message ?? ''));
  return words && !shown.includes(words) ? words : '';
}

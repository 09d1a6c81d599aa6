// The status bar's connectivity decision after one probe cycle.
//
// failures: {telegram, supabase} counts of consecutive failures (kept for the page's life).
// Returns the new counts and the status word to show, or null when the cycle decides nothing.
import { succeeded } from './answer.js';

export const CONNECTIVITY_STATUSES = [
  'checking',
  'connected',
  'network_failed',
  'telegram_failed',
  'supabase_failed',
  'check_error',
];

export function probeSucceeded(result) {
  return succeeded(result) && result.connected === true;
}

export function decideConnectivity(failures, telegramOk, supabaseOk) {
  const next = {
    telegram: telegramOk ? 0 : (failures?.telegram ?? 0) + 1,
    supabase: supabaseOk ? 0 : (failures?.supabase ?? 0) + 1,
  };
  let status = null;
  if (telegramOk && supabaseOk) status = 'connected';
  else if (!telegramOk && supabaseOk) status = 'telegram_failed';
  else if (next.supabase >= 2) status = telegramOk ? 'supabase_failed' : 'network_failed';
  return { failures: next, status };
}

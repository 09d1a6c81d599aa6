import { useEffect } from 'react';
import { call } from '../bridge.js';
import { decideConnectivity, probeSucceeded } from '../lib/connectivity.js';
import { trace } from '../lib/debug.js';

export const CONNECTIVITY_INTERVAL_MS = 30000;

// Failure counts and the last published status live for the page's life.
const memory = { failures: { telegram: 0, supabase: 0 }, published: null };

export function resetConnectivityMemory() {
  memory.failures = { telegram: 0, supabase: 0 };
  memory.published = null;
}

function publish(dispatch, status) {
  if (memory.published === status) return;
  memory.published = status;
  dispatch({ type: 'SET_STATUS', payload: { currentStatus: status, isConnected: status === 'connected' } });
}

export async function runConnectivityCycle(dispatch, callFn = call) {
  let results;
  try {
    results = await Promise.all([
      callFn('CheckTelegramConnectivity', {}).then(probeSucceeded, () => false),
      callFn('CheckSupabaseConnectivity').then(probeSucceeded, () => false),
    ]);
  } catch (e) {
    console.error('connectivity check could not run', e);
    publish(dispatch, 'check_error');
    return;
  }
  const { failures, status } = decideConnectivity(memory.failures, results[0], results[1]);
  memory.failures = failures;
  trace('connectivity', results, failures, status);
  if (status) publish(dispatch, status);
}

// One cycle at mount and whenever the namespace changes (restarting the timer), then every 30 s.
export function useConnectivity(namespace, dispatch) {
  useEffect(() => {
    runConnectivityCycle(dispatch);
    const timer = setInterval(() => runConnectivityCycle(dispatch), CONNECTIVITY_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [namespace, dispatch]);
}

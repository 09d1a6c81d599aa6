import { call } from '../../bridge.js';
import { succeeded } from '../../lib/answer.js';

// The monitor rules as the program keeps them; a refused or failed read is logged and thrown.
export async function loadMonitorConfigs() {
  let res;
  try {
    res = await call('GetMonitorConfigs');
  } catch (e) {
    console.error('GetMonitorConfigs failed', e);
    throw e;
  }
  if (!succeeded(res) || !Array.isArray(res.configs)) {
    console.error('GetMonitorConfigs failed', res?.message);
    throw new Error(res?.message || 'GetMonitorConfigs failed');
  }
  return res.configs;
}

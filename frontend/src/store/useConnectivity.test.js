// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../bridge.js', () => ({ call: () => Promise.reject(new Error('not used')), on: () => () => {} }));
const { resetConnectivityMemory, runConnectivityCycle } = await import('./useConnectivity.js');

const ok = { success: true, connected: true };
const down = { success: true, connected: false };

function backend(answers) {
  return (name) => {
    const a = answers[name];
    if (a === 'throw') throw new Error('no bridge');
    return a instanceof Error ? Promise.reject(a) : Promise.resolve(a);
  };
}

describe('runConnectivityCycle', () => {
  beforeEach(() => resetConnectivityMemory());

  it('publishes a status only when it changes, rejected calls counting as failures', async () => {
    const dispatch = vi.fn();
    const cycles = [
      { CheckTelegramConnectivity: ok, CheckSupabaseConnectivity: ok },
      { CheckTelegramConnectivity: ok, CheckSupabaseConnectivity: ok },
      { CheckTelegramConnectivity: ok, CheckSupabaseConnectivity: new Error('down') },
      { CheckTelegramConnectivity: ok, CheckSupabaseConnectivity: down },
      { CheckTelegramConnectivity: new Error('x'), CheckSupabaseConnectivity: ok },
    ];
    for (const answers of cycles) await runConnectivityCycle(dispatch, backend(answers));
    expect(dispatch.mock.calls.map(([a]) => a.payload)).toEqual([
      { currentStatus: 'connected', isConnected: true },
      { currentStatus: 'supabase_failed', isConnected: false },
      { currentStatus: 'telegram_failed', isConnected: false },
    ]);
  });

  it('reports check_error when the operations cannot be called', async () => {
    const dispatch = vi.fn();
    const errors = console.error;
    console.error = () => {};
    await runConnectivityCycle(dispatch, backend({ CheckTelegramConnectivity: 'throw' }));
    console.error = errors;
    expect(dispatch).toHaveBeenCalledWith({ type: 'SET_STATUS', payload: { currentStatus: 'check_error', isConnected: false } });
  });

  it('sends Telegram an argument map without a time-out', async () => {
    const seen = [];
    await runConnectivityCycle(vi.fn(), (name, ...args) => {
      seen.push([name, ...args]);
      return Promise.resolve(ok);
    });
    expect(seen).toEqual([['CheckTelegramConnectivity', {}], ['CheckSupabaseConnectivity']]);
  });
});

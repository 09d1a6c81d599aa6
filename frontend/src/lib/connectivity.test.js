// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { decideConnectivity, probeSucceeded } from './connectivity.js';

// Each row runs cycles in order from fresh counts; [telegramOk, supabaseOk] -> status (null = none).
describe('decideConnectivity', () => {
  it.each([
    ['both fine', [[true, true, 'connected']]],
    ['Telegram fails once', [[false, true, 'telegram_failed']]],
    ['backend fails once: no decision', [[true, false, null]]],
    ['backend fails twice', [[true, false, null], [true, false, 'supabase_failed']]],
    ['both fail once, then twice', [[false, false, null], [false, false, 'network_failed']]],
    ['one backend success resets its count', [[true, false, null], [true, true, 'connected'], [true, false, null]]],
    ['backend failing for long, Telegram drops out', [[true, false, null], [true, false, 'supabase_failed'], [false, false, 'network_failed']]],
    ['Telegram failures do not count toward network_failed', [[false, true, 'telegram_failed'], [false, false, null]]],
  ])('%s', (_name, cycles) => {
    let failures = { telegram: 0, supabase: 0 };
    for (const [tg, sb, expected] of cycles) {
      const out = decideConnectivity(failures, tg, sb);
      expect(out.status).toBe(expected);
      failures = out.failures;
    }
  });

  it.each([
    [{ success: true, connected: true }, true],
    [{ success: true, connected: false }, false],
    [{ success: false, connected: true }, false],
    [{ success: 'true', connected: true }, false],
    [null, false],
  ])('probe %j succeeded: %s', (result, expected) => {
    expect(probeSucceeded(result)).toBe(expected);
  });
});

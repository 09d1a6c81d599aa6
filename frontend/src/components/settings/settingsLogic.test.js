import { describe, expect, test } from 'vitest';
import { POOLS, buildProxy, clampPool, configPairs, formFromConfig, parseProxy, proxyErrorKey, saveCalls, settleSave, testAddress } from './settingsLogic.js';

describe('pools', () => {
  test.each([
    ['9', POOLS.video, 4],
    ['', POOLS.video, 3],
    ['abc', POOLS.file, 6],
    ['1', POOLS.mixed, 4],
    ['5', POOLS.mixed, 5],
  ])('%s -> %s', (v, p, want) => expect(clampPool(v, p)).toBe(want));
});

describe('proxy addresses', () => {
  test('a percent-encoded user reads back and is written again the same', () => {
    const stored = 'socks5://a%40b@127.0.0.1:1080';
    const p = parseProxy(stored);
    expect(p).toEqual({ type: 'socks5', host: '127.0.0.1', port: 1080, user: 'a@b', pass: '' });
    expect(buildProxy(p)).toBe(stored);
  });
  test('defaults and forms', () => {
    expect(parseProxy('')).toMatchObject({ type: 'none' });
    expect(parseProxy('proxy.local:8080')).toMatchObject({ type: 'http', host: 'proxy.local', port: 8080 });
    expect(parseProxy('http://u:p%3Aw@h')).toMatchObject({ user: 'u', pass: 'p:w', host: 'h', port: 0 });
    expect(buildProxy({ type: 'none', host: 'h' })).toBe('');
    expect(buildProxy({ type: 'http', host: '' })).toBe('');
    expect(buildProxy({ type: 'http', host: 'h', port: 0, user: '', pass: 'x' })).toBe('http://h');
    expect(testAddress({ type: 'http', host: 'h', port: 0, user: 'u', pass: 'p w' })).toBe('http://u:p%20w@h:0');
  });
  test('the Disabled card saves proxy as empty text', () => {
    const f = formFromConfig({ proxy: 'socks5://h:1' });
    const pairs = Object.fromEntries(configPairs({ ...f, proxy: { type: 'none', host: '', port: 0, user: '', pass: '' } }));
    expect(pairs.proxy).toBe('');
    expect(pairs.saved_proxies).toBe('[]');
  });
  test('stored values fall back to defaults', () => {
    expect(formFromConfig({ maxConcurrentDownloads: '0', downloadPoolVideo: 'x', debug: 'true' })).toMatchObject({
      downloadPath: './downloads', maxConcurrent: 8, poolVideo: 3, poolFile: 6, poolMixed: 4, debug: true, createChatFolders: false,
    });
  });
});

test.each([
  ['', 'network.proxy_error_unknown'],
  ['SOCKS5 authentication failed', 'network.proxy_error_auth_failed'],
  ['连接失败: Get "x": dial tcp: connect: Connection refused', 'network.proxy_error_refused'],
  ['i/o timeout', 'network.proxy_error_timeout'],
  ['lookup x: no such host', 'network.proxy_error_dns'],
  ['unsupported proxy scheme "ftp"', 'network.proxy_error_scheme'],
  ['代理地址为空', 'network.proxy_error_empty'],
  ['代理地址格式错误: bad', 'network.proxy_error_invalid_url'],
  ['address h: missing port in address', 'network.proxy_error_invalid_host_port'],
])('proxy failure %s', (text, key) => expect(proxyErrorKey(text).key).toBe(key));

test('status codes and the detail form', () => {
  expect(proxyErrorKey('Unexpected status code: 407')).toEqual({ key: 'network.proxy_error_bad_status', args: { code: '407' } });
  expect(proxyErrorKey('连接成功但状态码异常: 502').args).toEqual({ code: '502' });
  expect(proxyErrorKey('连接失败： something odd').args.msg).toBe('something odd');
  expect(proxyErrorKey('Connection failed: weird').args.msg).toBe('weird');
  expect(proxyErrorKey(`odd ${'z'.repeat(300)}`).args.msg).toHaveLength(181);
});

describe('a save the backend kept without the proxy passwords', () => {
  const t = (key, args) => (args ? `${key} ${JSON.stringify(args)}` : key);
  const form = {
    ...formFromConfig({ proxy: 'socks5://scout:pw@127.0.0.1:1080', saved_proxies: '[]' }),
    profiles: [{ id: 'p1', name: 'Office', type: 'socks5', host: '127.0.0.1', port: '1080', user: 'scout', pass: 'pw' }],
  };
  const warning = JSON.stringify({ key: 'common:errors.proxy_password_not_kept', args: { detail: 'no session bus' } });
  const settled = saveCalls(form).map(({ field }) => ({
    status: 'fulfilled',
    value: field === 'proxy' || field === 'profiles' ? { success: true, warning } : { success: true },
  }));

  test('keeps the rest of the proxy, drops only the passwords and says why', () => {
    const { stored, revert, notice } = settleSave(form, formFromConfig({}), settled, t);
    expect(stored.proxy).toEqual({ ...form.proxy, pass: '' });
    expect(stored.profiles).toEqual([{ ...form.profiles[0], pass: '' }]);
    expect(revert).toEqual({ proxy: stored.proxy, profiles: stored.profiles });
    expect(stored.proxy.user).toBe('scout');
    expect(notice).toEqual({ text: expect.stringMatching(/^common:errors\.proxy_password_not_kept .*no session bus/), type: 'warning' });
  });

  test('a refusal of another field still says the refusal', () => {
    const refusedPath = settled.map((a, i) => (i === 0 ? { status: 'fulfilled', value: { success: false, message: 'disk full' } } : a));
    expect(settleSave(form, formFromConfig({}), refusedPath, t).notice.type).toBe('error');
  });
});

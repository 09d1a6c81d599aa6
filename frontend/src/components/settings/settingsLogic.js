// Pure helpers of the Settings screen: reading the stored values, proxy addresses, pool sizes, the
// proxy-test failure texts and what a save's answers mean.
import { succeeded } from '../../lib/answer.js';
import { translateBackendMessage } from '../../lib/translateBackendMessage.js';

export const POOLS = {
  video: { key: 'downloadPoolVideo', min: 3, max: 4, def: 3 },
  file: { key: 'downloadPoolFile', min: 6, max: 8, def: 6 },
  mixed: { key: 'downloadPoolMixed', min: 4, max: 6, def: 4 },
};

// An entry of a pool field: empty or unreadable gives the default, a number is kept within range.
export function clampPool(value, { min, max, def }) {
  const n = parseInt(String(value ?? '').trim(), 10);
  if (!Number.isFinite(n)) return def;
  return Math.min(max, Math.max(min, n));
}

export function positiveInt(value, def) {
  const n = parseInt(String(value ?? '').trim(), 10);
  return Number.isFinite(n) && n > 0 ? n : def;
}

function decode(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

export const NO_PROXY = { type: 'none', host: '', port: 0, user: '', pass: '' };

// scheme://[user[:password]@]host[:port] -> {type, host, port, user, pass}.
export function parseProxy(text) {
  const s = String(text ?? '').trim();
  if (!s) return { ...NO_PROXY };
  let type = 'http';
  let rest = s;
  const sep = s.indexOf('://');
  if (sep >= 0) {
    type = s.slice(0, sep).toLowerCase() || 'http';
    rest = s.slice(sep + 3);
  }
  const slash = rest.indexOf('/');
  if (slash >= 0) rest = rest.slice(0, slash);
  let user = '';
  let pass = '';
  const at = rest.lastIndexOf('@');
  if (at >= 0) {
    const info = rest.slice(0, at);
    rest = rest.slice(at + 1);
    const colon = info.indexOf(':');
    user = decode(colon >= 0 ? info.slice(0, colon) : info);
    pass = colon >= 0 ? decode(info.slice(colon + 1)) : '';
  }
  let host = rest;
  let port = 0;
  const m = /^(.*):(\d*)$/.exec(rest);
  if (m && !m[1].includes(':')) {
    host = m[1];
    port = m[2] ? parseInt(m[2], 10) : 0;
  } else if (/^\[.*\]:\d+$/.test(rest)) {
    const i = rest.lastIndexOf(':');
    host = rest.slice(0, i);
    port = parseInt(rest.slice(i + 1), 10);
  }
  return { type, host, port: Number.isFinite(port) ? port : 0, user, pass };
}

function credentials(p) {
  if (!p.user) return '';
  return `${encodeURIComponent(p.user)}${p.pass ? `:${encodeURIComponent(p.pass)}` : ''}@`;
}

// The `proxy` setting of the form: empty when the type is none or the host is empty.
export function buildProxy(p) {
  if (!p || p.type === 'none' || !String(p.host ?? '').trim()) return '';
  const port = Number(p.port) || 0;
  return `${p.type}://${credentials(p)}${p.host}${port ? `:${port}` : ''}`;
}

// The address a profile is tested with (the port always written).
export function testAddress(p) {
  return `${p.type}://${credentials(p)}${p.host}:${Number(p.port) || 0}`;
}

export function sameProxy(profile, current) {
  return (
    current.type !== 'none' &&
    profile.type === current.type &&
    profile.host === current.host &&
    Number(profile.port) === Number(current.port) &&
    (profile.user || '') === (current.user || '')
  );
}

export function parseProfiles(text) {
  try {
    const list = JSON.parse(String(text ?? ''));
    if (!Array.isArray(list)) return [];
    return list
      .filter((p) => p && typeof p === 'object')
      .map((p) => ({
        id: String(p.id ?? ''),
        name: String(p.name ?? ''),
        type: ['http', 'https', 'socks5'].includes(p.type) ? p.type : 'socks5',
        host: String(p.host ?? ''),
        port: Number(p.port) || 0,
        user: String(p.user ?? ''),
        pass: String(p.pass ?? ''),
      }));
  } catch {
    return [];
  }
}

// A proxy-test failure text -> {key, args} in the settings namespace.
export function proxyErrorKey(text) {
  const raw = String(text ?? '');
  const s = raw.toLowerCase();
  const has = (...w) => w.some((x) => s.includes(x));
  if (!raw.trim()) return { key: 'network.proxy_error_unknown' };
  if (has('authentication failed', 'username/password', 'no acceptable auth method')) return { key: 'network.proxy_error_auth_failed' };
  if (has('connection refused')) return { key: 'network.proxy_error_refused' };
  if (has('timeout')) return { key: 'network.proxy_error_timeout' };
  if (has('no such host', 'name resolution')) return { key: 'network.proxy_error_dns' };
  if (has('unsupported') && (has('proxy') || raw.includes('不支持的代理协议'))) return { key: 'network.proxy_error_scheme' };
  if (raw.includes('代理地址为空') || (has('proxy url') && has('empty'))) return { key: 'network.proxy_error_empty' };
  if (raw.includes('代理地址格式错误') || has('parse', 'invalid url')) return { key: 'network.proxy_error_invalid_url' };
  if (has('missing port', 'invalid port', 'too many colons')) return { key: 'network.proxy_error_invalid_host_port' };
  const status = /状态码异常[:：]?\s*(\d+)/.exec(raw) || /unexpected status(?: code)?[:：]?\s*(\d+)/i.exec(raw);
  if (status) return { key: 'network.proxy_error_bad_status', args: { code: status[1] } };
  let msg = raw.replace(/^\s*连接失败[:：]?\s*/, '');
  msg = msg.replace(/^\s*(?:connect|connection) failed:?\s*/i, '').trim();
  if (msg.length > 180) msg = `${msg.slice(0, 180)}…`;
  return { key: 'network.proxy_error_with_detail', args: { msg } };
}

// Form values from the stored settings (GetConfig's map of texts).
export function formFromConfig(config) {
  const c = config && typeof config === 'object' ? config : {};
  return {
    downloadPath: typeof c.downloadPath === 'string' && c.downloadPath ? c.downloadPath : './downloads',
    maxConcurrent: positiveInt(c.maxConcurrentDownloads, 8),
    poolVideo: clampPool(c.downloadPoolVideo, POOLS.video),
    poolFile: clampPool(c.downloadPoolFile, POOLS.file),
    poolMixed: clampPool(c.downloadPoolMixed, POOLS.mixed),
    createChatFolders: c.createChatFolders === 'true',
    debug: c.debug === 'true',
    proxy: parseProxy(c.proxy),
    profiles: parseProfiles(c.saved_proxies),
  };
}

// The SetConfig pairs of a save, each with the form field it writes: [key, value, field] (the
// download folder goes through SetDownloadPath).
export function configPairs(form) {
  return [
    ['maxConcurrentDownloads', String(form.maxConcurrent), 'maxConcurrent'],
    ['downloadPoolVideo', String(form.poolVideo), 'poolVideo'],
    ['downloadPoolFile', String(form.poolFile), 'poolFile'],
    ['downloadPoolMixed', String(form.poolMixed), 'poolMixed'],
    ['debug', form.debug ? 'true' : 'false', 'debug'],
    ['createChatFolders', form.createChatFolders ? 'true' : 'false', 'createChatFolders'],
    ['proxy', buildProxy(form.proxy), 'proxy'],
    ['saved_proxies', JSON.stringify(form.profiles), 'profiles'],
  ];
}

// Every call of a save of `form`: {field, name, args}.
export function saveCalls(form) {
  return [
    { field: 'downloadPath', name: 'SetDownloadPath', args: { path: form.downloadPath } },
    ...configPairs(form).map(([key, value, field]) => ({ field, name: 'SetConfig', args: { key, value } })),
  ];
}

// A form field (the proxy or the saved profiles) without its passwords.
function withoutPasswords(field, value) {
  if (field === 'proxy') return { ...value, pass: '' };
  if (field === 'profiles') return value.map((p) => ({ ...p, pass: '' }));
  return value;
}

// What the answers of a save (settled promises, in the order of saveCalls) mean for the screen:
// `stored`, the form as the backend now holds it; `revert`, the fields the backend did not take, with
// the value it still holds (the form shows what is stored, so "in use" marks only what was saved);
// `folderError`, why the backend refused the download folder ("" when it took it): the field keeps
// the folder as typed, marked with the reason (a cleared field shows the stored folder again); `notice`, the text the screen shows: the backend's own
// reason when it gave one, and that the rest was saved when only the folder was refused.
export function settleSave(form, stored, settled, t) {
  const next = { ...stored };
  const revert = {};
  let rejected = null;
  let refused = null;
  let folderError = '';
  let warned = null;
  const reason = (answer) => (typeof answer?.message === 'string' ? translateBackendMessage(answer.message, t) : '');
  saveCalls(form).forEach(({ field }, i) => {
    const answer = settled[i];
    if (answer?.status === 'fulfilled' && succeeded(answer.value)) {
      next[field] = form[field];
      // Kept without its passwords (no keyring to hold them): the form shows what is kept.
      if (typeof answer.value.warning === 'string' && answer.value.warning) {
        warned ??= answer.value.warning;
        next[field] = withoutPasswords(field, form[field]);
        revert[field] = next[field];
      }
      return;
    }
    if (field === 'downloadPath' && answer?.status === 'fulfilled' && String(form.downloadPath ?? '').trim()) {
      folderError = reason(answer.value) || t('save_failed');
      return;
    }
    revert[field] = stored[field];
    if (answer?.status === 'rejected') rejected ??= answer.reason;
    else refused ??= answer?.value ?? {};
  });
  let notice = { text: t('save_success'), type: 'success', ms: 1800 };
  if (rejected) notice = { text: rejected?.message ? String(rejected.message) : t('save_failed'), type: 'error' };
  else if (refused) {
    const why = reason(refused);
    notice = { text: why ? `${t('save_failed')}: ${why}` : t('save_failed'), type: 'error' };
  } else if (folderError) notice = { text: t('save_folder_refused'), type: 'error' };
  else if (warned) notice = { text: translateBackendMessage(warned, t), type: 'warning' };
  return { stored: next, revert, notice, folderError };
}

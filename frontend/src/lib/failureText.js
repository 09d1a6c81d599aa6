// A failure text of a download, a sign-in or an export (an operation's message, a task's or an
// item's stored error) as display text. The backend sends reasons as message keys, the engine's own
// words as their `detail`; texts stored by earlier versions are plain words, which are cleaned: the
// engine's output section and known prefixes cut, its bare exit texts and Telegram's RPC errors
// named for what they are. Words that are still none of the page's own stay out of its main text,
// in any language: the reason then says that the engine reported an error, and the words follow
// marked as the engine's (a detail line, or a line of their own in a single text).
import { translateBackendMessage } from './translateBackendMessage.js';

const PREFIXES = ['下载失败:', '下载聊天文件失败:', '导出消息失败:', '验证登录失败:', '登出失败:'];

// The keys that only say "it failed" before the engine's words: the words, cleaned, say more, and
// the screen names what failed.
const WORDS_ONLY = new Set(['common:errors.download_failed', 'common:errors.export_failed_detail']);

// Telegram's RPC error inside plain words ("rpc error code 400: CHANNEL_PRIVATE").
const RPC = /rpc error code (\d+): ([A-Z][A-Z0-9_]*)/;

function parseKeyJson(text) {
  if (!text.startsWith('{') || !text.endsWith('}')) return null;
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && typeof v.key === 'string' ? v : null;
  } catch {
    return null;
  }
}

// {text} when the words name a known reason, {words} (cleaned) when they are only the engine's.
function cleanPlain(value, t) {
  let text = value;
  const brk = text.search(/\r?\n输出:/);
  if (brk >= 0) text = text.slice(0, brk);
  else {
    const at = text.indexOf('输出:');
    if (at >= 0 && at < 80) text = text.slice(0, at);
  }
  text = text.trim().split(/\r?\n/)[0].trim();
  for (const p of PREFIXES) {
    if (text.startsWith(p)) {
      text = text.slice(p.length).trim();
      break;
    }
  }
  const rpc = RPC.exec(text);
  if (rpc) return { text: t('common:errors.telegram_refused', { code: rpc[1], type: rpc[2] }) };
  const lower = text.toLowerCase();
  if (lower.includes('auth failed') || lower.includes('relogin')) return { text: t('manual_download:messages.auth_failed') };
  if (lower.includes('not accessible') || lower.includes('no permission')) {
    return { text: t('manual_download:messages.download_no_permission') };
  }
  if (lower.startsWith('exit status') || /^exit status \d+$/i.test(text)) return { text: t('manual_download:messages.api_failed') };
  return text ? { words: text } : { text: '' };
}

// {text} of a failure in the page's words, or {words}: the engine's, which the page has none for.
function failureReading(value, t) {
  const text = typeof value === 'string' ? value.trim() : '';
  if (!text) return { text: '' };
  const parsed = parseKeyJson(text);
  if (parsed) {
    const args = parsed.args && typeof parsed.args === 'object' ? parsed.args : {};
    const detail = typeof args.detail === 'string' ? args.detail.trim() : '';
    if (WORDS_ONLY.has(parsed.key) && detail && Object.keys(args).length === 1) return failureReading(detail, t);
    const found = translateBackendMessage(text, t);
    if (found !== text) return { text: found };
  }
  return cleanPlain(text, t);
}

const engineReported = (t) => t('common:errors.engine_reported');

// An operation's message or a stored error as display text ('' when there is none): the engine's
// own words stand on a line of their own after the page's sentence, marked as the engine's.
export function cleanFailureText(value, t) {
  const read = failureReading(value, t);
  if (!read.words) return read.text;
  return `${engineReported(t)}\n${t('common:engine_words')} ${read.words}`;
}

// The engine's own words under a failure: the `detail` of the innermost reason (a key's detail, or
// the detail of a reason carried as its `error` or `detail`), its first line; '' when the failure
// holds none.
export function failureWords(value, depth = 0) {
  const text = typeof value === 'string' ? value.trim() : '';
  const parsed = depth < 4 ? parseKeyJson(text) : null;
  if (!parsed) return depth > 0 ? text.split(/\r?\n/)[0].trim() : '';
  const args = parsed.args && typeof parsed.args === 'object' ? parsed.args : {};
  for (const name of ['error', 'detail']) {
    const inner = typeof args[name] === 'string' ? args[name].trim() : '';
    if (parseKeyJson(inner)) return failureWords(inner, depth + 1);
  }
  return typeof args.detail === 'string' ? failureWords(args.detail, depth + 1) : '';
}

// A failure as the page shows it where a reason stands: its text, and the engine's words beside it
// ('' when the text already says them).
export function failureParts(value, t) {
  const read = failureReading(value, t);
  if (read.words) return { text: engineReported(t), detail: read.words };
  const { text } = read;
  const raw = typeof value === 'string' ? value.trim() : '';
  // Plain words stored by an earlier version keep Telegram's error beside its name.
  const plainRpc = !parseKeyJson(raw) && RPC.test(raw) ? raw.split(/\r?\n/)[0].trim() : '';
  const words = text ? plainRpc || failureWords(value) : '';
  return { text, detail: words && !text.includes(words) ? words : '' };
}

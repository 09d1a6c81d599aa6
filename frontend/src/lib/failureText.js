// A failure text of a download (an operation's message or a task's stored error) as display text:
// message keys translated, the engine's output section and known prefixes cut, and the engine's bare
// exit texts named for what they mean.
import { translateBackendMessage } from './translateBackendMessage.js';

const PREFIXES = ['下载失败:', '下载聊天文件失败:', '导出消息失败:', '验证登录失败:', '登出失败:'];

// An operation's message or a task's error as display text ('' when there is none).
export function cleanFailureText(value, t) {
  let text = typeof value === 'string' ? value.trim() : '';
  if (!text) return '';
  if (text.startsWith('{') && text.endsWith('}')) {
    const found = translateBackendMessage(text, t);
    if (found !== text) return found;
  }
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
  const lower = text.toLowerCase();
  if (lower.includes('auth failed') || lower.includes('relogin')) return t('manual_download:messages.auth_failed');
  if (lower.includes('not accessible') || lower.includes('no permission')) {
    return t('manual_download:messages.download_no_permission');
  }
  if (lower.startsWith('exit status') || /^exit status \d+$/i.test(text)) return t('manual_download:messages.api_failed');
  return text;
}

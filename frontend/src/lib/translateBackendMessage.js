// Turns a message returned by the backend into display text.
//
// The backend sends either message-key JSON ({"key":"...","args":{...}}), a bare "messages.xxx"
// key, or plain text (an engine or library error). `t` is the screen's translation function, bound
// to its namespace. The arguments are handed to i18next as replacement values only, so an argument
// named `ns`, `count`, `context` or `lng` cannot change the lookup, and values are inserted as they
// are: "$&", "{{x}}" and "$t(...)" inside a value stay literal.

function lookup(t, key, args) {
  const opts = { replace: args && typeof args === 'object' && !Array.isArray(args) ? args : {} };
  opts.returnObjects = true;
  // A placeholder without a value reads as nothing rather than showing "{{name}}".
  opts.missingInterpolationHandler = () => '';
  const res = t(key, opts);
  if (typeof res !== 'string') return null;
  // A key without text comes back as its own path (with or without the namespace).
  const colon = key.indexOf(':');
  const path = colon >= 0 ? key.slice(colon + 1) : key;
  if (res === key || res === path) return null;
  return res;
}

function keyPath(key) {
  if (key.includes(':')) return key;
  if (key.startsWith('messages.')) return key;
  return `messages.${key}`;
}

export function translateBackendMessage(message, t) {
  if (typeof message !== 'string') return '';
  const text = message.trim();
  if (!text) return '';
  if (text.startsWith('{') && text.endsWith('}')) {
    let parsed;
    try {
      parsed = JSON.parse(text);
    } catch {
      return text;
    }
    const key = parsed && typeof parsed.key === 'string' ? parsed.key.trim() : '';
    if (!key) return text;
    return lookup(t, keyPath(key), parsed.args) ?? text;
  }
  if (text.startsWith('messages.')) return lookup(t, text) ?? text;
  return text;
}

export default translateBackendMessage;

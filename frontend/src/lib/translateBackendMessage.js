// Turns a message returned by the backend into display text.
//
// The backend sends either message-key JSON ({"key":"...","args":{...}}), a bare "messages.xxx"
// key, or plain text (an engine or library error). `t` is the screen's translation function, bound
// to its namespace. The arguments are handed to i18next as replacement values only, so an argument
// named `ns`, `count`, `context` or `lng` cannot change the lookup, and values are inserted as they
// are: "$&", "{{x}}" and "$t(...)" inside a value stay literal. An argument that is itself
// message-key JSON (an error passed on as the `error` or `detail` of another) is translated first,
// so the user reads one sentence.

// Nesting deeper than this is shown as it stands.
const MAX_DEPTH = 4;

function parseKeyJson(text) {
  if (!text.startsWith('{') || !text.endsWith('}')) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function translatedArgs(args, t, depth) {
  if (!args || typeof args !== 'object' || Array.isArray(args)) return {};
  const out = {};
  for (const [name, value] of Object.entries(args)) {
    out[name] = typeof value === 'string' && depth < MAX_DEPTH ? translateMessage(value, t, depth + 1) : value;
  }
  return out;
}

function lookup(t, key, args) {
  const opts = { replace: args };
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

// A text without a translation reads as itself, trimmed (engine output ends in a line break), at
// the top as inside another message.
function translateMessage(message, t, depth) {
  const text = message.trim();
  const fallback = text;
  if (!text) return fallback;
  const parsed = parseKeyJson(text);
  if (parsed !== undefined) {
    const key = parsed && typeof parsed.key === 'string' ? parsed.key.trim() : '';
    if (!key) return fallback;
    return lookup(t, keyPath(key), translatedArgs(parsed.args, t, depth)) ?? fallback;
  }
  // Inside another message only key JSON is translated: a plain argument stays as it is.
  if (depth === 0 && text.startsWith('messages.')) return lookup(t, text, {}) ?? fallback;
  return fallback;
}

export function translateBackendMessage(message, t) {
  if (typeof message !== 'string') return '';
  return translateMessage(message, t, 0);
}

export default translateBackendMessage;

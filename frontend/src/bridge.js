// The one way the page reaches the backend:
//   call(name, ...args) -> Promise of the result
//   on(eventName, callback) -> unsubscribe
//   callRows(name, member, onRows, ...args) -> Promise of the result, for answers with a big list
// In the desktop window the web view carries calls through a script-message handler and answers by
// calling window.__ferryDeliver(x), x being one message or an array of messages in order (the window
// hands over what piled up during one pass of its main loop). In a browser (the loopback transport) calls are
// POST /call/<name> and events arrive as Server-Sent Events at /events, both with the token in the
// X-Ferry-Token header. The token comes in the start address's fragment (#token=…, which no server
// sees); it is kept in session storage and removed from the address bar.

import { createBudget, createRowSplitter, endRows, feedRows, handOnResult } from './lib/rowStream.js';

const listeners = new Map(); // event name -> Set of callbacks
const snapshots = new Map(); // event name -> array of its callbacks, made again after a change
const pending = new Map(); // call id -> {resolve, reject}
let nextId = 1;

const TOKEN_KEY = 'ferryToken';

function dispatchEvent(name, payload) {
  let list = snapshots.get(name);
  if (!list) {
    const set = listeners.get(name);
    if (!set) return;
    list = [...set];
    snapshots.set(name, list);
  }
  for (const cb of list) {
    try {
      cb(payload);
    } catch (e) {
      console.error('event listener failed', name, e);
    }
  }
}

function nativeHandler() {
  return typeof window !== 'undefined' && window.webkit?.messageHandlers?.ferry;
}

// Messages from the desktop shell: {id, result} | {id, error} | {event, payload}, as an object or its
// JSON text, alone or as an array handed on in order. A big answer comes alone; when it answers
// callRows, its rows are read a slice at a time.
function deliver(message) {
  if (typeof message === 'string' && message.length >= BIG_MESSAGE && deliverRows(message)) return;
  const msg = typeof message === 'string' ? JSON.parse(message) : message;
  if (Array.isArray(msg)) {
    for (const m of msg) {
      try {
        deliverOne(typeof m === 'string' ? JSON.parse(m) : m);
      } catch (e) {
        console.error('message could not be delivered', e);
      }
    }
    return;
  }
  deliverOne(msg);
}

function settle(p, msg) {
  if (Object.prototype.hasOwnProperty.call(msg, 'error')) p.reject(new Error(String(msg.error)));
  else p.resolve(msg.result);
}

function deliverOne(msg) {
  if (msg && typeof msg.event === 'string') {
    dispatchEvent(msg.event, msg.payload);
    return;
  }
  if (msg && msg.id == null && Object.prototype.hasOwnProperty.call(msg, 'error')) {
    giveUpUnanswered(String(msg.error));
    return;
  }
  const p = pending.get(msg?.id);
  if (!p) return;
  pending.delete(msg.id);
  settle(p, msg);
}

// The window answers a message whose id it could not read with {id: null, error} at once. The call it
// belongs to is one of those waiting now, so each of them that still has no answer after
// GIVE_UP_MS gives up with that error instead of waiting for ever.
const GIVE_UP_MS = 10000;
function giveUpUnanswered(error) {
  const waiting = [...pending.keys()];
  setTimeout(() => {
    for (const id of waiting) {
      const p = pending.get(id);
      if (!p) continue;
      pending.delete(id);
      p.reject(new Error(error));
    }
  }, GIVE_UP_MS);
}

const BIG_MESSAGE = 1 << 20; // the shell's own bound for a message that goes alone

// The answer `text` to a callRows call, read a slice at a time; false when it answers no such call.
function deliverRows(text) {
  const id = Number(/^\{"id":(\d+),/.exec(text)?.[1]);
  const p = pending.get(id);
  if (!p?.rows) return false;
  pending.delete(id);
  const { member, onRows, budget } = p.rows;
  const split = createRowSplitter(member, `{"id":${id},"result":{${JSON.stringify(member)}:[`);
  feedRows(split, text, onRows, budget)
    .then(() => settle(p, endRows(split, onRows)))
    .catch((e) => p.reject(e));
  return true;
}

// The token of the loopback transport: taken from the address's fragment (and removed from the address
// bar, leaving path and query, e.g. ?lng=zh, as they are), else the one kept for this tab.
function takeToken(win = window) {
  const parts = win.location.hash.replace(/^#/, '').split('&').filter(Boolean);
  const found = parts.find((p) => p.startsWith('token='));
  if (found) {
    const token = decodeURIComponent(found.slice('token='.length));
    try {
      win.sessionStorage.setItem(TOKEN_KEY, token);
    } catch {
      // storage refused: the token lives for this page only
    }
    const rest = parts.filter((p) => p !== found).join('&');
    win.history.replaceState(win.history.state, '', win.location.pathname + win.location.search + (rest ? `#${rest}` : ''));
    return token;
  }
  try {
    return win.sessionStorage.getItem(TOKEN_KEY) || '';
  } catch {
    return '';
  }
}

let token = '';
if (typeof window !== 'undefined' && !nativeHandler()) token = takeToken();

// Reads Server-Sent Events from text chunks: calls onEvent(name, data) for each complete event and
// onRetry(ms) for a "retry:" field. Returns push(chunk); the events of one chunk are handed on within
// that push.
function createEventParser(onEvent, onRetry = () => {}) {
  let buffer = '';
  let name = '';
  let data = [];
  return (chunk) => {
    buffer += chunk;
    const lines = buffer.split(/\r\n|\r|\n/);
    buffer = lines.pop(); // an unfinished line waits for the next chunk
    for (const line of lines) {
      if (line === '') {
        if (data.length) onEvent(name || 'message', data.join('\n'));
        name = '';
        data = [];
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') name = value;
      else if (field === 'data') data.push(value);
      else if (field === 'retry' && /^\d+$/.test(value)) onRetry(Number(value));
    }
  };
}

function deliverStreamEvent(name, data) {
  let payload = null;
  try {
    payload = JSON.parse(data);
  } catch {
    payload = data;
  }
  dispatchEvent(name, payload);
}

// One event stream for the page, read with fetch (EventSource cannot send a header) and opened again
// after it ends.
let streamStarted = false;
function ensureEventStream() {
  if (streamStarted || nativeHandler() || typeof fetch === 'undefined' || typeof window === 'undefined') return;
  streamStarted = true;
  let retryMs = 1000;
  const open = async () => {
    try {
      const res = await fetch('/events', { headers: { 'X-Ferry-Token': token }, cache: 'no-store' });
      if (res.ok && res.body) {
        const push = createEventParser(deliverStreamEvent, (ms) => (retryMs = ms));
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          // Everything a read brought is parsed and handed to the listeners in this one task.
          push(decoder.decode(value, { stream: true }));
        }
      }
    } catch {
      // the stream ended or could not open: try again below
    }
    setTimeout(open, retryMs);
  };
  open();
}

if (typeof window !== 'undefined') {
  window.__ferryDeliver = deliver;
}

function failedAnswer(res, body) {
  if (!res.ok || Object.prototype.hasOwnProperty.call(body, 'error')) {
    return new Error(String(body.error ?? `HTTP ${res.status}`));
  }
  return null;
}

// A call through the window's script-message handler; `rows` ({member, onRows, budget}) when the
// answer's list is to be read a slice at a time.
function postNative(native, name, args, rows) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject, rows });
    native.postMessage(JSON.stringify({ id, name, args }));
  });
}

export function call(name, ...args) {
  const native = nativeHandler();
  if (native) return postNative(native, name, args);
  return fetch(`/call/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Ferry-Token': token },
    body: JSON.stringify(args),
  }).then(async (res) => {
    const body = await res.json().catch(() => ({ error: `HTTP ${res.status}` }));
    const failed = failedAnswer(res, body);
    if (failed) throw failed;
    return body.result;
  });
}

// Hands the rows of the list `member` of the result to onRows(rows) a slice at a time, each slice
// in a short task, and resolves with the result, its `member` then holding the number of rows
// handed on (or whatever else the answer put there when it was no list). The loopback transport
// reads the rows as the answer arrives, the window as it takes its text.
export async function callRows(name, member, onRows, ...args) {
  const budget = createBudget();
  const native = nativeHandler();
  if (native || typeof fetch === 'undefined') {
    const result = await (native ? postNative(native, name, args, { member, onRows, budget }) : call(name, ...args));
    return handOnResult(result, member, onRows, budget);
  }
  const res = await fetch(`/call/${encodeURIComponent(name)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Ferry-Token': token },
    body: JSON.stringify(args),
  });
  const split = createRowSplitter(member);
  let body;
  try {
    if (!res.body) throw new Error('no body');
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    for (;;) {
      const { value, done } = await reader.read();
      await feedRows(split, done ? decoder.decode() : decoder.decode(value, { stream: true }), onRows, budget);
      if (done) break;
    }
    body = endRows(split, onRows);
  } catch {
    body = { error: `HTTP ${res.status}` };
  }
  const failed = failedAnswer(res, body);
  if (failed) throw failed;
  return handOnResult(body.result, member, onRows, budget);
}

export function on(eventName, callback) {
  if (!listeners.has(eventName)) listeners.set(eventName, new Set());
  listeners.get(eventName).add(callback);
  snapshots.delete(eventName);
  ensureEventStream();
  return () => {
    listeners.get(eventName)?.delete(callback);
    snapshots.delete(eventName);
  };
}

// For tests of page logic.
export const __test = { deliver, dispatchEvent, takeToken, createEventParser, pending };

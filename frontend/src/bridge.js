// The one way the page reaches the backend:
//   call(name, ...args) -> Promise of the result
//   on(eventName, callback) -> unsubscribe
// In the desktop window the web view carries calls through a script-message handler and answers by
// calling window.__ferryDeliver(message). In a browser (the loopback transport) calls are
// POST /call/<name> and events arrive as Server-Sent Events at /events.

const listeners = new Map(); // event name -> Set of callbacks
const pending = new Map(); // call id -> {resolve, reject}
let nextId = 1;

function dispatchEvent(name, payload) {
  const set = listeners.get(name);
  if (!set) return;
  for (const cb of [...set]) {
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

// Messages from the desktop shell: {id, result} | {id, error} | {event, payload}.
function deliver(message) {
  const msg = typeof message === 'string' ? JSON.parse(message) : message;
  if (msg && typeof msg.event === 'string') {
    dispatchEvent(msg.event, msg.payload);
    return;
  }
  const p = pending.get(msg?.id);
  if (!p) return;
  pending.delete(msg.id);
  if (Object.prototype.hasOwnProperty.call(msg, 'error')) p.reject(new Error(String(msg.error)));
  else p.resolve(msg.result);
}

let eventSource = null;
function ensureEventStream() {
  if (eventSource || typeof EventSource === 'undefined' || nativeHandler()) return;
  eventSource = new EventSource('/events', { withCredentials: true });
}

function subscribeStream(name) {
  ensureEventStream();
  if (!eventSource) return;
  if (!subscribeStream.known) subscribeStream.known = new Set();
  if (subscribeStream.known.has(name)) return;
  subscribeStream.known.add(name);
  eventSource.addEventListener(name, (ev) => {
    let payload = null;
    try {
      payload = JSON.parse(ev.data);
    } catch {
      payload = ev.data;
    }
    dispatchEvent(name, payload);
  });
}

if (typeof window !== 'undefined') {
  window.__ferryDeliver = deliver;
}

export function call(name, ...args) {
  const native = nativeHandler();
  if (native) {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      native.postMessage(JSON.stringify({ id, name, args }));
    });
  }
  return fetch(`/call/${encodeURIComponent(name)}`, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  }).then(async (res) => {
    const body = await res.json().catch(() => ({ error: `HTTP ${res.status}` }));
    if (!res.ok || Object.prototype.hasOwnProperty.call(body, 'error')) {
      throw new Error(String(body.error ?? `HTTP ${res.status}`));
    }
    return body.result;
  });
}

export function on(eventName, callback) {
  if (!listeners.has(eventName)) listeners.set(eventName, new Set());
  listeners.get(eventName).add(callback);
  subscribeStream(eventName);
  return () => listeners.get(eventName)?.delete(callback);
}

// For tests of page logic.
export const __test = { deliver, dispatchEvent };

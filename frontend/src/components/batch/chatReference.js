// Chat references typed by the user: Saved Messages, numeric ids, @names and t.me links.
export const SAVED_LABEL = 'Saved Messages';
export const SAVED_ID = '__saved__';

export function isSavedMessages(text) {
  const v = String(text ?? '').trim();
  return v === SAVED_LABEL || v === SAVED_ID;
}

const TME_LINK = /t\.me\/(?:c\/)?([A-Za-z0-9_]+)/i;

// The reference to send: "__saved__", digits, a bare name from @name or a t.me link, else the trimmed text.
export function normalizeChatReference(text) {
  const v = String(text ?? '').trim();
  if (isSavedMessages(v)) return SAVED_ID;
  if (!v) return '';
  if (/^\d+$/.test(v)) return v;
  if (v.startsWith('@')) return v.slice(1);
  const m = TME_LINK.exec(v);
  if (m) return m[1];
  return v;
}

// How the field shows a reference: Saved Messages by its name, the rest as normalised.
export function displayChatReference(text) {
  const ref = normalizeChatReference(text);
  return ref === SAVED_ID ? SAVED_LABEL : ref;
}

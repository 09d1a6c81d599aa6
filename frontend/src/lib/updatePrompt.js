// Which update prompt to show after an update:prompt event.
export const PROMPT_KINDS = [
  'network_error',
  'invalid_version',
  'unparsable_version',
  'up_to_date',
  'update_available',
  'force_update',
];

const text = (v) => (typeof v === 'string' ? v : '');

// current: the prompt on screen (or null); payload: the event. Returns the prompt to show.
// A forced update stays until it is answered; an unknown kind changes nothing.
export function nextPrompt(current, payload) {
  const kind = payload && typeof payload.kind === 'string' ? payload.kind : '';
  if (!PROMPT_KINDS.includes(kind)) return current;
  if (current && current.kind === 'force_update' && current.open) return current;
  return {
    open: true,
    kind,
    current: text(payload.current),
    latest: text(payload.latest),
    notes: text(payload.notes),
    notesZh: text(payload.notesZh),
    notesEn: text(payload.notesEn),
    downloadUrl: text(payload.downloadUrl).trim(),
    manual: payload.manual === true,
  };
}

export function promptNotes(prompt, lang) {
  if (!prompt) return '';
  const own = lang === 'zh' ? prompt.notesZh : prompt.notesEn;
  return (own && own.trim() ? own : prompt.notes || '').trim();
}

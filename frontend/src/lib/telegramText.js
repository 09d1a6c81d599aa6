// Texts that come from Telegram (file names, chat titles, message texts) are outside input: a name
// can carry the characters that steer the direction of text, so that "new<RLO>gnp.exe" reads as
// "newexe.png". Such a name is shown isolated from the text around it, with every direction control
// turned into a visible mark in the place where it stands.

// The direction controls, each with the short name its mark shows.
export const DIRECTION_CONTROLS = {
  '\u061C': 'ALM',
  '\u200E': 'LRM',
  '\u200F': 'RLM',
  '\u202A': 'LRE',
  '\u202B': 'RLE',
  '\u202C': 'PDF',
  '\u202D': 'LRO',
  '\u202E': 'RLO',
  '\u2066': 'LRI',
  '\u2067': 'RLI',
  '\u2068': 'FSI',
  '\u2069': 'PDI',
};

const CONTROL_RUN = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

const codeOf = (ch) => `U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`;

// The text in pieces: {text} for ordinary runs and {mark, code} for each direction control, in order.
export function splitDirectionControls(value) {
  const text = value == null ? '' : String(value);
  const parts = [];
  let last = 0;
  for (const m of text.matchAll(CONTROL_RUN)) {
    if (m.index > last) parts.push({ text: text.slice(last, m.index) });
    parts.push({ mark: DIRECTION_CONTROLS[m[0]], code: codeOf(m[0]) });
    last = m.index + 1;
  }
  if (last < text.length) parts.push({ text: text.slice(last) });
  return parts;
}

// The text with every direction control written as its visible mark, "[RLO]".
export function revealDirectionControls(value) {
  return splitDirectionControls(value)
    .map((p) => (p.mark ? `[${p.mark}]` : p.text))
    .join('');
}

// For a plain text that is put into a sentence (a toast, a hover text): the controls revealed and the
// whole set apart by the isolate characters FSI ... PDI, so it cannot reorder the sentence around it.
export function isolateText(value) {
  const text = revealDirectionControls(value);
  return text ? `\u2068${text}\u2069` : '';
}

// Date and time display for the screens. One formatter per locale and kind is made and kept.
const OPTIONS = {
  time: { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' },
  date: { year: 'numeric', month: '2-digit', day: '2-digit' },
  short: { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' },
  datetime: {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hourCycle: 'h23',
  },
};

const formatters = new Map();

function formatterFor(locale, kind) {
  const id = `${locale || ''}|${kind}`;
  let f = formatters.get(id);
  if (!f) {
    try {
      f = new Intl.DateTimeFormat(locale || undefined, OPTIONS[kind]);
    } catch {
      f = new Intl.DateTimeFormat(undefined, OPTIONS[kind]);
    }
    formatters.set(id, f);
  }
  return f;
}

export function toDate(value) {
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value;
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return null;
    const d = new Date(value);
    return Number.isNaN(d.getTime()) ? null : d;
  }
  if (typeof value === 'string') {
    const s = value.trim();
    if (!s) return null;
    const d = new Date(s);
    return Number.isNaN(d.getTime()) ? null : d;
  }
  return null;
}

export function formatDateTime(value, locale, kind = 'datetime') {
  const d = toDate(value);
  if (!d) return '';
  const k = Object.prototype.hasOwnProperty.call(OPTIONS, kind) ? kind : 'datetime';
  return formatterFor(locale, k).format(d);
}

export default formatDateTime;

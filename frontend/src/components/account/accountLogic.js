// Input rules and event readings of the sign-in form.

// Cuts a text to at most `max` characters (code points, so no half characters remain).
export function limitText(value, max) {
  const chars = Array.from(String(value ?? ''));
  return chars.length > max ? chars.slice(0, max).join('') : chars.join('');
}

// The namespace field: at most 10 characters for desktop and code sign-in, no limit for QR.
export function limitNamespace(value, loginType) {
  return loginType === 'qr' ? String(value ?? '') : limitText(value, 10);
}

// Phone: blanks around removed, digits only behind one leading "+", at most 15 digits.
export function sanitizePhone(value) {
  const text = String(value ?? '').trim();
  const digits = text.replace(/\D/g, '').slice(0, 15);
  if (digits) return `+${digits}`;
  return text.startsWith('+') ? '+' : '';
}

// Code: digits only, at most 10.
export function sanitizeCode(value) {
  return String(value ?? '').replace(/\D/g, '').slice(0, 10);
}

// What a QR output line does: 'ignore', 'active' (session runs) or 'verifying' (the box shows verifying).
export function qrOutputEffect(line) {
  const text = typeof line === 'string' ? line : '';
  if (!text.trim()) return 'ignore';
  const lower = text.toLowerCase();
  if (lower.startsWith('warn:') || lower.includes('if data exists in the namespace') || lower.includes('scan qr code')) {
    return 'ignore';
  }
  return lower.includes('success') ? 'active' : 'verifying';
}

// What a QR error event's reason (the backend's message key) means: 'invalid' (wrong two-step
// password), 'required' or 'other'.
export function qrErrorKind(message) {
  let key = '';
  try {
    key = String(JSON.parse(String(message ?? ''))?.key ?? '');
  } catch {
    key = '';
  }
  if (key === 'common:errors.password_invalid') return 'invalid';
  if (key === 'common:errors.password_required') return 'required';
  return 'other';
}

export const ACCOUNT_STATUSES = ['active', 'inactive', 'expired', 'checking'];

// An event for another namespace than the running session's is not ours.
export function foreignQrEvent(payload, sessionNamespace) {
  const ns = payload && typeof payload.namespace === 'string' ? payload.namespace : '';
  return Boolean(ns && sessionNamespace && ns !== sessionNamespace);
}

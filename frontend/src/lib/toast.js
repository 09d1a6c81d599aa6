// How long a toast stays: a given finite number of milliseconds (below 0 counts as 0, and 0 means
// until dismissed); without one, errors and warnings stay until dismissed, others last 3 s.
export const DEFAULT_TOAST_MS = 3000;

export function toastDuration(type, duration) {
  if (typeof duration === 'number' && Number.isFinite(duration)) return Math.max(0, duration);
  return type === 'error' || type === 'warning' ? 0 : DEFAULT_TOAST_MS;
}

export const TOAST_TYPES = ['success', 'error', 'warning', 'info'];

export function toastType(type) {
  return TOAST_TYPES.includes(type) ? type : 'info';
}

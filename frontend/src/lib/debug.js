// Trace lines go to the console only while localStorage "debug" is "1".
export function debugEnabled() {
  try {
    return typeof localStorage !== 'undefined' && localStorage.getItem('debug') === '1';
  } catch {
    return false;
  }
}

export function trace(...args) {
  if (debugEnabled()) console.log('[ferry]', ...args);
}

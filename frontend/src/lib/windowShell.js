// Window functions of the desktop shell, reached as operations of the backend.
import { call } from '../bridge.js';

export const WINDOW_OPS = {
  platform: 'GetPlatform',
  minimise: 'WindowMinimise',
  toggleMaximise: 'WindowToggleMaximise',
  quit: 'WindowQuit',
  openURL: 'BrowserOpenURL',
  startDrag: 'WindowStartDrag',
};

function quietly(name, ...args) {
  return call(name, ...args).catch((e) => {
    console.error(`${name} failed`, e);
    return undefined;
  });
}

export const windowShell = {
  minimise: () => quietly(WINDOW_OPS.minimise),
  toggleMaximise: () => quietly(WINDOW_OPS.toggleMaximise),
  quit: () => quietly(WINDOW_OPS.quit),
  openURL: (url) => quietly(WINDOW_OPS.openURL, url),
  startDrag: () => quietly(WINDOW_OPS.startDrag),
};

// "darwin", "windows", "linux" or "" when the shell cannot say.
export function normalizePlatform(value) {
  const s = String((value && typeof value === 'object' ? value.platform ?? value.os : value) ?? '')
    .trim()
    .toLowerCase();
  if (s === 'darwin' || s === 'mac' || s === 'macos' || s === 'osx') return 'darwin';
  if (s === 'windows' || s === 'win32' || s === 'win') return 'windows';
  if (s === 'linux' || s.includes('linux') || s === 'freebsd') return 'linux';
  return '';
}

let platformPromise = null;
export function getPlatform() {
  if (!platformPromise) {
    platformPromise = call(WINDOW_OPS.platform)
      .then(normalizePlatform)
      .catch(() => '');
  }
  return platformPromise;
}
// For tests: ask the backend again at the next call.
getPlatform.reset = () => {
  platformPromise = null;
};

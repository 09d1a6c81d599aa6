import { describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import i18next from 'i18next';
import { I18nextProvider } from 'react-i18next';
import { createI18n } from '../i18n.js';

const listeners = new Map();
vi.mock('../bridge.js', () => ({
  call: () => Promise.reject(new Error('not used')),
  on: (name, cb) => {
    listeners.set(name, cb);
    return () => listeners.delete(name);
  },
}));
const { taskUpdateNotice, useTaskNotices } = await import('./useTaskNotices.js');

const i18n = createI18n(i18next.createInstance(), { lng: 'en', detection: { order: [] } });
const key = (k, args) => JSON.stringify({ args, key: k });
const full = key('common:errors.download_folder_full', { path: '/media/dl' });
const readOnly = key('common:errors.download_folder_not_writable', { path: '/media/dl' });

describe('taskUpdateNotice', () => {
  it.each([
    ['en', full, 'The download folder is full: /media/dl'],
    ['en', readOnly, 'The download folder cannot be written: /media/dl'],
    ['zh', full, '下载目录空间不足：/media/dl'],
    ['zh', readOnly, '下载目录无法写入：/media/dl'],
  ])('%s: %s', (lng, message, text) => {
    const payload = { taskId: 't1', status: 'paused', message };
    expect(taskUpdateNotice(payload, i18n.getFixedT(lng))).toEqual({ message: text, type: 'warning' });
  });

  it('shows nothing for an update without a message', () => {
    const t = i18n.getFixedT('en');
    for (const payload of [{ taskId: 't1', status: 'paused' }, { status: 'cancelled' }, { message: '  ' }, { message: 7 }, null])
      expect(taskUpdateNotice(payload, t)).toBeNull();
  });
});

describe('useTaskNotices', () => {
  it('toasts the message of a task update until the store goes', () => {
    const showToast = vi.fn();
    const wrapper = ({ children }) => <I18nextProvider i18n={i18n}>{children}</I18nextProvider>;
    const { unmount } = renderHook(() => useTaskNotices(showToast), { wrapper });
    const send = (p) => act(() => listeners.get('download:task:update')(p));
    send({ taskId: 't1', status: 'downloading' });
    send({ taskId: 't1', status: 'paused', message: full });
    expect(showToast.mock.calls).toEqual([['The download folder is full: /media/dl', 'warning']]);
    unmount();
    expect(listeners.has('download:task:update')).toBe(false);
  });
});

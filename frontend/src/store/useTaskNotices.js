// Why a download task stopped on its own: a `download:task:update` that carries a `message` (the
// download folder is full or cannot be written) is shown as a warning toast in the page's language.
// Every other task update is left to the screens that follow the task.
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { on } from '../bridge.js';
import { useLatest } from '../hooks/useLatest.js';
import { translateBackendMessage } from '../lib/translateBackendMessage.js';

// The toast of one task update, or null when it carries no message.
export function taskUpdateNotice(payload, t) {
  const message = payload && typeof payload.message === 'string' ? payload.message : '';
  const text = translateBackendMessage(message, t);
  return text ? { message: text, type: 'warning' } : null;
}

// Listens for the whole life of the page's store.
export function useTaskNotices(showToast) {
  const { t } = useTranslation();
  const latest = useLatest({ showToast, t });
  useEffect(
    () =>
      on('download:task:update', (payload) => {
        const notice = taskUpdateNotice(payload, latest.current.t);
        if (notice) latest.current.showToast(notice.message, notice.type);
      }),
    [latest],
  );
}

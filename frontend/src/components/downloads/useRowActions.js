import { useMemo, useRef, useState } from 'react';
import { call } from '../../bridge.js';
import { itemStore } from '../../store/useItems.js';
import { cleanFailureText } from '../../lib/failureText.js';
import { isolateText } from '../../lib/telegramText.js';
import { useEvent } from '../../hooks/useEvent.js';
import { useLatest } from '../../hooks/useLatest.js';
import { succeeded } from '../../lib/answer.js';
import { itemKey, shownName, singleOutcome } from './downloadsLogic.js';

async function deleteItem(row, removeFile) {
  try {
    const res = await call('DeleteDownloadItem', { id: row.id, removeFile });
    if (succeeded(res)) itemStore.remove(row.id);
  } catch (e) {
    console.error('DeleteDownloadItem failed', e);
  }
}

// The actions of a row of the Downloads table, its open menu and the row waiting for the
// delete-with-file dialog. The actions stay the same object between renders, so unchanged rows do
// not render again.
export function useRowActions(t, showToast) {
  const [menuRow, setMenuRow] = useState(null);
  const [deleteRow, setDeleteRow] = useState(null);
  const toast = useLatest(showToast);
  // The files started by "Download this file" (item key -> shown name) until their outcome is told.
  const started = useRef(new Map());

  useEvent('download:item:update', (ev) => {
    if (!ev || started.current.size === 0) return;
    const k = itemKey(ev.taskId, ev.messageId);
    const name = started.current.get(k);
    const type = singleOutcome(ev.status);
    if (name === undefined || !type) return;
    started.current.delete(k);
    // A saved file is told by its own name.
    const shown = isolateText(typeof ev.savedPath === 'string' && ev.savedPath ? shownName({ savedPath: ev.savedPath }) : name);
    const reason = cleanFailureText(ev.error, t);
    if (type === 'success') toast.current(t('messages.single_done', { name: shown }), 'success');
    else if (reason) toast.current(t('messages.single_not_done', { name: shown, reason }), type);
    else toast.current(t('messages.single_not_done_plain', { name: shown }), type);
  });

  const actions = useMemo(() => {
    const refuseDownloading = (row) => {
      if (row.status !== 'downloading') return false;
      toast.current(t('messages.cannot_delete_downloading'), 'warning');
      return true;
    };
    return {
      // A folder that is gone or that the system cannot show is told, in the page's words.
      async reveal(row) {
        try {
          const res = await call('RevealFile', { path: row.savedPath });
          if (!succeeded(res)) {
            console.warn('RevealFile failed', res?.message);
            toast.current(cleanFailureText(res?.message, t) || t('messages.reveal_failed'), 'warning');
          }
        } catch (e) {
          console.warn('RevealFile failed', e);
          toast.current(t('messages.reveal_failed'), 'warning');
        }
      },
      // The row follows its own item events from here (the backend marks it downloading before it
      // answers), so a single download costs no whole-list load.
      async downloadSingle(row) {
        try {
          const busyRes = await call('IsNamespaceBusyForDownloadItem', { id: row.id });
          if (busyRes?.busy === true) {
            toast.current(t('messages.ns_busy'), 'warning');
            return;
          }
          const k = itemKey(row.taskId, row.messageId);
          // Its events may come before the answer: the outcome is awaited from the start.
          started.current.set(k, shownName(row));
          const res = await call('ResumeDownloadItem', { id: row.id });
          if (!succeeded(res)) {
            started.current.delete(k);
            toast.current(cleanFailureText(res?.message, t) || t('messages.single_not_started'), 'error');
          }
        } catch (e) {
          console.error('ResumeDownloadItem failed', e);
          toast.current(t('messages.single_not_started'), 'error');
        }
      },
      deleteNow(row) {
        if (!refuseDownloading(row)) return deleteItem(row, false);
        return undefined;
      },
      askDeleteWithFile(row) {
        if (!refuseDownloading(row)) setDeleteRow(row);
      },
      toggleMenu: (id) => setMenuRow((m) => (m === id ? null : id)),
      closeMenu: () => setMenuRow(null),
    };
  }, [t, toast]);

  const confirmDelete = () => {
    const row = deleteRow;
    setDeleteRow(null);
    return row ? deleteItem(row, true) : undefined;
  };

  return { actions, menuRow, deleteRow, closeDelete: () => setDeleteRow(null), confirmDelete };
}

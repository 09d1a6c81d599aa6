import { useMemo, useState } from 'react';
import { call } from '../../bridge.js';
import { itemStore } from '../../store/useItems.js';
import { translateBackendMessage } from '../../lib/translateBackendMessage.js';
import { useLatest } from '../../hooks/useLatest.js';
import { succeeded } from '../../lib/answer.js';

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

  const actions = useMemo(() => {
    const refuseDownloading = (row) => {
      if (row.status !== 'downloading') return false;
      toast.current(t('messages.cannot_delete_downloading'), 'warning');
      return true;
    };
    return {
      async reveal(row) {
        try {
          const res = await call('RevealFile', { path: row.savedPath });
          if (!succeeded(res)) console.warn('RevealFile failed', res?.message);
        } catch (e) {
          console.warn('RevealFile failed', e);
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
          const res = await call('ResumeDownloadItem', { id: row.id });
          if (!succeeded(res) && res?.message) toast.current(translateBackendMessage(String(res.message), t), 'error');
        } catch (e) {
          console.error('ResumeDownloadItem failed', e);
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

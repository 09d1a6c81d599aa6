import React, { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ArrowPathIcon, PauseIcon, PlayIcon, StopIcon, TrashIcon } from '@heroicons/react/24/outline';
import { call } from '../bridge.js';
import { useApp } from '../store/AppContext.jsx';
import { itemStore, useActiveFlag, useItemStore } from '../store/useItems.js';
import Modal from '../components/Modal.jsx';
import DownloadRow from '../components/downloads/DownloadRow.jsx';
import { translateBackendMessage } from '../lib/translateBackendMessage.js';
import { globalModeOf } from '../components/downloads/downloadsLogic.js';

// Kept for the life of the page, across visits to the screen (the rows live in the item store).
const kept = { shown: 30, scroll: 0, pollFailed: false };

const POLL_MS = 500;

const scroller = () => document.querySelector('[data-testid="main"]');

// Polls the rows in progress every POLL_MS (one answer at a time) while `on`; an answer merges into
// the item list, and a row shown as downloading that is gone from it loads the list again.
function useProgressPoll(on) {
  useEffect(() => {
    if (!on) return undefined;
    let stopped = false;
    let timer = null;
    const pass = async () => {
      try {
        const asked = itemStore.ask();
        const res = await call('GetDownloadItemsProgress');
        if (stopped) return;
        if (res?.success && Array.isArray(res.items)) {
          // An empty answer while rows read "downloading": they ended, so read the list again.
          if (res.items.length === 0) itemStore.reload();
          else if (itemStore.applyProgress(res.items, asked).missing) itemStore.reload();
        }
      } catch (e) {
        if (!kept.pollFailed) console.error('GetDownloadItemsProgress failed', e);
        kept.pollFailed = true;
      }
      if (!stopped) timer = setTimeout(pass, POLL_MS);
    };
    timer = setTimeout(pass, POLL_MS);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [on]);
}

export default function Downloads() {
  const { t } = useTranslation(['downloads', 'common']);
  const { showToast } = useApp();
  const store = useItemStore();
  const active = useActiveFlag();
  const [shown, setShown] = useState(kept.shown);
  const [loading, setLoading] = useState(false);
  const [busy, setBusy] = useState(false);
  const [menuRow, setMenuRow] = useState(null);
  const [deleteRow, setDeleteRow] = useState(null);

  const rows = store.rows();
  const counts = store.counts();
  const loadError = store.loaded() && store.loadError();
  const count = (s) => counts.get(s) ?? 0;
  const reload = useCallback(() => itemStore.reload({ immediate: true }), []);

  // Opening: restore the scroll position, load; the store follows the events.
  useEffect(() => {
    const el = scroller();
    if (el) el.scrollTop = kept.scroll;
    itemStore.reload({ immediate: true });
    const onScroll = () => {
      if (!el) return;
      kept.scroll = el.scrollTop;
      if (el.scrollHeight - el.scrollTop - el.clientHeight <= 300) {
        setShown((n) => {
          const total = itemStore.rows().length;
          const next = n < total ? Math.min(total, n + 20) : n;
          kept.shown = next;
          return next;
        });
      }
    };
    el?.addEventListener('scroll', onScroll);
    return () => {
      el?.removeEventListener('scroll', onScroll);
      itemStore.releaseTaskReloads();
    };
  }, []);

  useProgressPoll(count('downloading') > 0);

  const mode = globalModeOf(counts, active);
  const activeMode = active || count('downloading') > 0 || count('waiting') > 0;
  const downloadingCount = count('downloading');

  const clearCompleted = async () => {
    setLoading(true);
    try {
      const res = await call('ClearCompletedDownloadItems');
      if (res?.success) reload();
    } catch (e) {
      console.error('ClearCompletedDownloadItems failed', e);
    } finally {
      setLoading(false);
    }
  };

  const pauseAll = async () => {
    itemStore.holdTaskReloads();
    setBusy(true);
    try {
      const res = await call('PauseAllDownloads');
      if (res?.success) reload();
    } catch (e) {
      console.error('PauseAllDownloads failed', e);
    } finally {
      setBusy(false);
      itemStore.releaseTaskReloads(1000);
    }
  };

  const resumeAll = async () => {
    itemStore.releaseTaskReloads();
    if (count('waiting') + count('paused') === 0) {
      showToast(t('messages.no_content'), 'info');
      return;
    }
    setBusy(true);
    try {
      const res = await call('ResumeAllDownloads');
      if (res?.success) reload();
      else {
        const msg = typeof res?.message === 'string' && res.message.trim() ? translateBackendMessage(res.message, t) : '';
        showToast(msg || t('messages.no_content'), 'warning');
      }
    } catch (e) {
      console.error('ResumeAllDownloads failed', e);
    } finally {
      setBusy(false);
    }
  };

  const cancelAll = async () => {
    setBusy(true);
    try {
      const res = await call('CancelAllDownloads');
      if (res?.success) reload();
    } catch (e) {
      console.error('CancelAllDownloads failed', e);
    } finally {
      setBusy(false);
    }
  };

  // The row actions stay the same object between renders, so unchanged rows do not render again.
  const toastRef = useRef(showToast);
  toastRef.current = showToast;
  const actions = useMemo(() => {
    const refuseDownloading = (row) => {
      if (row.status !== 'downloading') return false;
      toastRef.current(t('messages.cannot_delete_downloading'), 'warning');
      return true;
    };
    return {
      async reveal(row) {
        try {
          const res = await call('RevealFile', { path: row.savedPath });
          if (!res?.success) console.warn('RevealFile failed', res?.message);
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
            toastRef.current(t('messages.ns_busy'), 'warning');
            return;
          }
          const res = await call('ResumeDownloadItem', { id: row.id });
          if (!res?.success && res?.message) toastRef.current(translateBackendMessage(String(res.message), t), 'error');
        } catch (e) {
          console.error('ResumeDownloadItem failed', e);
        }
      },
      async deleteNow(row) {
        if (refuseDownloading(row)) return;
        try {
          const res = await call('DeleteDownloadItem', { id: row.id, removeFile: false });
          if (res?.success) itemStore.remove(row.id);
        } catch (e) {
          console.error('DeleteDownloadItem failed', e);
        }
      },
      askDeleteWithFile(row) {
        if (!refuseDownloading(row)) setDeleteRow(row);
      },
      toggleMenu: (id) => setMenuRow((m) => (m === id ? null : id)),
      closeMenu: () => setMenuRow(null),
    };
  }, [t]);

  const confirmDelete = async () => {
    const row = deleteRow;
    setDeleteRow(null);
    if (!row) return;
    try {
      const res = await call('DeleteDownloadItem', { id: row.id, removeFile: true });
      if (res?.success) itemStore.remove(row.id);
    } catch (e) {
      console.error('DeleteDownloadItem failed', e);
    }
  };

  const btn =
    'inline-flex items-center gap-1.5 rounded-lg px-3 py-2 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-50';

  return (
    <section data-screen="downloads" className="space-y-6">
      <div className="flex flex-wrap items-center justify-between gap-4 rounded-2xl border border-gray-200 bg-white p-6 shadow-sm dark:border-dark-700 dark:bg-dark-800">
        <div>
          <h1 className="text-2xl font-semibold">{t('title')}</h1>
          <p className="mt-1 text-sm text-gray-500 dark:text-dark-300" data-testid="downloads-stats">
            {t('stats', { active: downloadingCount, total: rows.length })}
          </p>
        </div>
        <div className="flex flex-wrap gap-2">
          <button type="button" className={`${btn} bg-gray-100 hover:bg-gray-200 dark:bg-dark-700 dark:hover:bg-dark-600`} onClick={clearCompleted} disabled={loading} data-testid="clear-completed">
            <TrashIcon className="h-4 w-4" />
            {t('actions.clear_completed')}
          </button>
          {mode === 'running' ? (
            <button type="button" className={`${btn} bg-amber-500 text-white hover:bg-amber-600`} onClick={pauseAll} disabled={busy} data-testid="pause-all">
              <PauseIcon className="h-4 w-4" />
              {t('actions.pause_all')}
            </button>
          ) : (
            <button type="button" className={`${btn} bg-primary-600 text-white hover:bg-primary-700`} onClick={resumeAll} disabled={busy} data-testid="resume-all">
              <PlayIcon className="h-4 w-4" />
              {busy ? t('actions.processing') : t('actions.resume_all')}
            </button>
          )}
          {mode !== 'idle' && (
            <button type="button" className={`${btn} bg-red-600 text-white hover:bg-red-700`} onClick={cancelAll} disabled={busy} data-testid="cancel-all">
              <StopIcon className="h-4 w-4" />
              {busy ? t('actions.processing') : t('actions.cancel_all')}
            </button>
          )}
        </div>
      </div>

      <div className="overflow-visible rounded-2xl border border-gray-200 bg-white shadow-sm dark:border-dark-700 dark:bg-dark-800">
        <table className="w-full table-fixed text-sm" data-testid="downloads-table">
          <thead className="border-b border-gray-200 text-left text-xs uppercase text-gray-500 dark:border-dark-700 dark:text-dark-300">
            <tr>
              <th className="w-[40%] px-4 py-3">{t('table.filename')}</th>
              <th className="px-4 py-3">{t('table.type')}</th>
              <th className="px-4 py-3">{t('table.size')}</th>
              <th className="px-4 py-3">{t('table.status')}</th>
              <th className="w-40 px-4 py-3 text-right">{t('table.action')}</th>
            </tr>
          </thead>
          <tbody>
            {rows.slice(0, shown).map((row) => (
              <DownloadRow key={row.id} row={row} activeMode={activeMode} menuOpen={menuRow === row.id} actions={actions} t={t} />
            ))}
          </tbody>
        </table>
        {rows.length === 0 && !loading && (
          <div className="px-6 py-16 text-center" data-testid={loadError ? 'downloads-error' : 'downloads-empty'}>
            {loadError ? (
              <>
                <p className="font-medium">{t('load_error.title')}</p>
                <p className="mt-1 text-sm text-gray-500 dark:text-dark-300">{t('load_error.desc')}</p>
                <button type="button" className={`${btn} mt-4 bg-primary-600 text-white hover:bg-primary-700`} onClick={reload}>
                  <ArrowPathIcon className="h-4 w-4" />
                  {t('load_error.retry')}
                </button>
              </>
            ) : (
              <>
                <p className="font-medium">{t('empty.title')}</p>
                <p className="mt-1 text-sm text-gray-500 dark:text-dark-300">{t('empty.subtitle')}</p>
              </>
            )}
          </div>
        )}
      </div>

      <Modal isOpen={!!deleteRow} onClose={() => setDeleteRow(null)} maxWidth="sm" showCloseButton={false}>
        <div className="space-y-4" data-testid="delete-dialog">
          <h2 className="text-lg font-semibold">
            {deleteRow?.status === 'downloading' ? t('delete_modal.cancel_delete_title') : t('delete_modal.delete_title')}
          </h2>
          <p className="text-sm text-gray-600 dark:text-dark-200">{t('delete_modal.description')}</p>
          <div className="flex justify-end gap-2">
            <button type="button" className={`${btn} bg-gray-100 hover:bg-gray-200 dark:bg-dark-700 dark:hover:bg-dark-600`} onClick={() => setDeleteRow(null)}>
              {t('actions.cancel')}
            </button>
            <button type="button" className={`${btn} bg-red-600 text-white hover:bg-red-700`} onClick={confirmDelete} data-testid="confirm-delete">
              {t('actions.confirm_delete')}
            </button>
          </div>
        </div>
      </Modal>
    </section>
  );
}

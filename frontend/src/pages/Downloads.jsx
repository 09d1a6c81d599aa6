import React, { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  ArrowDownTrayIcon,
  ArrowPathIcon,
  EllipsisVerticalIcon,
  FolderOpenIcon,
  PauseIcon,
  PlayIcon,
  StopIcon,
  TrashIcon,
} from '@heroicons/react/24/outline';
import { call, on } from '../bridge.js';
import { useApp } from '../store/AppContext.jsx';
import Modal from '../components/Modal.jsx';
import { createRefresher } from '../lib/refresher.js';
import { translateBackendMessage } from '../lib/translateBackendMessage.js';
import {
  applyItemEvent,
  clampPercent,
  formatSize,
  globalMode,
  hoverText,
  mergeProgress,
  singleState,
  statusKey,
  typeLabel,
} from '../components/downloads/downloadsLogic.js';

// Kept for the life of the page, across visits to the screen.
const kept = { rows: null, shown: 30, scroll: 0, pollFailed: false };

const POLL_MS = 500;
const PILL = {
  completed: 'bg-green-100 text-green-700 dark:bg-green-900/40 dark:text-green-300',
  failed: 'bg-red-100 text-red-700 dark:bg-red-900/40 dark:text-red-300',
  paused: 'bg-amber-100 text-amber-700 dark:bg-amber-900/40 dark:text-amber-300',
  no_permission: 'bg-amber-100 text-amber-700 dark:bg-amber-900/40 dark:text-amber-300',
  exists: 'bg-blue-100 text-blue-700 dark:bg-blue-900/40 dark:text-blue-300',
};
const GREY = 'bg-gray-100 text-gray-600 dark:bg-dark-700 dark:text-dark-200';

const scroller = () => document.querySelector('[data-testid="main"]');

export default function Downloads() {
  const { t } = useTranslation(['downloads', 'common']);
  const { showToast } = useApp();
  const [rows, setRowsState] = useState(() => kept.rows ?? []);
  const [shown, setShown] = useState(kept.shown);
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState(false);
  const [busy, setBusy] = useState(false);
  const [active, setActive] = useState(false);
  const [menuRow, setMenuRow] = useState(null);
  const [deleteRow, setDeleteRow] = useState(null);
  const rowsRef = useRef(rows);
  const suppress = useRef(false);
  const alive = useRef(true);

  const setRows = useCallback((next) => {
    rowsRef.current = next;
    kept.rows = next;
    setRowsState(next);
  }, []);

  const refresherRef = useRef(null);
  const load = useCallback(async () => {
        try {
          const res = await call('GetDownloadItems', {});
          if (!alive.current) return;
          if (res?.success && Array.isArray(res.items)) {
            setRows(res.items);
            setLoadError(false);
          } else setLoadError(true);
        } catch (e) {
          console.error('GetDownloadItems failed', e);
          if (alive.current) setLoadError(true);
        }
        try {
          const res = await call('HasActiveDownloads');
          if (alive.current && res?.success) setActive(!!res.active);
        } catch (e) {
          console.error('HasActiveDownloads failed', e);
        }
  }, [setRows]);
  const reload = useCallback(() => refresherRef.current?.(), []);

  // Opening: restore the scroll position, load, follow the events.
  useEffect(() => {
    alive.current = true;
    const refresher = createRefresher(load);
    refresherRef.current = refresher;
    const el = scroller();
    if (el) el.scrollTop = kept.scroll;
    refresher();
    const offItem = on('download:item:update', (ev) => {
      const { rows: next, matched } = applyItemEvent(rowsRef.current, ev);
      if (matched) setRows(next);
      else refresher();
    });
    const offTask = on('download:task:update', () => {
      if (!suppress.current) refresher();
    });
    const onScroll = () => {
      if (!el) return;
      kept.scroll = el.scrollTop;
      if (el.scrollHeight - el.scrollTop - el.clientHeight <= 300) {
        setShown((n) => {
          const total = rowsRef.current.length;
          const next = n < total ? Math.min(total, n + 20) : n;
          kept.shown = next;
          return next;
        });
      }
    };
    el?.addEventListener('scroll', onScroll);
    return () => {
      alive.current = false;
      refresher.cancel();
      offItem();
      offTask();
      el?.removeEventListener('scroll', onScroll);
    };
  }, [load, setRows]);

  // The progress poll, while any row is downloading.
  const anyDownloading = rows.some((r) => r.status === 'downloading');
  useEffect(() => {
    if (!anyDownloading) return undefined;
    let stopped = false;
    const timer = setInterval(async () => {
      try {
        const res = await call('GetDownloadItemsProgress');
        if (stopped || !res?.success || !Array.isArray(res.items) || res.items.length === 0) {
          // An empty answer while rows read "downloading": they ended, so read the list again.
          if (!stopped && res?.success && Array.isArray(res.items)) reload();
          return;
        }
        const { rows: next, changed, missing } = mergeProgress(rowsRef.current, res.items);
        if (changed) setRows(next);
        if (missing) reload();
      } catch (e) {
        if (!kept.pollFailed) console.error('GetDownloadItemsProgress failed', e);
        kept.pollFailed = true;
      }
    }, POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [anyDownloading, reload, setRows]);

  const mode = globalMode(rows, active);
  const activeMode = active || rows.some((r) => r.status === 'downloading' || r.status === 'waiting');
  const downloadingCount = rows.filter((r) => r.status === 'downloading').length;

  const removeRow = (id) => setRows(rowsRef.current.filter((r) => r.id !== id));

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
    suppress.current = true;
    setBusy(true);
    try {
      const res = await call('PauseAllDownloads');
      if (res?.success) reload();
    } catch (e) {
      console.error('PauseAllDownloads failed', e);
    } finally {
      setBusy(false);
      setTimeout(() => {
        suppress.current = false;
      }, 1000);
    }
  };

  const resumeAll = async () => {
    suppress.current = false;
    if (!rowsRef.current.some((r) => r.status === 'waiting' || r.status === 'paused')) {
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

  const reveal = async (row) => {
    try {
      const res = await call('RevealFile', { path: row.savedPath });
      if (!res?.success) console.warn('RevealFile failed', res?.message);
    } catch (e) {
      console.warn('RevealFile failed', e);
    }
  };

  const downloadSingle = async (row) => {
    try {
      const busyRes = await call('IsNamespaceBusyForDownloadItem', { id: row.id });
      if (busyRes?.busy === true) {
        showToast(t('messages.ns_busy'), 'warning');
        return;
      }
      const res = await call('ResumeDownloadItem', { id: row.id });
      if (res?.success) reload();
      else if (res?.message) showToast(translateBackendMessage(String(res.message), t), 'error');
    } catch (e) {
      console.error('ResumeDownloadItem failed', e);
    }
  };

  const deleteNow = async (row) => {
    if (row.status === 'downloading') {
      showToast(t('messages.cannot_delete_downloading'), 'warning');
      return;
    }
    try {
      const res = await call('DeleteDownloadItem', { id: row.id, removeFile: false });
      if (res?.success) removeRow(row.id);
    } catch (e) {
      console.error('DeleteDownloadItem failed', e);
    }
  };

  const askDeleteWithFile = (row) => {
    if (row.status === 'downloading') {
      showToast(t('messages.cannot_delete_downloading'), 'warning');
      return;
    }
    setDeleteRow(row);
  };

  const confirmDelete = async () => {
    const row = deleteRow;
    setDeleteRow(null);
    if (!row) return;
    try {
      const res = await call('DeleteDownloadItem', { id: row.id, removeFile: true });
      if (res?.success) removeRow(row.id);
    } catch (e) {
      console.error('DeleteDownloadItem failed', e);
    }
  };

  const btn =
    'inline-flex items-center gap-1.5 rounded-lg px-3 py-2 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-50';
  const iconBtn =
    'rounded-md p-1.5 text-gray-500 hover:bg-gray-100 hover:text-gray-800 disabled:cursor-not-allowed disabled:opacity-40 dark:text-dark-300 dark:hover:bg-dark-700 dark:hover:text-white';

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
            {rows.slice(0, shown).map((row) => {
              const single = singleState(row, activeMode);
              const downloadingNow = row.status === 'downloading' && typeof row.progress === 'number';
              const pct = clampPercent(row.progress);
              return (
                <tr key={row.id} data-item-id={row.id} data-status={row.status} className="border-b border-gray-100 last:border-0 dark:border-dark-700">
                  <td className="px-4 py-3">
                    <div className="group relative">
                      <span className="block truncate" data-testid="item-name">{String(row.expectedName ?? '')}</span>
                      <div className="pointer-events-none absolute left-0 top-full z-20 mt-1 hidden max-w-md whitespace-pre-line break-words rounded-lg bg-gray-900 px-3 py-2 text-xs text-white shadow-lg group-hover:block" data-testid="item-hover">
                        {hoverText(row)}
                      </div>
                    </div>
                  </td>
                  <td className="px-4 py-3 text-gray-600 dark:text-dark-200">{typeLabel(row.ext)}</td>
                  <td className="px-4 py-3 tabular-nums text-gray-600 dark:text-dark-200">{formatSize(row.size)}</td>
                  <td className="px-4 py-3">
                    {downloadingNow ? (
                      <div className="flex items-center gap-2">
                        <span className="text-xs text-primary-600 dark:text-primary-400">{t('status.downloading')}</span>
                        <div className="h-1.5 flex-1 overflow-hidden rounded-full bg-gray-200 dark:bg-dark-700">
                          <div className="h-full bg-primary-500" style={{ width: `${pct}%` }} />
                        </div>
                        <span className="w-12 text-right text-xs tabular-nums">{`${pct.toFixed(1)}%`}</span>
                      </div>
                    ) : (
                      <span className={`rounded-full px-2 py-0.5 text-xs font-medium ${PILL[statusKey(row.status)] ?? GREY}`} data-testid="item-status">
                        {t(`status.${statusKey(row.status)}`)}
                      </span>
                    )}
                  </td>
                  <td className="px-4 py-3">
                    <div className="relative flex justify-end gap-1">
                      <button type="button" className={iconBtn} title={t('actions.open_folder')} aria-label={t('actions.open_folder')} disabled={!row.savedPath} onClick={() => reveal(row)}>
                        <FolderOpenIcon className="h-4 w-4" />
                      </button>
                      <button
                        type="button"
                        className={iconBtn}
                        title={single.inQueue ? t('actions.in_queue') : t('actions.download_single')}
                        aria-label={t('actions.download_single')}
                        disabled={single.locked}
                        onClick={() => downloadSingle(row)}
                        data-testid="download-single"
                      >
                        <ArrowDownTrayIcon className="h-4 w-4" />
                      </button>
                      <button type="button" className={iconBtn} title={t('actions.delete_task')} aria-label={t('actions.delete_task')} onClick={() => deleteNow(row)} data-testid="delete-item">
                        <TrashIcon className="h-4 w-4" />
                      </button>
                      <button
                        type="button"
                        className={iconBtn}
                        title={t('actions.more')}
                        aria-label={t('actions.more')}
                        aria-expanded={menuRow === row.id}
                        onClick={() => setMenuRow((m) => (m === row.id ? null : row.id))}
                        data-testid="more-item"
                      >
                        <EllipsisVerticalIcon className="h-4 w-4" />
                      </button>
                      {menuRow === row.id && (
                        <div className="absolute right-0 top-full z-30 mt-1 w-44 rounded-lg border border-gray-200 bg-white py-1 text-left shadow-lg dark:border-dark-600 dark:bg-dark-800" role="menu">
                          <button type="button" role="menuitem" className="block w-full px-3 py-2 text-left hover:bg-gray-100 dark:hover:bg-dark-700" onClick={() => { setMenuRow(null); deleteNow(row); }}>
                            {t('actions.delete_task')}
                          </button>
                          <button type="button" role="menuitem" className="block w-full px-3 py-2 text-left text-red-600 hover:bg-gray-100 dark:hover:bg-dark-700" onClick={() => { setMenuRow(null); askDeleteWithFile(row); }} data-testid="delete-with-file">
                            {t('delete_modal.delete_file')}
                          </button>
                        </div>
                      )}
                    </div>
                  </td>
                </tr>
              );
            })}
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

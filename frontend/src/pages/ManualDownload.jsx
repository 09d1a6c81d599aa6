import React, { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ArrowDownTrayIcon, ArrowPathIcon, StopIcon } from '@heroicons/react/24/outline';
import { call, on } from '../bridge.js';
import { useApp } from '../store/AppContext.jsx';
import InfoTooltip from '../components/InfoTooltip.jsx';
import Switch from '../components/manual/Switch.jsx';
import { sessionStore } from '../components/manual/sessionStore.js';
import {
  MANUAL_END_STATES,
  cleanFailureText,
  manualPercent,
  mergePoll,
  splitLinks,
} from '../components/manual/manualLogic.js';
import ScreenHeading from '../components/ScreenHeading.jsx';

const KEY = {
  urls: 'manualDownload.urls',
  downloading: 'manualDownload.isDownloading',
  replies: 'manualDownload.downloadReplies',
  duplicates: 'manualDownload.filterDuplicates',
  taskId: 'manualDownload.taskId',
};

const store = sessionStore;

const EMPTY = { status: '', progress: 0, downloadedFiles: 0, totalFiles: 0, currentFile: '', speed: '', eta: '' };

export default function ManualDownload() {
  const { t } = useTranslation(['manual_download', 'common']);
  const { currentAccount, showToast } = useApp();
  const [urls, setUrls] = useState(() => store.get(KEY.urls) ?? '');
  const [downloading, setDownloading] = useState(() => store.get(KEY.downloading) === 'true');
  const [downloadReplies, setDownloadReplies] = useState(() => store.get(KEY.replies) === '1');
  const [filterDuplicates, setFilterDuplicates] = useState(() => store.get(KEY.duplicates) === '1');
  const [taskId, setTaskId] = useState(() => store.get(KEY.taskId) || '');
  const [progress, setProgress] = useState(EMPTY);
  const timer = useRef(null);
  const alive = useRef(true);
  const taskRef = useRef(taskId);
  taskRef.current = taskId;

  useEffect(() => store.set(KEY.urls, urls), [urls]);
  useEffect(() => store.set(KEY.downloading, downloading ? 'true' : 'false'), [downloading]);
  useEffect(() => store.set(KEY.replies, downloadReplies ? '1' : '0'), [downloadReplies]);
  useEffect(() => store.set(KEY.duplicates, filterDuplicates ? '1' : '0'), [filterDuplicates]);

  const stopPolling = useCallback(() => {
    clearTimeout(timer.current);
    timer.current = null;
  }, []);

  const endTask = useCallback(() => {
    stopPolling();
    setDownloading(false);
    store.set(KEY.downloading, 'false');
    store.remove(KEY.taskId);
    setTaskId('');
    setProgress(EMPTY);
  }, [stopPolling]);

  // One pass; true when the task has ended.
  const pollOnce = useCallback(
    async (id) => {
      let task = null;
      try {
        const list = await call('GetDownloadList');
        task = (list?.tasks || []).find((x) => String(x.taskId) === id || String(x.id) === id) || null;
      } catch (e) {
        console.error('GetDownloadList failed', e);
      }
      const res = await call('GetDownloadItems', { taskId: id });
      const items = (res?.items || []).filter((i) => String(i.taskId) === id);
      if (!alive.current || taskRef.current !== id) return true;
      const merged = mergePoll(task, items);
      if (!merged) return false;
      setProgress((p) => ({ ...p, ...merged, currentFile: merged.currentFile || p.currentFile }));
      if (!MANUAL_END_STATES.includes(merged.status)) return false;
      if ((merged.status === 'failed' || merged.status === 'completed_with_failures') && merged.error) {
        const text = cleanFailureText(merged.error, t) || t('messages.api_failed');
        showToast(`${t('messages.download_failed')}: ${text}`, 'error', 5000);
      }
      if (merged.status === 'completed') {
        showToast(t('messages.download_completed'), 'success');
        setUrls('');
        store.remove(KEY.urls);
      }
      endTask();
      return true;
    },
    [endTask, showToast, t],
  );

  const startPolling = useCallback(
    (id) => {
      stopPolling();
      const pass = async () => {
        let ended = false;
        try {
          ended = await pollOnce(id);
        } catch (e) {
          console.error('poll failed', e);
        }
        if (!ended && alive.current && taskRef.current === id) timer.current = setTimeout(pass, 1000);
      };
      pass();
    },
    [pollOnce, stopPolling],
  );

  useEffect(() => {
    alive.current = true;
    if (taskId) startPolling(taskId);
    return () => {
      alive.current = false;
      stopPolling();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!downloading || !taskId) return undefined;
    const offs = [
      on('download:task:progress', (p) => {
        if (!p || String(p.taskId) !== taskId) return;
        setProgress((cur) => {
          const next = { ...cur, status: cur.status || 'downloading' };
          for (const k of ['progress', 'downloadedFiles', 'totalFiles']) if (typeof p[k] === 'number') next[k] = p[k];
          for (const k of ['currentFile', 'speed', 'eta']) if (typeof p[k] === 'string') next[k] = p[k];
          return next;
        });
      }),
      on('download:item:update', (p) => {
        if (!p || String(p.taskId) !== taskId) return;
        setProgress((cur) => {
          const next = { ...cur, totalFiles: Math.max(1, Number(cur.totalFiles) || 0) };
          if (typeof p.progress === 'number') next.progress = p.progress;
          if (['failed', 'cancelled', 'paused', 'downloading'].includes(p.status)) next.status = p.status;
          return next;
        });
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [downloading, taskId]);

  const start = async () => {
    if (!currentAccount) {
      showToast(t('messages.select_account'), 'error');
      return;
    }
    const links = splitLinks(urls);
    if (links.length === 0) {
      showToast(t('messages.enter_link'), 'warning');
      return;
    }
    showToast(t('messages.request_submitted'), 'info');
    stopPolling();
    setDownloading(true);
    setProgress(EMPTY);
    const fail = (message) => {
      const text = cleanFailureText(message, t);
      showToast(text ? `${t('messages.download_failed')}: ${text}` : t('messages.api_failed'), 'error');
      setDownloading(false);
    };
    try {
      const res = await call('Download', {
        namespace: currentAccount.namespace,
        urls: links,
        downloadReplies,
        skipDuplicate: filterDuplicates,
      });
      if (!res || res.success === false) {
        fail(res?.message);
        return;
      }
      const id = typeof res.taskId === 'string' || typeof res.taskId === 'number' ? String(res.taskId) : '';
      if (id) {
        store.set(KEY.taskId, id);
        store.set(KEY.downloading, 'true');
        store.set(KEY.urls, urls);
        taskRef.current = id;
        setTaskId(id);
        showToast(t('messages.started', { count: links.length }), 'success');
        startPolling(id);
      } else {
        showToast(t('messages.started_files', { count: links.length }), 'success');
        setDownloading(false);
      }
    } catch (e) {
      fail(e.message);
    }
  };

  const cancel = async () => {
    const id = store.get(KEY.taskId) || taskId;
    if (id) {
      try {
        const res = await call('CancelManualDownload', { taskId: id });
        if (!res || res.success === false) showToast(cleanFailureText(res?.message, t) || t('messages.api_failed'), 'error');
      } catch (e) {
        showToast(cleanFailureText(e.message, t) || t('messages.api_failed'), 'error');
      }
    }
    endTask();
  };

  const status = progress.status || 'preparing';
  const pillKey = ['checking_comments', 'downloading', 'completed', 'failed'].includes(status) ? status : 'preparing';
  const pct = manualPercent(progress);
  const failed = status === 'failed';

  return (
    <section data-screen="manual_download" className="space-y-6">
      <ScreenHeading title={t('title')} subtitle={t('subtitle')} />
      <div className="space-y-5 rounded-2xl border border-gray-200 bg-white p-6 shadow-sm dark:border-dark-700 dark:bg-dark-800">
        <div className="space-y-1">
          <label htmlFor="manual-urls" className="flex items-center gap-1 text-sm font-medium">
            {t('label_urls')}
            <InfoTooltip text={t('label_urls_tip')} label={t('common:a11y.more_information')} />
          </label>
          <textarea
            id="manual-urls"
            rows={6}
            value={urls}
            disabled={downloading}
            placeholder={t('placeholder_urls')}
            onChange={(e) => setUrls(e.target.value)}
            className="w-full rounded-lg border border-gray-300 bg-white px-3 py-2 font-mono text-sm outline-none focus:border-primary-500 disabled:opacity-60 dark:border-dark-600 dark:bg-dark-900"
          />
          <p className="text-xs text-gray-500 dark:text-dark-300">{t('hint_urls')}</p>
        </div>
        <div className="grid gap-4 md:grid-cols-2">
          <Switch checked={downloadReplies} disabled={downloading} onChange={setDownloadReplies} label={t('options.download_replies')} hint={t('options.download_replies_hint')} />
          <Switch checked={filterDuplicates} disabled={downloading} onChange={setFilterDuplicates} label={t('options.filter_duplicates')} hint={t('options.filter_duplicates_hint')} />
        </div>

        {downloading && (
          <div className="space-y-2 rounded-xl bg-gray-50 p-4 dark:bg-dark-900" data-testid="manual-progress">
            <div className="flex items-center justify-between">
              <span className="text-sm font-medium">{t('progress_title')}</span>
              <span className={`rounded-full px-2 py-0.5 text-xs font-medium ${failed ? 'bg-red-100 text-red-700 dark:bg-red-900/40 dark:text-red-300' : 'bg-blue-100 text-blue-700 dark:bg-blue-900/40 dark:text-blue-300'}`} data-testid="manual-status">
                {t(`status.${pillKey}`)}
              </span>
            </div>
            <div className="flex items-center gap-3">
              <div className="h-2 flex-1 overflow-hidden rounded-full bg-gray-200 dark:bg-dark-700">
                <div className={`h-full ${failed ? 'bg-red-500' : 'bg-primary-500'}`} style={{ width: `${pct}%` }} />
              </div>
              <span className="w-14 text-right text-sm tabular-nums" data-testid="manual-percent">{`${pct.toFixed(1)}%`}</span>
            </div>
            <p className="text-sm" data-testid="manual-count">{t('file_count', { current: progress.downloadedFiles, total: progress.totalFiles })}</p>
            {(progress.speed || progress.eta) && (
              <p className="text-xs text-gray-500 dark:text-dark-300">
                {progress.speed && <span className="mr-4">{`${t('speed')}: ${progress.speed}`}</span>}
                {progress.eta && <span>{`${t('eta')}: ${progress.eta}`}</span>}
              </p>
            )}
            {progress.currentFile && (
              <p className="truncate text-xs text-gray-500 dark:text-dark-300" data-testid="manual-current-file">
                {`${t('downloading_file')}: `}
                <span>{progress.currentFile}</span>
              </p>
            )}
          </div>
        )}

        <button
          type="button"
          onClick={downloading ? cancel : start}
          data-testid="manual-main"
          className={`inline-flex w-full items-center justify-center gap-2 rounded-lg px-4 py-2.5 text-sm font-medium text-white ${downloading ? 'bg-red-600 hover:bg-red-700' : 'bg-primary-600 hover:bg-primary-700'}`}
        >
          {downloading ? <StopIcon className="h-4 w-4" /> : <ArrowDownTrayIcon className="h-4 w-4" />}
          {downloading ? t('btn_cancel_download') : t('btn_start')}
          {downloading && !progress.status && <ArrowPathIcon className="h-4 w-4 animate-spin" />}
        </button>
      </div>
    </section>
  );
}

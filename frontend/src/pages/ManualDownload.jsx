import React, { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ArrowDownTrayIcon, StopIcon } from '@heroicons/react/24/outline';
import { call } from '../bridge.js';
import { useApp } from '../store/AppContext.jsx';
import Button from '../components/ui/Button.jsx';
import Card from '../components/ui/Card.jsx';
import Field from '../components/ui/Field.jsx';
import { Textarea } from '../components/ui/Input.jsx';
import Spinner from '../components/ui/Spinner.jsx';
import Switch from '../components/ui/Switch.jsx';
import ManualProgress, { statusText } from '../components/manual/ManualProgress.jsx';
import LiveRegion from '../components/ui/LiveRegion.jsx';
import { sessionStore as store } from '../components/manual/sessionStore.js';
import { cleanFailureText, mergePoll, splitLinks, stopsFollowing } from '../components/manual/manualLogic.js';
import { succeeded } from '../lib/answer.js';
import { taskReason, withOutcome } from '../lib/tasks.js';
import { useEvent } from '../hooks/useEvent.js';
import { useFieldErrors } from '../hooks/useFieldErrors.js';
import { usePolling } from '../hooks/usePolling.js';
import ScreenHeading from '../components/ScreenHeading.jsx';

const KEY = {
  urls: 'manualDownload.urls',
  downloading: 'manualDownload.isDownloading',
  replies: 'manualDownload.downloadReplies',
  duplicates: 'manualDownload.filterDuplicates',
  taskId: 'manualDownload.taskId',
};

const POLL_MS = 1000;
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
  const { errors, refuse, accept } = useFieldErrors();

  useEffect(() => store.set(KEY.urls, urls), [urls]);
  useEffect(() => store.set(KEY.downloading, downloading ? 'true' : 'false'), [downloading]);
  useEffect(() => store.set(KEY.replies, downloadReplies ? '1' : '0'), [downloadReplies]);
  useEffect(() => store.set(KEY.duplicates, filterDuplicates ? '1' : '0'), [filterDuplicates]);

  const endTask = useCallback(() => {
    setDownloading(false);
    store.set(KEY.downloading, 'false');
    store.remove(KEY.taskId);
    setTaskId('');
    setProgress(EMPTY);
  }, []);

  // One pass over the task and its items; true when the task has ended. Runs while a task is followed.
  usePolling(taskId, async (id, isCurrent) => {
    let task = null;
    try {
      const list = await call('GetDownloadList');
      task = (list?.tasks || []).find((x) => String(x.taskId) === id || String(x.id) === id) || null;
    } catch (e) {
      console.error('GetDownloadList failed', e);
    }
    const res = await call('GetDownloadItems', { taskId: id });
    const items = (res?.items || []).filter((i) => String(i.taskId) === id);
    if (!isCurrent()) return true;
    const merged = mergePoll(task, items);
    if (!merged) return false;
    setProgress((p) => ({ ...p, ...merged, currentFile: merged.currentFile || p.currentFile }));
    if (!stopsFollowing(merged.status)) return false;
    if (merged.status === 'failed' || merged.status === 'completed_with_failures') {
      const text = withOutcome(t('messages.download_failed'), merged, t);
      showToast(text === t('messages.download_failed') ? `${text}: ${t('messages.api_failed')}` : text, 'error', 5000);
    }
    // A task that paused by itself says why (one paused by the user carries no reason).
    if (merged.status === 'paused' && taskReason(merged, t)) showToast(withOutcome(t('messages.download_paused'), merged, t), 'warning');
    if (merged.status === 'completed') {
      showToast(withOutcome(t('messages.download_completed'), merged, t), 'success');
      setUrls('');
      store.remove(KEY.urls);
    }
    endTask();
    return true;
  }, POLL_MS);

  const following = downloading && taskId;
  useEvent('download:task:progress', (p) => {
    if (!following || !p || String(p.taskId) !== taskId) return;
    setProgress((cur) => {
      const next = { ...cur, status: cur.status || 'downloading' };
      for (const k of ['progress', 'downloadedFiles', 'totalFiles']) if (typeof p[k] === 'number') next[k] = p[k];
      for (const k of ['currentFile', 'speed', 'eta']) if (typeof p[k] === 'string') next[k] = p[k];
      return next;
    });
  });
  useEvent('download:item:update', (p) => {
    if (!following || !p || String(p.taskId) !== taskId) return;
    setProgress((cur) => {
      const next = { ...cur, totalFiles: Math.max(1, Number(cur.totalFiles) || 0) };
      if (typeof p.progress === 'number') next.progress = p.progress;
      if (['failed', 'cancelled', 'paused', 'downloading'].includes(p.status)) next.status = p.status;
      return next;
    });
  });

  const start = async () => {
    if (!currentAccount) {
      showToast(t('messages.select_account'), 'error');
      return;
    }
    const links = splitLinks(urls);
    if (links.length === 0) {
      showToast(t('messages.enter_link'), 'warning');
      refuse('urls', t('messages.enter_link'));
      return;
    }
    showToast(t('messages.request_submitted'), 'info');
    setTaskId('');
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
      if (!succeeded(res)) {
        fail(res?.message);
        return;
      }
      const id = typeof res.taskId === 'string' || typeof res.taskId === 'number' ? String(res.taskId) : '';
      if (id) {
        store.set(KEY.taskId, id);
        store.set(KEY.downloading, 'true');
        store.set(KEY.urls, urls);
        setTaskId(id);
        showToast(t('messages.started', { count: links.length }), 'success');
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
        if (!succeeded(res)) showToast(cleanFailureText(res?.message, t) || t('messages.api_failed'), 'error');
      } catch (e) {
        showToast(cleanFailureText(e.message, t) || t('messages.api_failed'), 'error');
      }
    }
    endTask();
  };

  return (
    <section data-screen="manual_download" className="space-y-6">
      <ScreenHeading title={t('title')} subtitle={t('subtitle')} />
      <Card className="space-y-5 p-6">
        <Field htmlFor="manual-urls" label={t('label_urls')} tip={t('label_urls_tip')} tipLabel={t('common:a11y.more_information')} hint={t('hint_urls')} error={errors.urls}>
          <Textarea
            id="manual-urls"
            rows={6}
            value={urls}
            disabled={downloading}
            placeholder={t('placeholder_urls')}
            onChange={(e) => {
              setUrls(e.target.value);
              accept('urls');
            }}
            className="font-mono"
          />
        </Field>
        <div className="grid gap-4 md:grid-cols-2">
          <Switch checked={downloadReplies} disabled={downloading} onChange={setDownloadReplies} label={t('options.download_replies')} hint={t('options.download_replies_hint')} />
          <Switch checked={filterDuplicates} disabled={downloading} onChange={setFilterDuplicates} label={t('options.filter_duplicates')} hint={t('options.filter_duplicates_hint')} />
        </div>

        {downloading && <ManualProgress progress={progress} />}
        {/* The download's state, read out as it changes. */}
        <LiveRegion className="sr-only" aria-atomic="true" data-testid="manual-live">
          {downloading && statusText(progress, t)}
        </LiveRegion>

        <Button variant={downloading ? 'danger' : 'primary'} size="wide" onClick={downloading ? cancel : start} data-testid="manual-main">
          {downloading ? <StopIcon className="h-4 w-4" /> : <ArrowDownTrayIcon className="h-4 w-4" />}
          {downloading ? t('btn_cancel_download') : t('btn_start')}
          {downloading && !progress.status && <Spinner />}
        </Button>
      </Card>
    </section>
  );
}

import React, { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ArrowPathIcon, PauseIcon, PlayIcon, XMarkIcon } from '@heroicons/react/24/outline';
import { call, on } from '../bridge.js';
import { useApp } from '../store/AppContext.jsx';
import { translateBackendMessage } from '../lib/translateBackendMessage.js';
import Switch from '../components/manual/Switch.jsx';
import { sessionStore } from '../components/manual/sessionStore.js';
import ChatField from '../components/batch/ChatField.jsx';
import FileTypeTiles from '../components/batch/FileTypeTiles.jsx';
import { SAVED_LABEL, displayChatReference, isSavedMessages } from '../components/batch/chatReference.js';
import { BATCH_GROUPS, END_STATES, batchPercent, buildStartArgs, mergeCounts, startFailureText } from '../components/batch/batchLogic.js';
import { itemStore } from '../store/useItems.js';
import ScreenHeading from '../components/ScreenHeading.jsx';

const ss = sessionStore;

const BATCH_KEYS = ['chatInput', 'limit', 'selected', 'taskId', 'status', 'mode', 'startDate', 'endDate', 'includeText', 'excludeText'];
const clearBatchKeys = () => BATCH_KEYS.forEach((k) => ss.remove(`batch.${k}`));

function readSelected() {
  try {
    const v = JSON.parse(ss.get('batch.selected') || '[]');
    return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

function readInitial() {
  const taskId = ss.get('batch.taskId') || '';
  const status = ss.get('batch.status') || 'idle';
  const storedMode = ss.get('batch.mode');
  const mode = (storedMode === 'date' || storedMode === 'keyword') && taskId && status !== 'idle' ? storedMode : 'quantity';
  const chat = ss.get('batch.chatInput') || '';
  return {
    mode,
    chatInput: isSavedMessages(chat) ? SAVED_LABEL : chat,
    limit: Math.trunc(Number(ss.get('batch.limit'))) || 0,
    selected: readSelected(),
    skipDuplicate: ss.get('batch.skipDuplicate') === '1',
    downloadReplies: ss.get('batch.downloadReplies') === '1',
    taskId,
    status: taskId ? status : 'idle',
    startDate: ss.get('batch.startDate') || '',
    endDate: ss.get('batch.endDate') || '',
    includeText: ss.get('batch.includeText') || '',
    excludeText: ss.get('batch.excludeText') || '',
  };
}

const input =
  'w-full rounded-lg border border-gray-300 bg-white px-3 py-2 text-sm outline-none focus:border-primary-500 focus:ring-2 focus:ring-primary-200 disabled:opacity-60 dark:border-dark-600 dark:bg-dark-900 dark:text-dark-50';

export default function BatchDownload() {
  const { t } = useTranslation(['batch_download', 'common']);
  const { currentAccount, showToast } = useApp();
  const init = useRef(null);
  if (!init.current) init.current = readInitial();
  const [form, setForm] = useState(init.current);
  const [taskId, setTaskId] = useState(init.current.taskId);
  const [status, setStatus] = useState(init.current.status);
  const [counts, setCounts] = useState({ progress: 0, downloadedFiles: 0, totalFiles: 0 });
  const countsRef = useRef(counts);
  countsRef.current = counts;
  // 'pausing' or 'resuming' while the backend has not yet reported the new status.
  const [pending, setPending] = useState(null);
  const pendingRef = useRef(null);
  pendingRef.current = pending;
  const pollTimer = useRef(null);
  const alive = useRef(true);
  const taskRef = useRef(taskId);
  taskRef.current = taskId;
  // How many status and count events this task has had: an answer asked for before the latest one
  // does not overwrite what it showed.
  const gens = useRef({ status: 0, counts: 0 });

  const update = (patch) => setForm((f) => ({ ...f, ...patch }));

  useEffect(() => {
    ss.set('batch.chatInput', isSavedMessages(form.chatInput) ? SAVED_LABEL : form.chatInput);
    ss.set('batch.limit', String(form.limit));
    ss.set('batch.selected', JSON.stringify(form.selected));
    ss.set('batch.skipDuplicate', form.skipDuplicate ? '1' : '0');
    ss.set('batch.downloadReplies', form.downloadReplies ? '1' : '0');
    ss.set('batch.includeText', form.includeText);
    ss.set('batch.excludeText', form.excludeText);
  }, [form]);
  useEffect(() => ss.set('batch.taskId', taskId), [taskId]);
  useEffect(() => ss.set('batch.status', status), [status]);

  const stopPoll = useCallback(() => {
    clearTimeout(pollTimer.current);
    pollTimer.current = null;
  }, []);

  // A task row read by GetBatchStatus; `asked` holds the event counts taken when it was asked for.
  const applyTask = (task, asked = gens.current) => {
    if (!task) return;
    const now = gens.current;
    if (asked.status === now.status && typeof task.status === 'string' && task.status) setStatus(task.status);
    if (asked.counts !== now.counts) return;
    setCounts((c) =>
      mergeCounts(c, {
        progress: Number(task.progress) || 0,
        downloadedFiles: Number(task.downloadedFiles) || 0,
        totalFiles: Number(task.totalFiles) || 0,
      }),
    );
  };

  // Polls every second until the task is at an end state or paused (when `stopAtPause`).
  const startPoll = useCallback(
    (id) => {
      stopPoll();
      const pass = async () => {
        if (!alive.current || taskRef.current !== id) return;
        let st = '';
        try {
          const asked = { ...gens.current };
          const res = await call('GetBatchStatus', { taskId: id });
          if (res && res.success !== false && res.task && alive.current && taskRef.current === id) {
            applyTask(res.task, asked);
            st = res.task.status;
          }
        } catch (e) {
          console.error('GetBatchStatus failed', e);
        }
        const waitingForResume = st === 'paused' && pendingRef.current === 'resuming';
        if (END_STATES.includes(st) || (st === 'paused' && !waitingForResume) || !alive.current || taskRef.current !== id) {
          pollTimer.current = null;
          return;
        }
        pollTimer.current = setTimeout(pass, 1000);
      };
      pollTimer.current = setTimeout(pass, 0);
    },
    [stopPoll],
  );

  // Opening the screen: the stored task is read back.
  useEffect(() => {
    alive.current = true;
    const id = init.current.taskId;
    if (id) {
      const asked = { ...gens.current };
      call('GetBatchStatus', { taskId: id })
        .then((res) => {
          if (!alive.current || !res || res.success === false || !res.task) return;
          if (END_STATES.includes(res.task.status)) {
            clearBatchKeys();
            setTaskId('');
            setStatus('idle');
            setCounts({ progress: 0, downloadedFiles: 0, totalFiles: 0 });
            return;
          }
          applyTask(res.task, asked);
          if (res.task.status === 'downloading' && !pollTimer.current) startPoll(id);
        })
        .catch((e) => console.error('GetBatchStatus failed', e));
    }
    return () => {
      alive.current = false;
      stopPoll();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!taskId) return undefined;
    const offs = [
      on('download:task:progress', (p) => {
        if (!p || String(p.taskId) !== taskId) return;
        // Most events repeat the shown figures: only a changed figure makes new state.
        if (mergeCounts(countsRef.current, p) === countsRef.current) return;
        gens.current.counts++;
        setCounts((c) => mergeCounts(c, p));
      }),
      on('download:task:update', (p) => {
        if (!p || String(p.taskId) !== taskId || typeof p.status !== 'string') return;
        gens.current.status++;
        setStatus(p.status);
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [taskId]);

  // A pause or resume under way ends when the backend reports the new status (or an end state).
  useEffect(() => {
    if (pending === 'pausing' && status === 'paused') {
      setPending(null);
      stopPoll();
    } else if (pending === 'resuming' && status !== 'paused' && status !== 'starting') setPending(null);
    if (END_STATES.includes(status)) setPending(null);
  }, [pending, status, stopPoll]);

  // End of a task: toast, keys cleared, back to idle.
  useEffect(() => {
    if (!taskId || !END_STATES.includes(status)) return;
    stopPoll();
    clearBatchKeys();
    if (status === 'completed') {
      if (counts.totalFiles > 0) showToast(t('messages.batch_completed'), 'success', 2500);
      else showToast(t('messages.no_files_found'), 'info', 2500);
    } else if (status === 'completed_with_failures') showToast(t('messages.batch_completed_with_failures'), 'error', 3000);
    else if (status === 'failed') showToast(t('messages.batch_failed'), 'error', 3000);
    else if (status === 'cancelled') showToast(t('messages.batch_cancelled'), 'info');
    setTaskId('');
    setStatus('idle');
    setCounts({ progress: 0, downloadedFiles: 0, totalFiles: 0 });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [status, taskId]);

  const start = async () => {
    if (!currentAccount) {
      showToast(t('messages.please_login'), 'error');
      return;
    }
    const built = buildStartArgs(form, currentAccount.id);
    if (built.error) {
      showToast(t(built.error), 'error');
      return;
    }
    ss.set('batch.mode', form.mode);
    ss.set('batch.startDate', built.args.startDate || form.startDate || '');
    ss.set('batch.endDate', built.args.endDate || form.endDate || '');
    setStatus('starting');
    setCounts({ progress: 0, downloadedFiles: 0, totalFiles: 0 });
    try {
      const res = await call('StartBatchDownload', built.args);
      if (res && res.success !== false && res.taskId) {
        const id = String(res.taskId);
        taskRef.current = id;
        setTaskId(id);
        setStatus('downloading');
        // The toast belongs to this moment only: not once the screen was left, nor when the task's
        // events already reported its end (the poll then reads the end and its own toast follows).
        const seen = itemStore.taskStatus(id);
        if (alive.current && !END_STATES.includes(seen)) showToast(t('messages.batch_started'), 'info', 2000);
        startPoll(id);
      } else {
        showToast(startFailureText(res, t), 'error');
        setStatus('idle');
      }
    } catch {
      showToast(t('messages.start_failed'), 'error');
      setStatus('idle');
    }
  };

  const pause = async () => {
    if (pendingRef.current) return;
    pendingRef.current = 'pausing';
    setPending('pausing');
    try {
      const res = await call('PauseBatchDownload', { taskId });
      if (res && res.success !== false) {
        showToast(t('messages.batch_paused'), 'info');
        if (!pollTimer.current) startPoll(taskId);
      } else {
        pendingRef.current = null;
        setPending(null);
        showToast(translateBackendMessage(res?.message, t) || t('messages.pause_failed'), 'error');
      }
    } catch {
      pendingRef.current = null;
      setPending(null);
      showToast(t('messages.pause_failed'), 'error');
    }
  };

  const resume = async () => {
    if (pendingRef.current) return;
    pendingRef.current = 'resuming';
    setPending('resuming');
    try {
      const res = await call('ResumeBatchDownload', { taskId });
      if (res && res.success !== false) {
        startPoll(taskId);
      } else {
        pendingRef.current = null;
        setPending(null);
        showToast(startFailureText(res, t), 'error');
      }
    } catch {
      pendingRef.current = null;
      setPending(null);
      showToast(t('messages.start_failed'), 'error');
    }
  };

  const cancel = async () => {
    try {
      const res = await call('CancelBatchDownload', { taskId });
      if (res && res.success !== false) {
        stopPoll();
        setStatus('cancelled');
      } else {
        showToast(translateBackendMessage(res?.message, t) || t('messages.cancel_failed'), 'error');
      }
    } catch {
      showToast(t('messages.cancel_failed'), 'error');
    }
  };

  const toggleGroup = (exts) =>
    update({ selected: form.selected.includes(exts) ? form.selected.filter((x) => x !== exts) : [...form.selected, exts] });

  const saved = isSavedMessages(form.chatInput);
  const running = status === 'downloading' || status === 'paused' || status === 'checking_comments';
  const locked = status === 'starting' || status === 'checking_comments';
  const pct = batchPercent(counts.downloadedFiles, counts.totalFiles, counts.progress);
  const labelKey =
    {
      starting: 'status.analyzing',
      downloading: 'status.downloading_files',
      checking_comments: 'status.checking_comments',
      completed: 'status.task_completed',
      completed_with_failures: 'status.completed_with_failures',
      cancelled: 'status.task_cancelled',
      failed: 'status.task_failed',
    }[status] || `status.${status}`;

  let main;
  if (locked) {
    main = (
      <button type="button" disabled className="btn-main inline-flex flex-1 items-center justify-center gap-2 rounded-lg bg-primary-600 px-4 py-2.5 text-sm font-medium text-white opacity-70" data-testid="batch-main">
        <ArrowPathIcon className="h-4 w-4 animate-spin" />
        {status === 'starting' ? t('status.preparing') : t('status.checking_comments')}
      </button>
    );
  } else if (status === 'downloading' && taskId) {
    main = (
      <button type="button" disabled={!!pending} onClick={pause} className="inline-flex flex-1 items-center justify-center gap-2 rounded-lg bg-amber-500 px-4 py-2.5 text-sm font-medium text-white hover:bg-amber-600 disabled:opacity-70" data-testid="batch-main" data-pending={pending || ''}>
        {pending ? <ArrowPathIcon className="h-4 w-4 animate-spin" /> : <PauseIcon className="h-4 w-4" />}
        {pending === 'resuming' ? t('status.resuming') : pending === 'pausing' ? t('status.pausing') : t('actions.pause_task')}
      </button>
    );
  } else if (status === 'paused' && taskId) {
    main = (
      <button type="button" disabled={!!pending} onClick={resume} className="inline-flex flex-1 items-center justify-center gap-2 rounded-lg bg-green-600 px-4 py-2.5 text-sm font-medium text-white hover:bg-green-700 disabled:opacity-70" data-testid="batch-main" data-pending={pending || ''}>
        {pending ? <ArrowPathIcon className="h-4 w-4 animate-spin" /> : <PlayIcon className="h-4 w-4" />}
        {pending === 'resuming' ? t('status.resuming') : pending === 'pausing' ? t('status.pausing') : t('actions.resume_task')}
      </button>
    );
  } else {
    main = (
      <button type="button" onClick={start} className="inline-flex flex-1 items-center justify-center gap-2 rounded-lg bg-primary-600 px-4 py-2.5 text-sm font-medium text-white hover:bg-primary-700" data-testid="batch-main">
        {t('form.start_download')}
      </button>
    );
  }

  return (
    <section data-screen="batch_download" className="space-y-6">
      <ScreenHeading title={t('title')} subtitle={t('subtitle')} />
      <div className="space-y-5 rounded-2xl border border-gray-200 bg-white p-6 shadow-sm dark:border-dark-700 dark:bg-dark-800">
        <div className="flex gap-2 rounded-xl bg-gray-100 p-1 dark:bg-dark-900" role="tablist">
          {['quantity', 'date', 'keyword'].map((m) => (
            <button
              key={m}
              type="button"
              role="tab"
              aria-selected={form.mode === m}
              data-mode={m}
              onClick={() => update({ mode: m })}
              className={`flex-1 rounded-lg px-3 py-1.5 text-sm ${form.mode === m ? 'bg-white font-medium shadow dark:bg-dark-700' : 'text-gray-600 dark:text-dark-300'}`}
            >
              {t(`tabs.${m}`)}
            </button>
          ))}
        </div>

        <div className="space-y-1">
          <label htmlFor="batch-chat" className="text-sm font-medium">{t('form.link_or_id')}</label>
          <ChatField
            id="batch-chat"
            className={input}
            value={form.chatInput}
            placeholder={t('form.link_placeholder')}
            t={t}
            onChange={(v) => update({ chatInput: v })}
            onBlur={() => {
              const shown = displayChatReference(form.chatInput);
              if (shown !== form.chatInput) update({ chatInput: shown });
              if (isSavedMessages(shown)) update({ downloadReplies: false });
            }}
            onPickSaved={() => update({ chatInput: SAVED_LABEL, downloadReplies: false })}
          />
          <p className="text-xs text-gray-500 dark:text-dark-300">{t('form.link_hint')}</p>
        </div>

        <div className="space-y-1">
          <span className="text-sm font-medium">{t('form.file_types')}</span>
          <FileTypeTiles groups={BATCH_GROUPS} selected={form.selected} onToggle={toggleGroup} t={t} />
          <p className="text-xs text-gray-500 dark:text-dark-300">{t('form.file_types_hint')}</p>
        </div>

        {form.mode === 'quantity' && (
          <div className="space-y-1">
            <label htmlFor="batch-limit" className="text-sm font-medium">{t('form.limit_label')}</label>
            <input id="batch-limit" type="number" min={0} className={input} value={form.limit} onChange={(e) => update({ limit: Math.max(0, Math.trunc(Number(e.target.value)) || 0) })} />
            <p className="text-xs text-gray-500 dark:text-dark-300">{t('form.limit_placeholder')}</p>
          </div>
        )}
        {form.mode === 'date' && (
          <div className="grid gap-4 md:grid-cols-2">
            <label className="space-y-1">
              <span className="text-sm font-medium">{t('form.start_date')}</span>
              <input type="date" name="startDate" className={input} value={form.startDate} onChange={(e) => update({ startDate: e.target.value })} />
            </label>
            <label className="space-y-1">
              <span className="text-sm font-medium">{t('form.end_date')}</span>
              <input type="date" name="endDate" className={input} value={form.endDate} onChange={(e) => update({ endDate: e.target.value })} />
            </label>
          </div>
        )}
        {form.mode === 'keyword' && (
          <div className="grid gap-4 md:grid-cols-2">
            <label className="space-y-1">
              <span className="text-sm font-medium">{t('form.include_text')}</span>
              <textarea rows={4} name="includeText" className={input} value={form.includeText} placeholder={t('form.include_text_placeholder')} onChange={(e) => update({ includeText: e.target.value })} />
            </label>
            <label className="space-y-1">
              <span className="text-sm font-medium">{t('form.exclude_text')}</span>
              <textarea rows={4} name="excludeText" className={input} value={form.excludeText} placeholder={t('form.exclude_text_placeholder')} onChange={(e) => update({ excludeText: e.target.value })} />
            </label>
          </div>
        )}

        <div className="grid gap-4 md:grid-cols-2">
          <Switch checked={form.skipDuplicate} onChange={(v) => update({ skipDuplicate: v })} label={t('form.filter_duplicates')} hint={t('form.filter_duplicates_hint')} />
          <Switch checked={form.downloadReplies && !saved} disabled={saved} onChange={(v) => update({ downloadReplies: v })} label={t('form.options.reply_messages')} hint={t('form.options.download_replies')} />
        </div>

        <div className="flex gap-3">
          {main}
          {taskId && running && (
            <button type="button" onClick={cancel} className="inline-flex items-center gap-2 rounded-lg border border-red-300 px-4 py-2.5 text-sm font-medium text-red-600 hover:bg-red-50 dark:border-red-800 dark:hover:bg-red-950" data-testid="batch-cancel">
              <XMarkIcon className="h-4 w-4" />
              {t('actions.cancel_task')}
            </button>
          )}
        </div>

        {(status !== 'idle' || counts.progress > 0) && (
          <div className="space-y-2 rounded-xl bg-gray-50 p-4 dark:bg-dark-900" data-testid="batch-progress" data-status={status}>
            <div className="flex items-center justify-between">
              <span className="flex items-center gap-2 text-sm font-medium">
                <span className={`h-2 w-2 rounded-full ${status === 'downloading' || status === 'checking_comments' ? 'animate-pulse bg-green-500' : 'bg-gray-400'}`} />
                <span data-testid="batch-status-label">{t(labelKey)}</span>
              </span>
              <span className="text-sm tabular-nums">{`${pct.toFixed(1)}%`}</span>
            </div>
            <div className="h-2 overflow-hidden rounded-full bg-gray-200 dark:bg-dark-700">
              <div className="h-full bg-primary-500" style={{ width: `${pct}%` }} />
            </div>
            <p className="text-sm" data-testid="batch-count">{t('status.downloaded_count', { downloaded: counts.downloadedFiles, total: counts.totalFiles })}</p>
            {taskId && <p className="text-xs text-gray-500 dark:text-dark-300">{t('status.task_id', { taskId })}</p>}
          </div>
        )}
      </div>
    </section>
  );
}

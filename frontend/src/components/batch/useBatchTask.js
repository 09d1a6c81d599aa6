import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { call } from '../../bridge.js';
import { useApp } from '../../store/AppContext.jsx';
import { itemStore } from '../../store/useItems.js';
import { translateBackendMessage } from '../../lib/translateBackendMessage.js';
import { succeeded } from '../../lib/answer.js';
import { isEndedTask } from '../../lib/tasks.js';
import { useEvent } from '../../hooks/useEvent.js';
import { useLatest } from '../../hooks/useLatest.js';
import { usePolling } from '../../hooks/usePolling.js';
import { useShown } from '../../hooks/useShown.js';
import { REFUSED_FIELDS, buildStartArgs, endToast, mergeCounts, startFailureText } from './batchLogic.js';
import { clearBatchKeys, storeBatchStart, storeBatchStatus, storeBatchTask } from './batchSession.js';
import { errorOf, readTask } from './batchTaskRow.js';

const NO_COUNTS = { progress: 0, downloadedFiles: 0, totalFiles: 0 };
// When a start began (ms), for the time it has been at it.
const startTime = () => Date.now();
const POLL_MS = 1000;

// The batch screen's task: started from the form, followed by its events and by a poll of its row
// (every second until it ends or pauses), paused, resumed and cancelled. `initial` is the task the
// session store kept: it is read back when the screen opens. `refuse(field, text)` marks the form's
// field that the start refused.
export function useBatchTask(initial, refuse) {
  const { t } = useTranslation(['batch_download', 'common']);
  const { currentAccount, showToast } = useApp();
  const isShown = useShown();
  const [taskId, setTaskId] = useState(initial.taskId);
  const [status, setStatusRaw] = useState(initial.status);
  const statusNow = useRef(initial.status);
  const [counts, setCounts] = useState(NO_COUNTS);
  // The task's stored error as last read: why it paused or failed.
  const [error, setError] = useState('');
  const shownCounts = useLatest(counts);
  // 'pausing' or 'resuming' while the backend has not yet reported the new status.
  const [pending, setPending] = useState(null);
  const pendingNow = useRef(null);
  const taskNow = useRef(initial.taskId);
  // How many status and count events this task has had: an answer asked for before the latest one
  // does not overwrite what it showed.
  const gens = useRef({ status: 0, counts: 0 });
  const [poll, setPoll] = useState(null);
  const polling = useRef(false);
  // While the start exports the chat: since when (ms), what the backend last said of it (the
  // attempt, or the wait for the account's storage), and whether the user cancelled it.
  const [starting, setStarting] = useState(null);
  const startCancelled = useRef(false);

  const follow = useCallback((id) => {
    taskNow.current = id;
    setTaskId(id);
  }, []);
  const mark = useCallback((p) => {
    pendingNow.current = p;
    setPending(p);
  }, []);

  const stopPoll = useCallback(() => {
    polling.current = false;
    setPoll(null);
  }, []);
  // A pause or resume under way ends when the backend reports the new status (or an end state).
  const settlePending = useCallback(() => {
    const p = pendingNow.current;
    const st = statusNow.current;
    if (p === 'pausing' && st === 'paused') {
      mark(null);
      stopPoll();
    } else if (p === 'resuming' && st !== 'paused' && st !== 'starting') mark(null);
    if (p && isEndedTask(st)) mark(null);
  }, [mark, stopPoll]);
  const setStatus = useCallback(
    (st) => {
      statusNow.current = st;
      setStatusRaw(st);
      settlePending();
    },
    [settlePending],
  );

  // The screen lets go of its task: the batch keys cleared, idle, nothing shown.
  const backToIdle = useCallback(() => {
    clearBatchKeys();
    follow('');
    setStatus('idle');
    setCounts(NO_COUNTS);
    setError('');
  }, [follow, setStatus]);

  useEffect(() => storeBatchTask(taskId), [taskId]);
  useEffect(() => storeBatchStatus(status), [status]);

  const startPoll = useCallback((id) => {
    polling.current = true;
    setPoll((p) => ({ id, run: (p?.run ?? 0) + 1 }));
  }, []);

  // A task row read by GetBatchStatus; `asked` holds the event counts taken when it was asked for.
  const applyTask = useCallback((task, asked = gens.current) => {
    if (!task) return;
    const now = gens.current;
    if (typeof task.status === 'string' && task.status) {
      if (asked.status === now.status) setStatus(task.status);
      // The row's reason holds while the shown status is the row's, also when an event brought that
      // status first (a pause reported before the answer to the start); a task that runs again no
      // longer stands where its stored error put it.
      if (statusNow.current === task.status) {
        setError(task.status === 'paused' || task.status === 'failed' ? errorOf(task) : '');
      }
    }
    if (asked.counts !== now.counts) return;
    setCounts((c) =>
      mergeCounts(c, {
        progress: Number(task.progress) || 0,
        downloadedFiles: Number(task.downloadedFiles) || 0,
        totalFiles: Number(task.totalFiles) || 0,
      }),
    );
  }, [setStatus]);

  // One pass of the poll; done at an end state, or at a pause unless a resume is awaited.
  usePolling(
    poll ? `${poll.run}:${poll.id}` : null,
    async (key, isCurrent) => {
      const id = key.slice(key.indexOf(':') + 1);
      const followed = () => isCurrent() && taskNow.current === id;
      let st = '';
      if (followed()) {
        const asked = { ...gens.current };
        const task = await readTask(id);
        if (task && followed()) {
          applyTask(task, asked);
          st = task.status;
        }
      }
      const waitingForResume = st === 'paused' && pendingNow.current === 'resuming';
      if (isEndedTask(st) || (st === 'paused' && !waitingForResume) || !followed()) {
        if (isCurrent()) polling.current = false;
        return true;
      }
      return false;
    },
    POLL_MS,
  );

  // Opening the screen: the stored task is read back.
  const storedId = initial.taskId;
  useEffect(() => {
    if (!storedId) return;
    const asked = { ...gens.current };
    readTask(storedId).then((task) => {
      if (!isShown() || !task) return;
      if (isEndedTask(task.status)) {
        backToIdle();
        return;
      }
      applyTask(task, asked);
      if (task.status === 'downloading' && !polling.current) startPoll(storedId);
    });
  }, [storedId, isShown, backToIdle, applyTask, startPoll]);

  useEvent('download:task:progress', (p) => {
    if (!taskId || !p || String(p.taskId) !== taskId) return;
    // Most events repeat the shown figures: only a changed figure makes new state.
    if (mergeCounts(shownCounts.current, p) === shownCounts.current) return;
    gens.current.counts++;
    setCounts((c) => mergeCounts(c, p));
  });
  useEvent('download:batch:start', (p) => {
    if (statusNow.current !== 'starting' || !p || typeof p.phase !== 'string') return;
    setStarting((s) => (s ? { ...s, phase: p.phase, attempt: Number(p.attempt) || 0, attempts: Number(p.attempts) || 0 } : s));
  });
  useEvent('download:task:update', (p) => {
    if (!taskId || !p || String(p.taskId) !== taskId || typeof p.status !== 'string') return;
    gens.current.status++;
    setStatus(p.status);
  });

  // End of a task: keys cleared, back to idle, and a toast with what the task's row tells.
  const finish = useLatest(async (ended) => {
    const id = taskNow.current;
    const shown = { ...shownCounts.current, error };
    stopPoll();
    backToIdle();
    const row = (await readTask(id)) ?? shown;
    const toast = endToast(ended, { ...row, status: ended }, t);
    if (toast) showToast(toast.text, toast.type, toast.ms);
  });
  useEffect(() => {
    if (taskId && isEndedTask(status)) finish.current(status);
  }, [status, taskId, finish]);

  const start = async (form) => {
    if (!currentAccount) {
      showToast(t('messages.please_login'), 'error');
      return;
    }
    const built = buildStartArgs(form, currentAccount.id);
    if (built.error) {
      showToast(t(built.error), 'error');
      refuse(REFUSED_FIELDS[built.error], t(built.error));
      return;
    }
    storeBatchStart(form, built.args);
    startCancelled.current = false;
    setStarting({ since: startTime(), phase: 'exporting', attempt: 0, attempts: 0 });
    setStatus('starting');
    setCounts(NO_COUNTS);
    try {
      const res = await call('StartBatchDownload', built.args);
      setStarting(null);
      if (succeeded(res) && res.taskId && startCancelled.current) {
        // The cancel came as the task was being stored: the task itself is cancelled.
        follow(String(res.taskId));
        setStatus('downloading');
        await cancelTask(String(res.taskId));
      } else if (startCancelled.current) {
        showToast(t('messages.batch_cancelled'), 'info');
        setStatus('idle');
      } else if (succeeded(res) && res.taskId) {
        const id = String(res.taskId);
        follow(id);
        setStatus('downloading');
        // The toast belongs to this moment only: not once the screen was left, nor when the task's
        // events already reported its end (the poll then reads the end and its own toast follows).
        const seen = itemStore.taskStatus(id);
        if (isShown() && !isEndedTask(seen)) showToast(t('messages.batch_started'), 'info', 2000);
        startPoll(id);
      } else {
        showToast(startFailureText(res, t), 'error');
        setStatus('idle');
      }
    } catch {
      setStarting(null);
      showToast(t('messages.start_failed'), 'error');
      setStatus('idle');
    }
  };

  // Pause and resume share their steps: one at a time, the poll following the change.
  const change = async (kind, method, failure) => {
    if (pendingNow.current) return;
    mark(kind);
    settlePending();
    try {
      const res = await call(method, { taskId });
      if (succeeded(res)) {
        if (kind === 'pausing') {
          showToast(t('messages.batch_paused'), 'info');
          if (!polling.current) startPoll(taskId);
        } else startPoll(taskId);
      } else {
        mark(null);
        showToast(failure(res), 'error');
      }
    } catch {
      mark(null);
      showToast(t(kind === 'pausing' ? 'messages.pause_failed' : 'messages.start_failed'), 'error');
    }
  };
  const pause = () => change('pausing', 'PauseBatchDownload', (res) => translateBackendMessage(res?.message, t) || t('messages.pause_failed'));
  const resume = () => change('resuming', 'ResumeBatchDownload', (res) => startFailureText(res, t));

  const cancelTask = async (id) => {
    try {
      const res = await call('CancelBatchDownload', { taskId: id });
      if (succeeded(res)) {
        stopPoll();
        setStatus('cancelled');
      } else {
        showToast(translateBackendMessage(res?.message, t) || t('messages.cancel_failed'), 'error');
      }
    } catch {
      showToast(t('messages.cancel_failed'), 'error');
    }
  };
  // While the start still exports there is no task yet: the export itself is ended, and the start
  // answers that it was cancelled.
  const cancel = async () => {
    if (statusNow.current !== 'starting') return cancelTask(taskId);
    startCancelled.current = true;
    try {
      await call('CancelBatchStart');
    } catch {
      startCancelled.current = false;
      showToast(t('messages.cancel_failed'), 'error');
    }
    return undefined;
  };

  return { taskId, status, counts, error, pending, starting, start, pause, resume, cancel };
}

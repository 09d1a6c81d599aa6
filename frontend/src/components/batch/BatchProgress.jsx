import React, { useEffect, useState } from 'react';
import Card from '../ui/Card.jsx';
import ProgressBar from '../ui/ProgressBar.jsx';
import { Hint } from '../ui/Text.jsx';
import TelegramText from '../ui/TelegramText.jsx';
import EngineWords from '../ui/EngineWords.jsx';
import { taskReasonParts } from '../../lib/tasks.js';
import { batchPercent } from './batchLogic.js';

const LABEL_KEYS = {
  starting: 'status.analyzing',
  downloading: 'status.downloading_files',
  checking_comments: 'status.checking_comments',
  completed: 'status.task_completed',
  completed_with_failures: 'status.completed_with_failures',
  cancelled: 'status.task_cancelled',
  failed: 'status.task_failed',
};

// The words of a task's state, as the panel shows them.
export const statusLabel = (status, t) => t(LABEL_KEYS[status] || `status.${status}`);

// "m:ss" since `since` (ms), counted on every second while shown.
function Elapsed({ since }) {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const s = Math.max(0, Math.floor((now - since) / 1000));
  return <span className="tabular-nums">{`${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`}</span>;
}

// While the start reads the chat's messages there is no percentage yet: how long it has been at it,
// and why it waits when another run of the account holds the engine's storage.
function StartingLines({ starting, t }) {
  return (
    <>
      <p className="text-sm" data-testid="batch-start-elapsed">
        {t('status.export_elapsed')} <Elapsed since={starting.since} />
      </p>
      {starting.phase === 'waiting' && (
        <p className="text-sm text-amber-800 dark:text-amber-200" data-testid="batch-start-wait">
          {t('status.export_waiting', { attempt: starting.attempt, attempts: starting.attempts })}
        </p>
      )}
    </>
  );
}

// The task's state, its percentage and bar, its file count, why it stopped (when it says) and its id;
// while it starts, how long the start has been reading the chat.
export default function BatchProgress({ taskId, status, counts, error, starting, t }) {
  const { text: reason, detail } = taskReasonParts({ status, error }, t);
  if (status === 'starting' && starting) {
    return (
      <Card variant="well" className="space-y-2" data-testid="batch-progress" data-status={status}>
        <span className="flex items-center gap-2 text-sm font-medium">
          <span className="h-2 w-2 animate-pulse rounded-full bg-green-500" />
          <span data-testid="batch-status-label">{statusLabel(status, t)}</span>
        </span>
        <StartingLines starting={starting} t={t} />
      </Card>
    );
  }
  const pct = batchPercent(counts.downloadedFiles, counts.totalFiles, counts.progress);
  const live = status === 'downloading' || status === 'checking_comments';
  return (
    <Card variant="well" className="space-y-2" data-testid="batch-progress" data-status={status}>
      <div className="flex items-center justify-between">
        <span className="flex items-center gap-2 text-sm font-medium">
          <span className={`h-2 w-2 rounded-full ${live ? 'animate-pulse bg-green-500' : 'bg-gray-400'}`} />
          <span data-testid="batch-status-label">{statusLabel(status, t)}</span>
        </span>
        <span className="text-sm tabular-nums">{`${pct.toFixed(1)}%`}</span>
      </div>
      <ProgressBar pct={pct} label={t('common:a11y.download_progress')} />
      {reason && (
        <div className="text-sm text-amber-800 dark:text-amber-200">
          <p data-testid="batch-reason">
            <TelegramText text={reason} />
          </p>
          <EngineWords text={detail} />
        </div>
      )}
      <p className="text-sm" data-testid="batch-count">{t('status.downloaded_count', { downloaded: counts.downloadedFiles, total: counts.totalFiles })}</p>
      {taskId && <Hint>{t('status.task_id', { taskId })}</Hint>}
    </Card>
  );
}

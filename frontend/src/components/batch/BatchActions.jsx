import React from 'react';
import { PauseIcon, PlayIcon, XMarkIcon } from '@heroicons/react/24/outline';
import Spinner from '../ui/Spinner.jsx';
import { DANGER_TEXT, PAUSE_LOOK, RESUME_LOOK } from '../ui/looks.js';
import { canStart } from './batchLogic.js';

const MAIN = 'inline-flex flex-1 items-center justify-center gap-2 rounded-lg px-4 py-2.5 text-sm font-medium';

// The one main button of the task's state (start, preparing, pause, resume) and, while the task
// runs or its start still exports the chat, the cancel button. The start button submits the form
// (Enter in its fields starts too).
export default function BatchActions({ task, t }) {
  const { taskId, status, pending } = task;
  const running = status === 'downloading' || status === 'paused' || status === 'checking_comments';
  const cancellable = (taskId && running) || status === 'starting';
  const pendingText = pending === 'resuming' ? t('status.resuming') : pending === 'pausing' ? t('status.pausing') : '';
  let main;
  if (status === 'starting' || status === 'checking_comments') {
    main = (
      <button type="button" disabled className={`btn-main ${MAIN} bg-primary-600 text-white opacity-70`} data-testid="batch-main">
        <Spinner />
        {status === 'starting' ? t('status.preparing') : t('status.checking_comments')}
      </button>
    );
  } else if (!canStart(status, taskId)) {
    const pausing = status === 'downloading';
    const Icon = pausing ? PauseIcon : PlayIcon;
    main = (
      <button
        type="button"
        disabled={!!pending}
        onClick={pausing ? task.pause : task.resume}
        className={`${MAIN} disabled:opacity-70 ${pausing ? PAUSE_LOOK : RESUME_LOOK}`}
        data-testid="batch-main"
        data-pending={pending || ''}
      >
        {pending ? <Spinner /> : <Icon className="h-4 w-4" />}
        {pendingText || t(pausing ? 'actions.pause_task' : 'actions.resume_task')}
      </button>
    );
  } else {
    main = (
      <button type="submit" className={`${MAIN} bg-primary-600 text-white hover:bg-primary-700`} data-testid="batch-main">
        {t('form.start_download')}
      </button>
    );
  }
  return (
    <div className="flex gap-3">
      {main}
      {cancellable && (
        <button type="button" onClick={task.cancel} className={`inline-flex items-center gap-2 rounded-lg border border-red-300 px-4 py-2.5 text-sm font-medium ${DANGER_TEXT} hover:bg-red-50 dark:border-red-800 dark:hover:bg-red-950`} data-testid="batch-cancel">
          <XMarkIcon className="h-4 w-4" />
          {t('actions.cancel_task')}
        </button>
      )}
    </div>
  );
}

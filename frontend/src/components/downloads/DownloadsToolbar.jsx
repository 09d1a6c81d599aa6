import React, { useState } from 'react';
import { PauseIcon, PlayIcon, StopIcon, TrashIcon } from '@heroicons/react/24/outline';
import { call } from '../../bridge.js';
import { itemStore } from '../../store/useItems.js';
import { translateBackendMessage } from '../../lib/translateBackendMessage.js';
import Button, { buttonClass } from '../ui/Button.jsx';
import Card from '../ui/Card.jsx';
import { Subtle } from '../ui/Text.jsx';
import { succeeded } from '../../lib/answer.js';
import { PAUSE_LOOK } from '../ui/looks.js';

// "Pause all" keeps the lighter amber of this toolbar, with dark text that reads on it.
const PAUSE_ALL = `${buttonClass({ variant: '', size: 'tool' })} ${PAUSE_LOOK} font-medium`;

const reload = () => itemStore.reload({ immediate: true });

// Runs a bulk call; a successful answer loads the list again.
async function bulk(method, onRefused) {
  try {
    const res = await call(method);
    if (succeeded(res)) reload();
    else onRefused?.(res);
  } catch (e) {
    console.error(`${method} failed`, e);
  }
}

// The Downloads screen's title with its figures and the bulk buttons: clear the completed rows, pause
// or resume all, cancel all. `mode` is the screen's global mode (running, paused or idle).
// `clearing` (with `setClearing`) is held by the screen: its empty list waits for the clearing to end.
export default function DownloadsToolbar({ mode, downloading, total, loading, waitingOrPaused, clearing, setClearing, showToast, t }) {
  const [busy, setBusy] = useState(false);

  const clearCompleted = async () => {
    setClearing(true);
    await bulk('ClearCompletedDownloadItems');
    setClearing(false);
  };

  const pauseAll = async () => {
    itemStore.holdTaskReloads();
    setBusy(true);
    await bulk('PauseAllDownloads');
    setBusy(false);
    itemStore.releaseTaskReloads(1000);
  };

  const resumeAll = async () => {
    itemStore.releaseTaskReloads();
    if (waitingOrPaused === 0) {
      showToast(t('messages.no_content'), 'info');
      return;
    }
    setBusy(true);
    await bulk('ResumeAllDownloads', (res) => {
      const msg = typeof res?.message === 'string' && res.message.trim() ? translateBackendMessage(res.message, t) : '';
      showToast(msg || t('messages.no_content'), 'warning');
    });
    setBusy(false);
  };

  const cancelAll = async () => {
    setBusy(true);
    await bulk('CancelAllDownloads');
    setBusy(false);
  };

  return (
    <Card className="flex flex-wrap items-center justify-between gap-4 p-6">
      <div>
        <h1 className="text-2xl font-semibold">{t('title')}</h1>
        <Subtle className="mt-1" data-testid="downloads-stats">
          {loading ? t('empty.loading') : t('stats', { active: downloading, total })}
        </Subtle>
      </div>
      <div className="flex flex-wrap gap-2">
        <Button variant="secondary" size="tool" onClick={clearCompleted} disabled={clearing} data-testid="clear-completed">
          <TrashIcon className="h-4 w-4" />
          {t('actions.clear_completed')}
        </Button>
        {mode === 'running' ? (
          <button type="button" className={PAUSE_ALL} onClick={pauseAll} disabled={busy} data-testid="pause-all">
            <PauseIcon className="h-4 w-4" />
            {t('actions.pause_all')}
          </button>
        ) : (
          <Button variant="primary" size="tool" onClick={resumeAll} disabled={busy} data-testid="resume-all">
            <PlayIcon className="h-4 w-4" />
            {busy ? t('actions.processing') : t('actions.resume_all')}
          </Button>
        )}
        {mode !== 'idle' && (
          <Button variant="danger" size="tool" onClick={cancelAll} disabled={busy} data-testid="cancel-all">
            <StopIcon className="h-4 w-4" />
            {busy ? t('actions.processing') : t('actions.cancel_all')}
          </Button>
        )}
      </div>
    </Card>
  );
}

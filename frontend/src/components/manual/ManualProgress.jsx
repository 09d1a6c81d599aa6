import React from 'react';
import { useTranslation } from 'react-i18next';
import Card from '../ui/Card.jsx';
import ProgressBar from '../ui/ProgressBar.jsx';
import StatusPill from '../ui/StatusPill.jsx';
import TelegramText from '../ui/TelegramText.jsx';
import { Hint } from '../ui/Text.jsx';
import { manualPercent } from './manualLogic.js';

const PILL_KEYS = ['checking_comments', 'downloading', 'completed', 'failed'];

// The words of the download's state, as its pill shows them.
export function statusText(progress, t) {
  const status = progress.status || 'preparing';
  return t(`status.${PILL_KEYS.includes(status) ? status : 'preparing'}`);
}

// The running manual download: its status, bar, file count, speed and current file.
export default function ManualProgress({ progress }) {
  const { t } = useTranslation(['manual_download', 'common']);
  const status = progress.status || 'preparing';
  const pct = manualPercent(progress);
  const failed = status === 'failed';
  return (
    <Card variant="well" className="space-y-2" data-testid="manual-progress">
      <div className="flex items-center justify-between">
        <span className="text-sm font-medium">{t('progress_title')}</span>
        <StatusPill kind="progress" status={status} data-testid="manual-status">
          {statusText(progress, t)}
        </StatusPill>
      </div>
      <div className="flex items-center gap-3">
        <ProgressBar pct={pct} label={t('progress_title')} className="h-2 flex-1" fill={failed ? 'bg-red-500' : 'bg-primary-500'} />
        <span className="w-14 text-right text-sm tabular-nums" data-testid="manual-percent">{`${pct.toFixed(1)}%`}</span>
      </div>
      <p className="text-sm" data-testid="manual-count">{t('file_count', { current: progress.downloadedFiles, total: progress.totalFiles })}</p>
      {(progress.speed || progress.eta) && (
        <Hint>
          {progress.speed && <span className="mr-4">{`${t('speed')}: ${progress.speed}`}</span>}
          {progress.eta && <span>{`${t('eta')}: ${progress.eta}`}</span>}
        </Hint>
      )}
      {progress.currentFile && (
        <Hint className="truncate" data-testid="manual-current-file">
          {`${t('downloading_file')}: `}
          <TelegramText text={progress.currentFile} />
        </Hint>
      )}
    </Card>
  );
}

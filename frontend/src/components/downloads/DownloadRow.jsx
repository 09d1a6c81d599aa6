import React, { memo } from 'react';
import { ArrowDownTrayIcon, FolderOpenIcon, TrashIcon } from '@heroicons/react/24/outline';
import ProgressBar from '../ui/ProgressBar.jsx';
import StatusPill from '../ui/StatusPill.jsx';
import TelegramText from '../ui/TelegramText.jsx';
import EngineWords from '../ui/EngineWords.jsx';
import RowMenu from './RowMenu.jsx';
import { ROW_ICON_BUTTON } from '../ui/looks.js';
import { revealDirectionControls } from '../../lib/telegramText.js';
import { clampPercent, formatSize, hoverText, shownName, singleState, statusKey, typeLabel } from './downloadsLogic.js';

// A downloading row's state: its label and percentage on one line, the bar (named after the row's
// file) across the cell below.
function ProgressCell({ pct, name, t }) {
  return (
    <div className="min-w-0 space-y-1" data-testid="item-progress">
      <div className="flex items-center justify-between gap-2 text-xs">
        <span className="truncate text-primary-700 dark:text-primary-300">{t('status.downloading')}</span>
        <span className="shrink-0 tabular-nums">{`${pct.toFixed(1)}%`}</span>
      </div>
      <ProgressBar pct={pct} label={name} className="h-1.5" data-testid="item-bar" />
    </div>
  );
}

// One row of the Downloads table. It renders again only when its row, its reason, the active mode or
// its menu changes (`actions` and `t` stay the same between renders).
function DownloadRow({ row, reason, reasonDetail, activeMode, menuOpen, actions, t }) {
  const single = singleState(row, activeMode);
  const downloadingNow = row.status === 'downloading' && typeof row.progress === 'number';
  const pct = clampPercent(row.progress);
  return (
    <tr data-item-id={row.id} data-status={row.status} className="border-b border-gray-100 last:border-0 dark:border-dark-700">
      <td className="px-3 py-3">
        <div className="group relative">
          <TelegramText className="block truncate" text={shownName(row)} data-testid="item-name" />
          <span className="block truncate text-xs text-gray-600 lg:hidden dark:text-dark-200" data-testid="item-facts">
            {`${typeLabel(row.ext)} · ${formatSize(row.size)}`}
          </span>
          <div className="pointer-events-none absolute left-0 top-full z-20 mt-1 hidden max-w-md whitespace-pre-line break-words rounded-lg bg-gray-900 px-3 py-2 text-xs text-white shadow-lg group-hover:block" data-testid="item-hover">
            <TelegramText text={hoverText(row)} />
          </div>
        </div>
      </td>
      <td className="hidden px-3 py-3 text-gray-600 lg:table-cell dark:text-dark-200">{typeLabel(row.ext)}</td>
      <td className="hidden px-3 py-3 tabular-nums text-gray-600 lg:table-cell dark:text-dark-200">{formatSize(row.size)}</td>
      <td className="px-2 py-3 sm:px-3">
        {downloadingNow ? (
          <ProgressCell pct={pct} name={revealDirectionControls(shownName(row))} t={t} />
        ) : (
          <StatusPill kind="item" status={statusKey(row.status)} data-testid="item-status">
            {t(`status.${statusKey(row.status)}`)}
          </StatusPill>
        )}
        {reason && (
          <div className="mt-1 text-xs text-gray-600 dark:text-dark-200">
            <p className="break-words" title={revealDirectionControls(reason)} data-testid="item-reason">
              <TelegramText text={reason} />
            </p>
            <EngineWords text={reasonDetail} />
          </div>
        )}
      </td>
      <td className="px-1 py-3 sm:px-3">
        <div className="relative flex flex-wrap justify-end gap-1">
          <button type="button" className={ROW_ICON_BUTTON} title={t('actions.open_folder')} aria-label={t('actions.open_folder')} disabled={!row.savedPath} onClick={() => actions.reveal(row)}>
            <FolderOpenIcon className="h-4 w-4" />
          </button>
          <button
            type="button"
            className={ROW_ICON_BUTTON}
            title={single.inQueue ? t('actions.in_queue') : t('actions.download_single')}
            aria-label={t('actions.download_single')}
            disabled={single.locked}
            onClick={() => actions.downloadSingle(row)}
            data-testid="download-single"
          >
            <ArrowDownTrayIcon className="h-4 w-4" />
          </button>
          <button type="button" className={ROW_ICON_BUTTON} title={t('actions.delete_task')} aria-label={t('actions.delete_task')} onClick={() => actions.deleteNow(row)} data-testid="delete-item">
            <TrashIcon className="h-4 w-4" />
          </button>
          <RowMenu row={row} open={menuOpen} actions={actions} t={t} />
        </div>
      </td>
    </tr>
  );
}

export default memo(DownloadRow);

import React from 'react';
import { ArrowPathIcon } from '@heroicons/react/24/outline';
import Button from '../ui/Button.jsx';
import Card from '../ui/Card.jsx';
import Spinner from '../ui/Spinner.jsx';
import { Subtle } from '../ui/Text.jsx';
import DownloadRow from './DownloadRow.jsx';
import { rowReason } from './downloadsLogic.js';

// The name takes what the fixed columns leave; the status column keeps room for a readable bar
// beside its percentage, and the actions their four buttons. Below the lg width the type and size
// give way to the name (the name's cell shows them under it), and below the sm width the status
// narrows and the four buttons go two by two, so a name keeps its room in a small window and at a
// large zoom. A header never runs into its neighbour: it is cut.
const COLUMNS = [
  ['filename', 'px-3 py-3'],
  ['type', 'hidden w-16 px-3 py-3 lg:table-cell'],
  ['size', 'hidden w-28 px-3 py-3 lg:table-cell'],
  ['status', 'w-32 px-2 py-3 sm:w-44 sm:px-3'],
  ['action', 'w-20 px-1 py-3 text-right sm:w-40 sm:px-3'],
];

// The empty list: nothing to show, or a list that could not be loaded with its retry button.
function EmptyList({ loadError, onRetry, t }) {
  return (
    <div className="px-6 py-16 text-center" data-testid={loadError ? 'downloads-error' : 'downloads-empty'}>
      <p className="font-medium">{t(loadError ? 'load_error.title' : 'empty.title')}</p>
      <Subtle className="mt-1">{t(loadError ? 'load_error.desc' : 'empty.subtitle')}</Subtle>
      {loadError && (
        <Button variant="primary" size="tool" className="mt-4" onClick={onRetry}>
          <ArrowPathIcon className="h-4 w-4" />
          {t('load_error.retry')}
        </Button>
      )}
    </div>
  );
}

// The list while it loads and holds no row yet.
function LoadingList({ t }) {
  return (
    <Subtle as="div" className="flex items-center justify-center gap-2 px-6 py-16" data-testid="downloads-loading">
      <Spinner className="h-5 w-5" />
      {t('empty.loading')}
    </Subtle>
  );
}

// The table of download items (the first `shown` rows), or, with none, the list loading or the empty
// list once nothing is loading.
export default function DownloadsTable({ rows, shown, reasons, loading, loadError, onRetry, activeMode, menuRow, actions, t }) {
  return (
    <Card className="overflow-visible">
      <table className="w-full table-fixed text-sm" data-testid="downloads-table">
        <thead className="border-b border-gray-200 text-left text-xs uppercase text-gray-500 dark:border-dark-700 dark:text-dark-300">
          <tr>
            {COLUMNS.map(([key, cls]) => (
              <th key={key} className={`truncate ${cls}`} title={t(`table.${key}`)}>
                {t(`table.${key}`)}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.slice(0, shown).map((row) => {
            const reason = rowReason(row, reasons, t);
            return (
              <DownloadRow key={row.id} row={row} reason={reason.text} reasonDetail={reason.detail} activeMode={activeMode} menuOpen={menuRow === row.id} actions={actions} t={t} />
            );
          })}
        </tbody>
      </table>
      {rows.length === 0 && !loading && <EmptyList loadError={loadError} onRetry={onRetry} t={t} />}
      {rows.length === 0 && loading && <LoadingList t={t} />}
    </Card>
  );
}

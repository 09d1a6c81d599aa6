import React, { useCallback, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useApp } from '../store/AppContext.jsx';
import { itemStore, useActiveFlag, useItemStore } from '../store/useItems.js';
import DownloadsToolbar from '../components/downloads/DownloadsToolbar.jsx';
import DownloadsTable from '../components/downloads/DownloadsTable.jsx';
import DeleteDialog from '../components/downloads/DeleteDialog.jsx';
import { useProgressPoll, useShownRows } from '../components/downloads/useDownloadsView.js';
import { useRowActions } from '../components/downloads/useRowActions.js';
import { useTaskReasons } from '../components/downloads/useTaskReasons.js';
import { globalModeOf } from '../components/downloads/downloadsLogic.js';

// The Downloads screen: every download item from the page's one item list, which follows the item
// and task events; the rows in progress are polled while any downloads.
export default function Downloads() {
  const { t } = useTranslation(['downloads', 'common']);
  const { showToast } = useApp();
  const store = useItemStore();
  const active = useActiveFlag();
  const shown = useShownRows();
  const reasons = useTaskReasons(t);
  const [clearing, setClearing] = useState(false);
  const { actions, menuRow, deleteRow, closeDelete, confirmDelete } = useRowActions(t, showToast);

  const rows = store.rows();
  const counts = store.counts();
  // Until the first list has come, the screen says it loads rather than that there is nothing.
  const firstLoad = !store.loaded();
  const loadError = !firstLoad && store.loadError();
  const count = (s) => counts.get(s) ?? 0;
  const reload = useCallback(() => itemStore.reload({ immediate: true }), []);

  useProgressPoll(count('downloading') > 0);

  return (
    <section data-screen="downloads" className="space-y-6">
      <DownloadsToolbar
        mode={globalModeOf(counts, active)}
        downloading={count('downloading')}
        total={rows.length}
        loading={firstLoad}
        waitingOrPaused={count('waiting') + count('paused')}
        clearing={clearing}
        setClearing={setClearing}
        showToast={showToast}
        t={t}
      />
      <DownloadsTable
        rows={rows}
        shown={shown}
        reasons={reasons}
        loading={clearing || firstLoad}
        loadError={loadError}
        onRetry={reload}
        activeMode={active || count('downloading') > 0 || count('waiting') > 0}
        menuRow={menuRow}
        actions={actions}
        t={t}
      />
      <DeleteDialog row={deleteRow} onCancel={closeDelete} onConfirm={confirmDelete} t={t} />
    </section>
  );
}

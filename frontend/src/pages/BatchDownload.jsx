import React, { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import ScreenHeading from '../components/ScreenHeading.jsx';
import Card from '../components/ui/Card.jsx';
import BatchForm from '../components/batch/BatchForm.jsx';
import BatchActions from '../components/batch/BatchActions.jsx';
import BatchProgress, { statusLabel } from '../components/batch/BatchProgress.jsx';
import LiveRegion from '../components/ui/LiveRegion.jsx';
import { taskReason } from '../lib/tasks.js';
import { useFieldErrors } from '../hooks/useFieldErrors.js';
import { readBatchSession, storeBatchForm } from '../components/batch/batchSession.js';
import { useBatchTask } from '../components/batch/useBatchTask.js';
import { canStart } from '../components/batch/batchLogic.js';

// The batch screen: the form kept in the session store, and the one task it started.
export default function BatchDownload() {
  const { t } = useTranslation(['batch_download', 'common']);
  const [initial] = useState(readBatchSession);
  const [form, setForm] = useState(initial);
  const { errors, refuse, accept } = useFieldErrors();
  const update = (patch) => {
    setForm((f) => ({ ...f, ...patch }));
    Object.keys(patch).forEach(accept);
  };
  useEffect(() => storeBatchForm(form), [form]);
  const task = useBatchTask(initial, refuse);
  const { taskId, status, counts, error, starting } = task;
  // Enter in a field starts the batch, as the start button does (only while that button is shown).
  const onSubmit = (e) => {
    e.preventDefault();
    if (canStart(status, taskId)) task.start(form);
  };
  const reason = taskReason({ status, error }, t);

  return (
    <section data-screen="batch_download" className="space-y-6">
      <ScreenHeading title={t('title')} subtitle={t('subtitle')} />
      <Card as="form" className="space-y-5 p-6" onSubmit={onSubmit} noValidate>
        <BatchForm form={form} errors={errors} update={update} t={t} />
        <BatchActions task={task} t={t} />
        {(status !== 'idle' || counts.progress > 0) && (
          <BatchProgress taskId={taskId} status={status} counts={counts} error={error} starting={starting} t={t} />
        )}
        {/* The task's state and reason, read out as they change. */}
        <LiveRegion className="sr-only" aria-atomic="true" data-testid="batch-live">
          {status !== 'idle' && <p>{statusLabel(status, t)}</p>}
          {status !== 'idle' && reason && <p>{reason}</p>}
        </LiveRegion>
      </Card>
    </section>
  );
}

import React, { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ExclamationTriangleIcon } from '@heroicons/react/24/outline';
import { call } from '../bridge.js';
import { useEvent } from '../hooks/useEvent.js';
import { translateBackendMessage } from '../lib/translateBackendMessage.js';

// A red band at the top of the window while the database found at start cannot be used (it cannot
// be written, is damaged or cannot be opened): it names the file and what is wrong. Damage that the
// check of the whole file finds after the start comes as the event "database:problem".
export default function StartupProblem() {
  const { t } = useTranslation('common');
  const [problem, setProblem] = useState('');

  useEvent('database:problem', (payload) => {
    if (payload && typeof payload.problem === 'string' && payload.problem) setProblem(payload.problem);
  });

  useEffect(() => {
    let live = true;
    call('GetStartupProblem')
      .then((res) => {
        if (live && res && typeof res.problem === 'string') setProblem(res.problem);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  if (!problem) return null;
  return (
    <div
      role="alert"
      data-testid="startup-problem"
      className="flex items-start gap-3 border-b border-red-300 bg-red-50 px-4 py-3 text-sm text-red-800 dark:border-red-800 dark:bg-red-900/30 dark:text-red-200"
    >
      <ExclamationTriangleIcon className="h-5 w-5 shrink-0" />
      <div className="min-w-0 flex-1">
        <p className="break-all font-medium">{translateBackendMessage(problem, t)}</p>
        <p>{t('errors.database_problem_hint')}</p>
      </div>
    </div>
  );
}

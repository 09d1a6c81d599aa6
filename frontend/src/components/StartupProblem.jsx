import React, { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ExclamationTriangleIcon } from '@heroicons/react/24/outline';
import { call } from '../bridge.js';
import { useEvent } from '../hooks/useEvent.js';
import { translateBackendMessage } from '../lib/translateBackendMessage.js';

// A red band at the top of the window while the database found at start cannot be used (it cannot
// be written, is damaged or cannot be opened): it names the file and what is wrong. Damage that the
// check of the whole file finds after the start, and a database file or log removed or replaced
// while the program runs (what it held is then written back), come as the event "database:problem".

// The hint under the problem: a file that was put back stays in use, downloads wait for a restart.
function hintKey(problem) {
  try {
    const key = JSON.parse(problem)?.key;
    if (typeof key === 'string' && key.startsWith('common:errors.database_moved')) return 'errors.database_moved_hint';
    if (key === 'common:errors.database_restore_interrupted') return 'errors.database_restore_hint';
  } catch {
    // a plain text: the general hint
  }
  return 'errors.database_problem_hint';
}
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
        <p>{t(hintKey(problem))}</p>
      </div>
    </div>
  );
}

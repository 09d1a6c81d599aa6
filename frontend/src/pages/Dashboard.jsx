import React, { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import {
  ArrowDownTrayIcon,
  ArrowPathIcon,
  EyeIcon,
  HandRaisedIcon,
  QueueListIcon,
  UserGroupIcon,
  CheckCircleIcon,
  SignalIcon,
  PlusIcon,
} from '@heroicons/react/24/outline';
import { call, on } from '../bridge.js';
import LoadErrorBox from '../components/LoadErrorBox.jsx';
import { useApp } from '../store/AppContext.jsx';
import { createRefresher } from '../lib/refresher.js';
import { formatDateTime } from '../lib/formatDateTime.js';
import { itemStore, useItemFigures } from '../store/useItems.js';
import {
  countOf,
  sameTasks,
  shortTaskId,
  statusTone,
  taskStatusKey,
  taskTypeKey,
} from '../components/dashboard/dashboardLogic.js';

const TYPE_ICON = { manual: HandRaisedIcon, batch: QueueListIcon, recovery: QueueListIcon, monitor: EyeIcon, unknown: ArrowDownTrayIcon };
const TONE = {
  green: 'bg-green-100 text-green-700 dark:bg-green-900/40 dark:text-green-300',
  amber: 'bg-amber-100 text-amber-700 dark:bg-amber-900/40 dark:text-amber-300',
  rose: 'bg-rose-100 text-rose-700 dark:bg-rose-900/40 dark:text-rose-300',
  grey: 'bg-gray-100 text-gray-600 dark:bg-dark-700 dark:text-dark-200',
};
const card = 'rounded-2xl border border-gray-200 bg-white p-5 shadow-sm dark:border-dark-700 dark:bg-dark-800';
const btn = 'inline-flex items-center gap-1.5 rounded-lg px-3 py-2 text-sm font-medium';
const RECENT = 8;

export default function Dashboard() {
  const { t, i18n } = useTranslation(['dashboard', 'common']);
  const { accounts } = useApp();
  const navigate = useNavigate();
  const [enabledRules, setEnabledRules] = useState(0);
  const [tasks, setTasks] = useState([]);
  const [errors, setErrors] = useState({ rules: false, tasks: false });
  const [retry, setRetry] = useState(0);
  // The item figures come from the page's one item list, kept current by the item and task events.
  const items = useItemFigures();

  const setError = useCallback((k, v) => setErrors((e) => (e[k] === v ? e : { ...e, [k]: v })), []);

  const loadersRef = useRef(null);

  // The rules and the recent tasks, loaded while the screen is shown (each fails on its own).
  const makeLoaders = useCallback(() => {
    let alive = true;
    const rules = async () => {
      try {
        const res = await call('GetMonitorConfigs');
        if (!alive) return;
        if (res?.success && Array.isArray(res.configs)) {
          setEnabledRules(res.configs.filter((c) => c?.enabled === true).length);
          setError('rules', false);
        } else setError('rules', true);
      } catch (e) {
        console.error('GetMonitorConfigs failed', e);
        if (alive) setError('rules', true);
      }
    };
    const taskList = createRefresher(
      async () => {
        try {
          const res = await call('GetDownloadList');
          if (!alive) return;
          if (res?.success && Array.isArray(res.tasks)) {
            const recent = res.tasks.slice(0, RECENT);
            setTasks((old) => (sameTasks(old, recent) ? old : recent));
            setError('tasks', false);
          } else setError('tasks', true);
        } catch (e) {
          console.error('GetDownloadList failed', e);
          if (alive) setError('tasks', true);
        }
      },
      { minGapMs: 1000 },
    );
    return {
      rules,
      tasks: taskList,
      stop() {
        alive = false;
        taskList.cancel();
      },
    };
  }, [setError]);

  useEffect(() => {
    const loaders = makeLoaders();
    loadersRef.current = loaders;
    const offTask = on('download:task:update', () => loaders.tasks());
    return () => {
      offTask();
      loaders.stop();
    };
  }, [makeLoaders]);

  useEffect(() => {
    const loaders = loadersRef.current;
    if (!loaders) return;
    loaders.rules();
    itemStore.reload({ immediate: true });
    loaders.tasks({ immediate: true });
  }, [retry, makeLoaders]);

  const again = () => setRetry((n) => n + 1);
  const unavailable = t('load_error.stats_unavailable');
  const stats = [
    { key: 'logged_in_accounts', value: accounts.length, failed: false, Icon: UserGroupIcon },
    { key: 'active_tasks', value: items.active, failed: items.failed, Icon: SignalIcon },
    { key: 'today_downloads', value: items.today, failed: items.failed, Icon: CheckCircleIcon },
    { key: 'monitored_groups', value: enabledRules, failed: errors.rules, Icon: EyeIcon },
  ];

  return (
    <section data-screen="dashboard" className="space-y-6">
      <div className="rounded-2xl bg-gradient-to-r from-primary-600 to-primary-500 p-6 text-white shadow-sm">
        <h1 className="text-2xl font-semibold">{t('title')}</h1>
        <p className="mt-1 text-sm text-white/90">{`${t('welcome_title')}。${t('welcome_desc')}`}</p>
      </div>

      {(errors.rules || items.failed) && (
        <LoadErrorBox
          testId="dashboard-error"
          title={t('load_error.title')}
          description={t('load_error.desc')}
          retryLabel={t('load_error.retry')}
          onRetry={again}
          buttonClassName={`${btn} bg-amber-600 text-white hover:bg-amber-700`}
        />
      )}

      <div className="grid grid-cols-2 gap-4 lg:grid-cols-4">
        {stats.map(({ key, value, failed, Icon }) => (
          <div key={key} className={card} data-stat={key}>
            <div className="flex items-center justify-between text-sm text-gray-500 dark:text-dark-300">
              <span>{t(`stats.${key}`)}</span>
              <Icon className="h-5 w-5" />
            </div>
            <p className="mt-2 text-3xl font-semibold tabular-nums" title={failed ? unavailable : undefined} data-testid={`stat-${key}`}>
              {failed ? '—' : value}
            </p>
            {failed && <p className="mt-1 text-xs text-gray-500 dark:text-dark-300">{unavailable}</p>}
          </div>
        ))}
      </div>

      <div className={card}>
        <div className="mb-4 flex items-center justify-between">
          <div>
            <h2 className="text-lg font-semibold">{t('recent_tasks.title')}</h2>
            <p className="text-sm text-gray-500 dark:text-dark-300">{t('recent_tasks.subtitle')}</p>
          </div>
          <button type="button" className={`${btn} bg-gray-100 hover:bg-gray-200 dark:bg-dark-700 dark:hover:bg-dark-600`} onClick={() => navigate('/downloads')}>
            {t('recent_tasks.view_all')}
          </button>
        </div>
        {tasks.length > 0 ? (
          <ul className="divide-y divide-gray-100 dark:divide-dark-700" data-testid="recent-tasks">
            {tasks.map((task, i) => {
              const type = taskTypeKey(task.type);
              const status = taskStatusKey(task.status);
              const Icon = TYPE_ICON[type];
              return (
                <li key={task.taskId ?? task.id ?? i} className="flex items-center gap-3 py-3 text-sm" data-task-type={type} data-task-status={status}>
                  {/* Every column but the id has a fixed width, so the rows line up whatever their figures. */}
                  <span className="w-5 shrink-0 text-right tabular-nums text-gray-400">{i + 1}</span>
                  <Icon className="h-5 w-5 shrink-0 text-primary-500" />
                  <span className="w-20 shrink-0 truncate font-medium">{t(`recent_tasks.types.${type}`)}</span>
                  <span className="min-w-0 flex-1 truncate font-mono text-xs text-gray-500 dark:text-dark-300" title={task.taskId}>
                    {shortTaskId(task.taskId)}
                  </span>
                  <span className="w-44 shrink-0 truncate text-right tabular-nums text-gray-600 dark:text-dark-200" data-testid="task-files">
                    {t('recent_tasks.file_count', { downloaded: countOf(task.downloadedFiles), total: countOf(task.totalFiles) })}
                  </span>
                  <span className="w-24 shrink-0 text-right text-xs tabular-nums text-gray-500 dark:text-dark-300">
                    {formatDateTime(task.startedAt || task.createdAt, i18n.language, 'short')}
                  </span>
                  <span className="flex w-32 shrink-0 justify-end">
                    <span className={`inline-flex items-center gap-1 truncate rounded-full px-2 py-0.5 text-xs font-medium ${TONE[statusTone(task.status)]}`} data-testid="task-status">
                      {status === 'downloading' && <span className="h-1.5 w-1.5 rounded-full bg-current" />}
                      {t(`recent_tasks.status.${status}`)}
                    </span>
                  </span>
                </li>
              );
            })}
          </ul>
        ) : errors.tasks ? (
          <div className="py-10 text-center" data-testid="recent-error">
            <p className="font-medium">{t('load_error.recent_title')}</p>
            <p className="mt-1 text-sm text-gray-500 dark:text-dark-300">{t('load_error.recent_desc')}</p>
            <button type="button" className={`${btn} mt-4 bg-primary-600 text-white hover:bg-primary-700`} onClick={again}>
              <ArrowPathIcon className="h-4 w-4" />
              {t('load_error.retry')}
            </button>
          </div>
        ) : (
          <div className="py-10 text-center" data-testid="recent-empty">
            <p className="font-medium">{t('recent_tasks.empty.title')}</p>
            <p className="mt-1 text-sm text-gray-500 dark:text-dark-300">{t('recent_tasks.empty.desc')}</p>
            <button type="button" className={`${btn} mt-4 bg-primary-600 text-white hover:bg-primary-700`} onClick={() => navigate('/manual-download')}>
              <PlusIcon className="h-4 w-4" />
              {t('recent_tasks.empty.new_task')}
            </button>
          </div>
        )}
      </div>
    </section>
  );
}

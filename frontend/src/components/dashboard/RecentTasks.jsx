import React from 'react';
import { ArrowDownTrayIcon, ArrowPathIcon, EyeIcon, HandRaisedIcon, PlusIcon, QueueListIcon } from '@heroicons/react/24/outline';
import { formatDateTime } from '../../lib/formatDateTime.js';
import Button from '../ui/Button.jsx';
import Card from '../ui/Card.jsx';
import StatusPill from '../ui/StatusPill.jsx';
import { Subtle } from '../ui/Text.jsx';
import { countOf, shortTaskId, taskStatusKey, taskTypeKey } from './dashboardLogic.js';
import { DIVIDED_LIST } from '../ui/looks.js';

const TYPE_ICON = { manual: HandRaisedIcon, batch: QueueListIcon, recovery: QueueListIcon, monitor: EyeIcon, unknown: ArrowDownTrayIcon };

function TaskLine({ task, index, language, t }) {
  const type = taskTypeKey(task.type);
  const status = taskStatusKey(task.status);
  const Icon = TYPE_ICON[type];
  return (
    <li className="flex items-center gap-3 py-3 text-sm" data-task-type={type} data-task-status={status}>
      {/* Every column but the id has a fixed width, so the rows line up whatever their figures; below
          the lg width the number and the time give way and the counts and status take less. */}
      <span className="hidden w-5 shrink-0 text-right tabular-nums text-gray-500 lg:inline dark:text-gray-400">{index + 1}</span>
      <Icon className="h-5 w-5 shrink-0 text-primary-500" />
      <span className="w-20 shrink-0 truncate font-medium">{t(`recent_tasks.types.${type}`)}</span>
      <span className="min-w-0 flex-1 truncate font-mono text-xs text-gray-500 dark:text-dark-300" title={task.taskId}>
        {shortTaskId(task.taskId)}
      </span>
      <span className="w-28 shrink-0 truncate text-right tabular-nums text-gray-600 lg:w-44 dark:text-dark-200" data-testid="task-files">
        {t('recent_tasks.file_count', { downloaded: countOf(task.downloadedFiles), total: countOf(task.totalFiles) })}
      </span>
      <span className="hidden w-24 shrink-0 text-right text-xs tabular-nums text-gray-500 lg:inline dark:text-dark-300">
        {formatDateTime(task.startedAt || task.createdAt, language, 'short')}
      </span>
      <span className="flex w-28 shrink-0 justify-end lg:w-32">
        <StatusPill kind="task" status={task.status} className="inline-flex items-center gap-1 truncate" data-testid="task-status">
          {status === 'downloading' && <span className="h-1.5 w-1.5 rounded-full bg-current" />}
          {t(`recent_tasks.status.${status}`)}
        </StatusPill>
      </span>
    </li>
  );
}

// A centred message in place of the list, with one button.
function Placeholder({ testId, title, desc, Icon, label, onClick }) {
  return (
    <div className="py-10 text-center" data-testid={testId}>
      <p className="font-medium">{title}</p>
      <Subtle className="mt-1">{desc}</Subtle>
      <Button variant="primary" size="tool" className="mt-4" onClick={onClick}>
        <Icon className="h-4 w-4" />
        {label}
      </Button>
    </div>
  );
}

// The Dashboard's list of the latest tasks, or why there is none.
export default function RecentTasks({ tasks, failed, onRetry, onViewAll, onNewTask, language, t }) {
  let body;
  if (tasks.length > 0) {
    body = (
      <ul className={DIVIDED_LIST} data-testid="recent-tasks">
        {tasks.map((task, i) => (
          <TaskLine key={task.taskId ?? task.id ?? i} task={task} index={i} language={language} t={t} />
        ))}
      </ul>
    );
  } else if (failed) {
    body = (
      <Placeholder testId="recent-error" title={t('load_error.recent_title')} desc={t('load_error.recent_desc')} Icon={ArrowPathIcon} label={t('load_error.retry')} onClick={onRetry} />
    );
  } else {
    body = (
      <Placeholder
        testId="recent-empty"
        title={t('recent_tasks.empty.title')}
        desc={t('recent_tasks.empty.desc')}
        Icon={PlusIcon}
        label={t('recent_tasks.empty.new_task')}
        onClick={onNewTask}
      />
    );
  }
  return (
    <Card className="p-5">
      <div className="mb-4 flex items-center justify-between">
        <div>
          <h2 className="text-lg font-semibold">{t('recent_tasks.title')}</h2>
          <Subtle>{t('recent_tasks.subtitle')}</Subtle>
        </div>
        <Button variant="secondary" size="tool" onClick={onViewAll}>
          {t('recent_tasks.view_all')}
        </Button>
      </div>
      {body}
    </Card>
  );
}

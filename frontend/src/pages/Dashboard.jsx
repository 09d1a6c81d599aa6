import React from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { CheckCircleIcon, EyeIcon, SignalIcon, UserGroupIcon } from '@heroicons/react/24/outline';
import LoadErrorBox from '../components/LoadErrorBox.jsx';
import { buttonClass } from '../components/ui/Button.jsx';
import { useApp } from '../store/AppContext.jsx';
import { useItemFigures } from '../store/useItems.js';
import StatCards from '../components/dashboard/StatCards.jsx';
import RecentTasks from '../components/dashboard/RecentTasks.jsx';
import { useDashboardData } from '../components/dashboard/useDashboardData.js';

const RETRY_BUTTON = buttonClass({ variant: 'warning', size: 'tool', className: 'hover:bg-amber-800' });

// The Dashboard: the welcome banner, four figures and the recent tasks.
export default function Dashboard() {
  const { t, i18n } = useTranslation(['dashboard', 'common']);
  const { accounts } = useApp();
  const navigate = useNavigate();
  const { enabledRules, rulesFailed, tasks, tasksFailed, retry } = useDashboardData();
  // The item figures come from the page's one item list, kept current by the item and task events.
  const items = useItemFigures();

  const stats = [
    { key: 'logged_in_accounts', value: accounts.length, failed: false, Icon: UserGroupIcon },
    { key: 'active_tasks', value: items.active, failed: items.failed, Icon: SignalIcon },
    { key: 'today_downloads', value: items.today, failed: items.failed, Icon: CheckCircleIcon },
    { key: 'monitored_groups', value: enabledRules, failed: rulesFailed, Icon: EyeIcon },
  ];

  return (
    <section data-screen="dashboard" className="space-y-6">
      <div className="rounded-2xl bg-gradient-to-r from-primary-700 to-primary-600 p-6 text-white shadow-sm">
        <h1 className="text-2xl font-semibold">{t('title')}</h1>
        <p className="mt-1 text-sm">{`${t('welcome_title')}。${t('welcome_desc')}`}</p>
      </div>

      {(rulesFailed || items.failed) && (
        <LoadErrorBox
          testId="dashboard-error"
          title={t('load_error.title')}
          description={t('load_error.desc')}
          retryLabel={t('load_error.retry')}
          onRetry={retry}
          buttonClassName={RETRY_BUTTON}
        />
      )}

      <StatCards stats={stats} t={t} />

      <RecentTasks
        tasks={tasks}
        failed={tasksFailed}
        onRetry={retry}
        onViewAll={() => navigate('/downloads')}
        onNewTask={() => navigate('/manual-download')}
        language={i18n.language}
        t={t}
      />
    </section>
  );
}

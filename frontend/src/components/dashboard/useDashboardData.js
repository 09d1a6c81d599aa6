import { useCallback, useEffect, useState } from 'react';
import { call } from '../../bridge.js';
import { succeeded } from '../../lib/answer.js';
import { itemStore } from '../../store/useItems.js';
import { useCall } from '../../hooks/useCall.js';
import { useRefresh } from '../../hooks/useRefresh.js';
import { useShown } from '../../hooks/useShown.js';
import { loadMonitorConfigs } from '../monitor/loadMonitorConfigs.js';
import { sameTasks } from './dashboardLogic.js';

const RECENT = 8;

async function enabledRuleCount() {
  const configs = await loadMonitorConfigs();
  return configs.filter((c) => c?.enabled === true).length;
}

// The Dashboard's own figures, each failing on its own: the enabled monitor rules, and the recent
// tasks, loaded again (coalesced, at most once a second) on every task event. `retry` loads both
// and the item list at once.
export function useDashboardData() {
  const isShown = useShown();
  const rules = useCall(enabledRuleCount, { initialData: 0 });
  useEffect(() => {
    itemStore.reloadForScreen();
  }, []);
  const [tasks, setTasks] = useState([]);
  const [tasksFailed, setTasksFailed] = useState(false);

  const refreshTasks = useRefresh(
    async () => {
      try {
        const res = await call('GetDownloadList');
        if (!isShown()) return;
        if (succeeded(res) && Array.isArray(res.tasks)) {
          const recent = res.tasks.slice(0, RECENT);
          setTasks((old) => (sameTasks(old, recent) ? old : recent));
          setTasksFailed(false);
        } else setTasksFailed(true);
      } catch (e) {
        console.error('GetDownloadList failed', e);
        if (isShown()) setTasksFailed(true);
      }
    },
    { events: ['download:task:update'], minGapMs: 1000 },
  );

  const reloadRules = rules.reload;
  const retry = useCallback(() => {
    reloadRules();
    itemStore.reload({ immediate: true });
    refreshTasks({ immediate: true });
  }, [reloadRules, refreshTasks]);

  return { enabledRules: rules.data, rulesFailed: !!rules.error, tasks, tasksFailed, retry };
}

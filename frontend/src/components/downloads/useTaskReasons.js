import { useMemo, useState } from 'react';
import { call } from '../../bridge.js';
import { succeeded } from '../../lib/answer.js';
import { taskReasonParts } from '../../lib/tasks.js';
import { useRefresh } from '../../hooks/useRefresh.js';
import { useShown } from '../../hooks/useShown.js';

// Why the paused tasks wait, for the open rows they hold: a Map task id -> {text, detail}. Read when
// the screen opens and again (coalesced, at most once a second) after task updates; a failed read
// keeps what was shown.
export function useTaskReasons(t) {
  const isShown = useShown();
  const [tasks, setTasks] = useState([]);
  useRefresh(
    async () => {
      try {
        const res = await call('GetDownloadList');
        if (isShown() && succeeded(res) && Array.isArray(res.tasks)) {
          // Only the few that carry an error are kept: the list itself can be long.
          setTasks(res.tasks.filter((task) => task?.status === 'paused' && typeof task.error === 'string' && task.error.trim()));
        }
      } catch (e) {
        console.error('GetDownloadList failed', e);
      }
    },
    { events: ['download:task:update'], minGapMs: 1000 },
  );
  return useMemo(() => {
    const reasons = new Map();
    for (const task of tasks) {
      const reason = taskReasonParts(task, t);
      if (reason.text) reasons.set(String(task.taskId), reason);
    }
    return reasons;
  }, [tasks, t]);
}

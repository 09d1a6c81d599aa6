import { call } from '../../bridge.js';
import { succeeded } from '../../lib/answer.js';

// The stored error of a task row ('' when it has none).
export const errorOf = (task) => (typeof task?.error === 'string' ? task.error : '');

// The task's row, or null when it cannot be read (a rejected call writes a console line).
export async function readTask(taskId) {
  try {
    const res = await call('GetBatchStatus', { taskId });
    return succeeded(res) && res.task ? res.task : null;
  } catch (e) {
    console.error('GetBatchStatus failed', e);
    return null;
  }
}

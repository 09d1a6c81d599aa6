// Download tasks as the page shows them: which states are ended, and what a task that ended or
// stopped tells the user (its reason and how many of its files were done).
import { failureParts } from './failureText.js';
import { isolateText } from './telegramText.js';

// The states from which nothing resumes a task (the backend's own set of ended tasks).
export const ENDED_TASK_STATES = ['completed', 'completed_with_failures', 'failed', 'cancelled', 'superseded'];

export const isEndedTask = (status) => ENDED_TASK_STATES.includes(status);

// The states in which a task's stored error says why it stands where it stands (a task that runs
// again may still hold the error of its last stop).
const STATES_WITH_REASON = ['failed', 'paused', 'completed_with_failures'];

// The stored error that only repeats that some files failed: the count says more.
const GENERIC_ERRORS = new Set(['download_failed', 'messages.download_failed']);

function genericError(text) {
  try {
    const v = JSON.parse(text);
    return !!v && typeof v.key === 'string' && GENERIC_ERRORS.has(v.key) && !(v.args && Object.keys(v.args).length);
  } catch {
    return false;
  }
}

// Bare keys in a task's error are the manual download's (its worker stores them); full keys and
// plain engine texts read the same everywhere.
const inManualNamespace = (t) => (key, opts) => t(key.includes(':') ? key : `manual_download:${key}`, opts);

// Why the task stopped, as display text and the engine's words beside it ({text, detail}, both ''
// when it carries no reason, when its state holds none, or when the reason only says that the
// download failed).
export function taskReasonParts(task, t) {
  const error = typeof task?.error === 'string' ? task.error.trim() : '';
  if (!error || !STATES_WITH_REASON.includes(task.status) || genericError(error)) return { text: '', detail: '' };
  return failureParts(error, inManualNamespace(t));
}

// Why the task stopped, as display text ('' as above).
export function taskReason(task, t) {
  return taskReasonParts(task, t).text;
}

// "Downloaded 4 of 5 files" for a task that knows how many files it has; '' otherwise.
export function taskCount(task, t) {
  const total = Number(task?.totalFiles) || 0;
  if (total <= 0) return '';
  const downloaded = Math.max(0, Number(task.downloadedFiles) || 0);
  return t('batch_download:status.downloaded_count', { downloaded, total });
}

// The reason and the count as one plain text for a toast (the reason set apart, as it may hold names
// from Telegram); '' when there is neither. A reason that only says the engine reported an error has
// the engine's words on a line of their own, marked as the engine's.
export function taskOutcomeText(task, t) {
  const { text: reason, detail } = taskReasonParts(task, t);
  const count = taskCount(task, t);
  const words = detail && reason === t('common:errors.engine_reported') ? `\n${t('common:engine_words')} ${isolateText(detail)}` : '';
  if (reason && count) return t('common:task_outcome.reason_with_count', { reason: isolateText(reason), count }) + words;
  return reason ? isolateText(reason) + words : count;
}

// A toast's text: the screen's own words for the outcome, then what the task itself tells.
export function withOutcome(base, task, t) {
  const outcome = taskOutcomeText(task, t);
  return outcome ? `${base}: ${outcome}` : base;
}

import { sessionStore as ss } from '../manual/sessionStore.js';
import { SAVED_LABEL, isSavedMessages } from './chatReference.js';

// The batch form and its running task, kept in the session store under `batch.*` so that leaving
// the screen and coming back (or reloading the page) shows the same form and follows the same task.

const TASK_KEYS = ['chatInput', 'limit', 'selected', 'taskId', 'status', 'mode', 'startDate', 'endDate', 'includeText', 'excludeText'];

// Forgets the task and the form's texts once the task has ended.
export const clearBatchKeys = () => TASK_KEYS.forEach((k) => ss.remove(`batch.${k}`));

function readSelected() {
  try {
    const v = JSON.parse(ss.get('batch.selected') || '[]');
    return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

// The form and task as stored; a date or keyword mode is kept only while its task runs.
export function readBatchSession() {
  const taskId = ss.get('batch.taskId') || '';
  const status = ss.get('batch.status') || 'idle';
  const storedMode = ss.get('batch.mode');
  const mode = (storedMode === 'date' || storedMode === 'keyword') && taskId && status !== 'idle' ? storedMode : 'quantity';
  const chat = ss.get('batch.chatInput') || '';
  return {
    mode,
    chatInput: isSavedMessages(chat) ? SAVED_LABEL : chat,
    limit: Math.trunc(Number(ss.get('batch.limit'))) || 0,
    selected: readSelected(),
    skipDuplicate: ss.get('batch.skipDuplicate') === '1',
    downloadReplies: ss.get('batch.downloadReplies') === '1',
    taskId,
    status: taskId ? status : 'idle',
    startDate: ss.get('batch.startDate') || '',
    endDate: ss.get('batch.endDate') || '',
    includeText: ss.get('batch.includeText') || '',
    excludeText: ss.get('batch.excludeText') || '',
  };
}

export function storeBatchForm(form) {
  ss.set('batch.chatInput', isSavedMessages(form.chatInput) ? SAVED_LABEL : form.chatInput);
  ss.set('batch.limit', String(form.limit));
  ss.set('batch.selected', JSON.stringify(form.selected));
  ss.set('batch.skipDuplicate', form.skipDuplicate ? '1' : '0');
  ss.set('batch.downloadReplies', form.downloadReplies ? '1' : '0');
  ss.set('batch.includeText', form.includeText);
  ss.set('batch.excludeText', form.excludeText);
}

// What a started task was asked for, kept with it.
export function storeBatchStart(form, args) {
  ss.set('batch.mode', form.mode);
  ss.set('batch.startDate', args.startDate || form.startDate || '');
  ss.set('batch.endDate', args.endDate || form.endDate || '');
}

export const storeBatchTask = (taskId) => ss.set('batch.taskId', taskId);
export const storeBatchStatus = (status) => ss.set('batch.status', status);

import React from 'react';
import clsx from 'clsx';

// The rounded status label of accounts, monitor rules, tasks and download items, with one colour
// map for all of them: TONES names the colours, STATUS_TONES gives each kind of record's statuses
// their colour (a status not listed takes the kind's `other`).
export const TONES = {
  green: 'bg-green-100 text-green-700 dark:bg-green-900/40 dark:text-green-300',
  blue: 'bg-blue-100 text-blue-700 dark:bg-blue-900/40 dark:text-blue-300',
  yellow: 'bg-yellow-100 text-yellow-700 dark:bg-yellow-900/40 dark:text-yellow-300',
  amber: 'bg-amber-100 text-amber-700 dark:bg-amber-900/40 dark:text-amber-300',
  red: 'bg-red-100 text-red-700 dark:bg-red-900/40 dark:text-red-300',
  rose: 'bg-rose-100 text-rose-700 dark:bg-rose-900/40 dark:text-rose-300',
  grey: 'bg-gray-100 text-gray-600 dark:bg-dark-700 dark:text-dark-200',
};

export const STATUS_TONES = {
  // An account's session.
  account: { active: 'green', expired: 'yellow', checking: 'blue', inactive: 'red', other: 'red' },
  // A monitor rule: busy while it downloads or checks comments.
  rule: { monitoring: 'green', busy: 'blue', disabled: 'grey', other: 'grey' },
  // A running manual download as its screen follows it.
  progress: { failed: 'red', other: 'blue' },
  // A task in the lists of tasks.
  task: { completed: 'green', failed: 'rose', paused: 'grey', cancelled: 'grey', superseded: 'grey', other: 'amber' },
  // A download item.
  item: { completed: 'green', failed: 'red', paused: 'amber', no_permission: 'amber', exists: 'blue', other: 'grey' },
};

export function statusTone(kind, status) {
  const map = STATUS_TONES[kind];
  if (!map) return 'grey';
  const key = String(status ?? '').toLowerCase();
  return Object.prototype.hasOwnProperty.call(map, key) && key !== 'other' ? map[key] : map.other;
}

// <StatusPill kind="account" status="active">Active</StatusPill>, or tone="green" for a colour of
// the caller's choice.
export default function StatusPill({ kind, status, tone, className, children, ...props }) {
  const colour = TONES[tone ?? statusTone(kind, status)] ?? TONES.grey;
  return (
    <span className={clsx('rounded-full px-2 py-0.5 text-xs font-medium', colour, className)} {...props}>
      {children}
    </span>
  );
}

import React from 'react';
import clsx from 'clsx';

// The one look of text fields, text areas and selects: a focus ring, and a faded disabled state.
export const INPUT_CLASS =
  'w-full rounded-lg border border-gray-300 bg-white px-3 py-2 text-sm outline-none focus:border-primary-500 focus:ring-2 focus:ring-primary-200 disabled:opacity-60 dark:border-dark-600 dark:bg-dark-900 dark:text-dark-50';

export default function Input({ className, ...props }) {
  return <input className={clsx(INPUT_CLASS, className)} {...props} />;
}

export function Textarea({ className, ...props }) {
  return <textarea className={clsx(INPUT_CLASS, className)} {...props} />;
}

export function Select({ className, children, ...props }) {
  return (
    <select className={clsx(INPUT_CLASS, className)} {...props}>
      {children}
    </select>
  );
}

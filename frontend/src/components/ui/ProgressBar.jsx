import React from 'react';
import clsx from 'clsx';

// A horizontal bar filled to `pct` (0-100, already clamped), announced as a progress bar with its
// value and the name `label`. `className` sizes the track, `fill` colours the filled part.
export default function ProgressBar({ pct, label, className = 'h-2', fill = 'bg-primary-500', ...props }) {
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={Math.round(pct * 10) / 10}
      className={clsx('overflow-hidden rounded-full bg-gray-200 dark:bg-dark-700', className)}
      {...props}
    >
      <div className={clsx('h-full', fill)} style={{ width: `${pct}%` }} />
    </div>
  );
}

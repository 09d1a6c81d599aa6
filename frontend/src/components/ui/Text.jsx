import React from 'react';
import clsx from 'clsx';

// Grey secondary text: Hint is the small line under a control, Subtle a quieter line of body text.
export function Hint({ as: Tag = 'p', className, ...props }) {
  return <Tag className={clsx('text-xs text-gray-500 dark:text-dark-300', className)} {...props} />;
}

export function Subtle({ as: Tag = 'p', className, ...props }) {
  return <Tag className={clsx('text-sm text-gray-500 dark:text-dark-300', className)} {...props} />;
}

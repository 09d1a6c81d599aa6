import React from 'react';
import clsx from 'clsx';

// A screen's white panel (raised), a bordered box inside one (inset), or a grey well inside one
// (well). The raised panel's padding and inner spacing come from the caller.
const VARIANTS = {
  raised: 'rounded-2xl border border-gray-200 bg-white shadow-sm dark:border-dark-700 dark:bg-dark-800',
  inset: 'rounded-xl border border-gray-200 p-4 dark:border-dark-700',
  well: 'rounded-xl bg-gray-50 p-4 dark:bg-dark-900',
};

export function cardClass(variant = 'raised', className) {
  return clsx(VARIANTS[variant], className);
}

export default function Card({ as: Tag = 'div', variant, className, ...props }) {
  return <Tag className={cardClass(variant, className)} {...props} />;
}

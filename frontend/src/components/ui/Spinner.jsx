import React from 'react';
import { ArrowPathIcon } from '@heroicons/react/24/outline';
import clsx from 'clsx';

// The turning arrows of work in progress; with spinning={false} the same arrows standing still (a
// refresh button's icon between loads).
export default function Spinner({ className = 'h-4 w-4', spinning = true }) {
  return <ArrowPathIcon className={clsx(className, spinning && 'animate-spin')} aria-hidden="true" />;
}

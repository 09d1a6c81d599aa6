import React, { useId, useState } from 'react';
import { InformationCircleIcon } from '@heroicons/react/24/outline';

// A small round information button whose text shows below it on hover or focus.
export default function InfoTooltip({ text, label, className = '' }) {
  const [open, setOpen] = useState(false);
  const id = useId();
  return (
    <span className={`relative inline-flex ${className}`}>
      <button
        type="button"
        aria-label={label}
        aria-describedby={open ? id : undefined}
        onMouseEnter={() => setOpen(true)}
        onMouseLeave={() => setOpen(false)}
        onFocus={() => setOpen(true)}
        onBlur={() => setOpen(false)}
        className="inline-flex h-4 w-4 items-center justify-center rounded-full text-gray-500 dark:text-gray-400 hover:text-primary-500 focus:outline-none focus-visible:ring-2 focus-visible:ring-primary-400"
      >
        <InformationCircleIcon className="h-4 w-4" />
      </button>
      {open && (
        <span
          id={id}
          role="tooltip"
          className="absolute left-1/2 top-full z-40 mt-2 w-64 -translate-x-1/2 whitespace-pre-line rounded-lg bg-gray-900 px-3 py-2 text-xs font-normal leading-relaxed text-white shadow-lg dark:bg-dark-950"
        >
          {text}
        </span>
      )}
    </span>
  );
}

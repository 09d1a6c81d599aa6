import React, { useId } from 'react';
import { Switch as HeadlessSwitch } from '@headlessui/react';
import clsx from 'clsx';
import { Hint } from './Text.jsx';

// A labelled on/off switch with an optional hint below the label.
export default function Switch({ checked, onChange, label, hint, disabled = false, testId }) {
  const id = useId();
  return (
    <div className={clsx('flex items-start justify-between gap-3', disabled && 'opacity-60')}>
      <div>
        <label htmlFor={id} className="text-sm font-medium">
          {label}
        </label>
        {hint && <Hint>{hint}</Hint>}
      </div>
      <HeadlessSwitch
        id={id}
        checked={!!checked}
        disabled={disabled}
        onChange={(v) => onChange?.(v)}
        data-testid={testId}
        className={clsx(
          'relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition-colors disabled:cursor-not-allowed',
          checked ? 'bg-primary-600' : 'bg-gray-300 dark:bg-dark-600',
        )}
      >
        <span
          className={clsx(
            'inline-block h-5 w-5 transform rounded-full bg-white shadow transition-transform',
            checked ? 'translate-x-5' : 'translate-x-0.5',
          )}
        />
      </HeadlessSwitch>
    </div>
  );
}

import React from 'react';
import clsx from 'clsx';
import TelegramText from './TelegramText.jsx';

// The engine's own words under a reason shown in the user's words (a detail line): quieter, in
// the engine's letters, never cut.
export default function EngineWords({ text, className }) {
  if (!text) return null;
  return (
    <span className={clsx('mt-0.5 block break-all font-mono text-[11px] text-gray-600 dark:text-dark-200', className)} data-testid="reason-detail">
      <TelegramText text={text} />
    </span>
  );
}

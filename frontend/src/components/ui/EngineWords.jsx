import React from 'react';
import { useTranslation } from 'react-i18next';
import clsx from 'clsx';
import TelegramText from './TelegramText.jsx';

// The engine's own words under a reason shown in the user's words (a detail line): quieter, in
// the engine's letters, never cut, and marked as the engine's (they stay in its language).
export default function EngineWords({ text, className }) {
  const { t } = useTranslation('common');
  if (!text) return null;
  return (
    <span className={clsx('mt-0.5 block text-[11px] text-gray-600 dark:text-dark-200', className)}>
      <span className="font-medium">{t('engine_words')}</span>{' '}
      <span className="break-all font-mono" data-testid="reason-detail">
        <TelegramText text={text} />
      </span>
    </span>
  );
}

import React, { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import {
  CheckCircleIcon,
  ExclamationTriangleIcon,
  InformationCircleIcon,
  XCircleIcon,
  XMarkIcon,
} from '@heroicons/react/24/solid';
import { useApp } from '../store/AppContext.jsx';
import LiveRegion from './ui/LiveRegion.jsx';

const LOOK = {
  success: { Icon: CheckCircleIcon, color: 'text-green-500' },
  error: { Icon: XCircleIcon, color: 'text-red-500' },
  warning: { Icon: ExclamationTriangleIcon, color: 'text-amber-500' },
  info: { Icon: InformationCircleIcon, color: 'text-primary-500' },
};

// The one notification on screen, centred near the top, above everything. Its two live regions (a
// polite one for news, an urgent one for errors and warnings) stay in the page from the start, and
// each toast is placed into one of them.
export default function Toast() {
  const { toast, dispatch } = useApp();
  const { t } = useTranslation('common');

  useEffect(() => {
    if (!toast || !(toast.duration > 0)) return undefined;
    const timer = setTimeout(() => dispatch({ type: 'SET_TOAST', payload: null }), toast.duration);
    return () => clearTimeout(timer);
  }, [toast, dispatch]);

  const urgent = toast ? toast.type === 'error' || toast.type === 'warning' : false;
  let card = null;
  if (toast) {
    const { Icon, color } = LOOK[toast.type] || LOOK.info;
    const animation =
      toast.duration > 0
        ? { animation: `toast-life ${toast.duration}ms ease-in-out forwards` }
        : { animation: 'toast-in 200ms ease-out forwards' };
    card = (
      <div
        key={toast.id}
        data-testid="toast"
        data-type={toast.type}
        style={animation}
        className="pointer-events-auto flex max-w-lg items-start gap-3 rounded-xl border border-gray-200 bg-white px-4 py-3 text-sm text-gray-800 shadow-xl dark:border-dark-700 dark:bg-dark-800 dark:text-dark-50"
      >
        <Icon className={`mt-0.5 h-5 w-5 shrink-0 ${color}`} aria-hidden="true" />
        <p className="min-w-0 flex-1 whitespace-pre-line break-words" data-testid="toast-message">
          {toast.message}
        </p>
        <button
          type="button"
          aria-label={t('toast.dismiss')}
          onClick={() => dispatch({ type: 'SET_TOAST', payload: null })}
          className="shrink-0 rounded p-0.5 text-gray-500 dark:text-gray-400 hover:text-gray-600 dark:hover:text-dark-200"
        >
          <XMarkIcon className="h-4 w-4" />
        </button>
      </div>
    );
  }

  return (
    <div className="pointer-events-none fixed inset-x-0 top-6 z-[100] flex justify-center px-4">
      <LiveRegion data-testid="toast-region">{!urgent && card}</LiveRegion>
      <LiveRegion urgent data-testid="toast-region-urgent">
        {urgent && card}
      </LiveRegion>
    </div>
  );
}

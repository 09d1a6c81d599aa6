import React from 'react';
import { useTranslation } from 'react-i18next';
import { CheckCircleIcon, ExclamationCircleIcon, ExclamationTriangleIcon, XMarkIcon } from '@heroicons/react/24/outline';
import LiveRegion from '../ui/LiveRegion.jsx';

const COLOURS = {
  error: 'bg-red-600 text-white',
  warning: 'bg-amber-700 text-white',
  success: 'bg-green-700 text-white',
  info: 'bg-gray-800 text-white',
};
const ICONS = { error: ExclamationCircleIcon, warning: ExclamationTriangleIcon };

// The settings' floating message above the panel (saved, failed, checking), with its close button,
// inside a live region that is always there.
export default function SettingsNotice({ notice, onClose }) {
  const { t } = useTranslation(['settings', 'common']);
  return <LiveRegion>{notice && <Notice notice={notice} onClose={onClose} t={t} />}</LiveRegion>;
}

// A long text wraps inside the panel's width rather than running past it.
function Notice({ notice, onClose, t }) {
  const Icon = ICONS[notice.type] ?? CheckCircleIcon;
  return (
    <div
      className={`absolute left-1/2 top-2 z-40 flex w-max max-w-[calc(100%-1rem)] -translate-x-1/2 items-center gap-2 rounded-2xl px-4 py-2 text-sm shadow-lg ${COLOURS[notice.type] ?? COLOURS.info}`}
      data-testid="settings-notice"
      data-type={notice.type}
    >
      <Icon className="h-4 w-4 shrink-0" />
      <span>{notice.text}</span>
      <button type="button" className="shrink-0" onClick={onClose} aria-label={t('common:toast.dismiss')} title={t('common:toast.dismiss')}>
        <XMarkIcon className="h-4 w-4" />
      </button>
    </div>
  );
}

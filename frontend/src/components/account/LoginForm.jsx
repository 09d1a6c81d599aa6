import React from 'react';
import { useTranslation } from 'react-i18next';
import { CheckCircleIcon, ComputerDesktopIcon, DevicePhoneMobileIcon, QrCodeIcon, XMarkIcon } from '@heroicons/react/24/outline';
import Button from '../ui/Button.jsx';
import Card from '../ui/Card.jsx';
import DesktopImport from './DesktopImport.jsx';
import PhoneCodeForm from './PhoneCodeForm.jsx';
import QrSignIn from './QrSignIn.jsx';
import LiveRegion from '../ui/LiveRegion.jsx';
import { PICKED_TILE } from '../ui/looks.js';

const NOTICE_STYLE = {
  success: 'border-green-200 bg-green-50 text-green-700 dark:border-green-900 dark:bg-green-950 dark:text-green-300',
  error: 'border-red-200 bg-red-50 text-red-700 dark:border-red-900 dark:bg-red-950 dark:text-red-300',
  info: 'border-blue-200 bg-blue-50 text-blue-700 dark:border-blue-900 dark:bg-blue-950 dark:text-blue-300',
};

const TILES = [
  ['desktop', 'login_type.desktop', ComputerDesktopIcon],
  ['code', 'login_type.phone', DevicePhoneMobileIcon],
  ['qr', 'login_type.qr', QrCodeIcon],
];

// The add-account panel: the three ways to sign in as tabs, the form's notice, and the chosen form.
// Escape inside it closes it as its close button does (`onEscape`).
export default function LoginForm({ signIn, onEscape }) {
  const { t } = useTranslation(['account', 'common']);
  const { loginType, setLoginType, notice, closeForm } = signIn;
  const onKeyDown = (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    e.preventDefault();
    onEscape();
  };
  return (
    <Card className="relative p-6" data-testid="login-form" onKeyDown={onKeyDown}>
      <button
        type="button"
        aria-label={t('common:modal.close')}
        onClick={closeForm}
        className="absolute right-3 top-3 rounded-lg p-1 text-gray-500 dark:text-gray-400 hover:bg-gray-100 dark:hover:bg-dark-700"
        data-testid="close-form"
      >
        <XMarkIcon className="h-5 w-5" />
      </button>
      <h2 className="text-lg font-semibold">{t('manual_add')}</h2>
      <p className="mb-4 text-sm text-gray-500 dark:text-dark-300">{t('subtitle')}</p>

      <div className="mb-4 grid grid-cols-3 gap-3" role="tablist">
        {TILES.map(([type, key, Icon]) => (
          <button
            key={type}
            type="button"
            role="tab"
            aria-selected={loginType === type}
            onClick={() => setLoginType(type)}
            data-login-type={type}
            className={`flex flex-col items-center gap-1 rounded-xl border p-3 text-sm ${
              loginType === type
                ? PICKED_TILE
                : 'border-gray-200 hover:bg-gray-50 dark:border-dark-600 dark:hover:bg-dark-700'
            }`}
          >
            <Icon className="h-6 w-6" />
            {t(key)}
          </button>
        ))}
      </div>

      <LiveRegion>
        {notice && (
          <div
            data-testid="form-notice"
            data-type={notice.type}
            className={`mb-4 flex items-center gap-2 whitespace-pre-line rounded-lg border px-3 py-2 text-sm ${NOTICE_STYLE[notice.type] || NOTICE_STYLE.info}`}
          >
            {notice.type === 'success' && <CheckCircleIcon className="h-4 w-4 shrink-0" />}
            <span>{notice.text}</span>
          </div>
        )}
      </LiveRegion>

      {loginType === 'desktop' && <DesktopImport signIn={signIn} />}
      {loginType === 'code' && <PhoneCodeForm signIn={signIn} />}
      {loginType === 'qr' && <QrSignIn signIn={signIn} />}

      <div className="mt-4 flex justify-end">
        <Button variant="plain" onClick={closeForm}>
          {t('common:cancel')}
        </Button>
      </div>
    </Card>
  );
}

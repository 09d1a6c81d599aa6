import React from 'react';
import { Trans, useTranslation } from 'react-i18next';
import { QRCodeSVG } from 'qrcode.react';
import { QrCodeIcon } from '@heroicons/react/24/outline';
import { useApp } from '../../store/AppContext.jsx';
import Button from '../ui/Button.jsx';
import Field from '../ui/Field.jsx';
import Input from '../ui/Input.jsx';
import Spinner from '../ui/Spinner.jsx';
import { limitText } from './accountLogic.js';

// Sign-in by QR code: the namespace and two-step password, the picture to scan and its guide.
export default function QrSignIn({ signIn }) {
  const { t } = useTranslation(['account', 'common']);
  const { isLoading } = useApp();
  const { fields, set, qrActive: locked, generating, verifying, qrUrl, passwordAsked } = signIn;
  const busy = isLoading || generating;
  let picture;
  if (passwordAsked) picture = <span className="px-6 text-center text-sm" data-testid="qr-password-asked">{t('messages.2fa_prompt')}</span>;
  else if (verifying) picture = <span className="flex items-center gap-2 text-sm"><Spinner />{t('form.verifying')}</span>;
  else if (generating) picture = <span className="flex items-center gap-2 text-sm"><Spinner />{t('form.generating_qr')}</span>;
  else if (qrUrl) {
    picture = (
      <div className="rounded-lg bg-white p-2" data-testid="qr-image">
        <QRCodeSVG value={qrUrl} size={192} marginSize={1} level="M" />
      </div>
    );
  } else picture = <QrCodeIcon className="h-16 w-16 text-gray-300 dark:text-dark-600" />;
  // Enter takes the step the form is at: the asked-for password once the engine asks it, else the
  // code (the form's first submit button is the one Enter presses).
  const onSubmit = (e) => {
    e.preventDefault();
    if (e.nativeEvent?.submitter?.dataset.testid === 'qr-password-submit') signIn.submitQrPassword();
    else if (!busy && fields.namespace.trim()) signIn.generateQr();
  };
  return (
    <div className="grid gap-6 md:grid-cols-2">
      <form className="space-y-3" onSubmit={onSubmit} noValidate>
        <Field muted label={t('form.namespace')} error={signIn.errors.namespace}>
          <Input name="namespace" value={fields.namespace} disabled={locked} placeholder={t('form.namespace_placeholder')} onChange={(e) => set('namespace', e.target.value)} />
        </Field>
        <Field muted label={t('form.2fa_pwd')} error={signIn.errors.qrPassword}>
          <Input type="password" autoComplete="off" name="qrPassword" value={fields.qrPassword} disabled={locked && !passwordAsked} placeholder={t('form.2fa_pwd_placeholder')} onChange={(e) => set('qrPassword', limitText(e.target.value, 64))} />
        </Field>
        {passwordAsked && (
          <Button type="submit" disabled={!fields.qrPassword.trim()} data-testid="qr-password-submit">
            {t('form.login')}
          </Button>
        )}
        <Button type="submit" disabled={busy || !fields.namespace.trim()} data-testid="generate-qr">
          {busy && <Spinner />}
          {busy ? t('form.generating') : locked ? t('form.regen_qr') : t('form.generate_qr')}
        </Button>
        <ol className="list-decimal space-y-1 pl-5 text-sm text-gray-600 dark:text-dark-200">
          {['step1', 'step2', 'step3'].map((s) => (
            <li key={s}>
              <Trans t={t} i18nKey={`form.qr_guide.${s}`} components={{ 1: <strong /> }} />
            </li>
          ))}
        </ol>
      </form>
      <div className="flex h-56 items-center justify-center rounded-xl border border-dashed border-gray-300 bg-gray-50 dark:border-dark-600 dark:bg-dark-900" data-testid="qr-box">
        {picture}
      </div>
    </div>
  );
}

import React from 'react';
import { useTranslation } from 'react-i18next';
import { useApp } from '../../store/AppContext.jsx';
import Button from '../ui/Button.jsx';
import Field from '../ui/Field.jsx';
import Input from '../ui/Input.jsx';
import Spinner from '../ui/Spinner.jsx';
import { limitNamespace, limitText } from './accountLogic.js';

// Sign-in by importing Telegram Desktop's session: the namespace, the data folder and its passcode.
export default function DesktopImport({ signIn }) {
  const { t } = useTranslation(['account', 'common']);
  const { isLoading } = useApp();
  const { fields, set } = signIn;
  // Enter signs in, as the button does.
  const onSubmit = (e) => {
    e.preventDefault();
    if (!isLoading) signIn.signInDesktop();
  };
  return (
    <form className="space-y-3" onSubmit={onSubmit} noValidate>
      <div className="rounded-lg bg-blue-50 p-3 text-sm text-blue-800 dark:bg-blue-950 dark:text-blue-200">
        <p className="font-medium">{t('form.desktop_guide_title')}</p>
        <p className="mt-1">{t('form.desktop_guide_text')}</p>
      </div>
      <Field muted label={t('form.namespace')} error={signIn.errors.namespace}>
        <Input name="namespace" value={fields.namespace} placeholder={t('form.namespace_placeholder')} onChange={(e) => set('namespace', limitNamespace(e.target.value, 'desktop'))} />
      </Field>
      <Field muted label={t('form.data_path')}>
        <Input name="desktopPath" value={fields.desktopPath} placeholder={t('form.data_path_placeholder')} onChange={(e) => set('desktopPath', limitText(e.target.value, 512))} />
      </Field>
      <Field muted label={t('form.passcode')}>
        <Input type="password" autoComplete="off" name="passcode" value={fields.passcode} placeholder={t('form.passcode_placeholder')} onChange={(e) => set('passcode', limitText(e.target.value, 64))} />
      </Field>
      <Button type="submit" disabled={isLoading}>
        {isLoading && <Spinner />}
        {isLoading ? t('form.logging_in') : t('form.login')}
      </Button>
    </form>
  );
}

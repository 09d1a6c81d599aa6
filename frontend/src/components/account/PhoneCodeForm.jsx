import React from 'react';
import { useTranslation } from 'react-i18next';
import Button from '../ui/Button.jsx';
import Field from '../ui/Field.jsx';
import Input from '../ui/Input.jsx';
import Spinner from '../ui/Spinner.jsx';
import { limitNamespace, limitText, sanitizeCode, sanitizePhone } from './accountLogic.js';

// Sign-in by phone: the namespace and number, then the code Telegram sends and the two-step password.
// Enter sends the code, then signs in; once the code is sent its field takes the focus.
export default function PhoneCodeForm({ signIn }) {
  const { t } = useTranslation(['account', 'common']);
  const { fields, set, errors, codeSent, sending, submitting } = signIn;
  const onSubmit = (e) => {
    e.preventDefault();
    if (codeSent) signIn.submitCode();
    else signIn.sendCode();
  };
  return (
    <form className="space-y-3" onSubmit={onSubmit} noValidate data-testid="phone-form">
      <Field muted label={t('form.namespace')} error={errors.namespace}>
        <Input name="namespace" value={fields.namespace} disabled={codeSent} placeholder={t('form.namespace_placeholder')} onChange={(e) => set('namespace', limitNamespace(e.target.value, 'code'))} />
      </Field>
      <Field muted label={t('form.phone')} error={errors.phone}>
        <Input name="phone" inputMode="tel" value={fields.phone} disabled={codeSent} placeholder={t('form.phone_placeholder')} onChange={(e) => set('phone', sanitizePhone(e.target.value))} />
      </Field>
      {!codeSent && (
        <Button type="submit" disabled={sending || !fields.phone.trim()} data-testid="send-code">
          {sending && <Spinner />}
          {sending ? t('form.sending') : t('form.send_code')}
        </Button>
      )}
      {codeSent && (
        <>
          <Field muted label={t('form.code')} error={errors.code}>
            <Input name="code" inputMode="numeric" autoFocus value={fields.code} placeholder={t('form.code_placeholder')} onChange={(e) => set('code', sanitizeCode(e.target.value))} />
          </Field>
          <Field muted label={t('form.2fa_pwd')}>
            <Input type="password" autoComplete="off" name="password" value={fields.password} placeholder={t('form.2fa_pwd_placeholder')} onChange={(e) => set('password', limitText(e.target.value, 64))} />
          </Field>
          <Button type="submit" disabled={submitting || !fields.code.trim()} data-testid="submit-code">
            {submitting && <Spinner />}
            {submitting ? t('form.submitting') : t('form.login')}
          </Button>
        </>
      )}
    </form>
  );
}

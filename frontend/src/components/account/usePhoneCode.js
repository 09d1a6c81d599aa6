import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { call } from '../../bridge.js';
import { translateBackendMessage } from '../../lib/translateBackendMessage.js';
import { succeeded } from '../../lib/answer.js';

// The phone-and-code sign-in: sending the code to the phone, then submitting the code (and the
// two-step password when the account has one). Progress and faults go to the form's notice;
// `refuse(field, text)` marks a field left empty; `afterSignIn` reloads the account list and
// `closeFormLater` closes the form once signed in.
export function usePhoneCode({ fields, setFields, showNotice, refuse, afterSignIn, closeFormLater }) {
  const { t } = useTranslation(['account', 'common']);
  const [codeSent, setCodeSent] = useState(false);
  const [sending, setSending] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const { namespace, phone, code, password } = fields;
  // A field left empty: the notice says so and the field is marked.
  const missing = (field, key, ms) => {
    showNotice(t(key), 'error', ms);
    refuse(field, t(key));
  };

  const sendCode = async () => {
    const ns = namespace.trim();
    if (!ns) return missing('namespace', 'messages.enter_namespace', 2000);
    const ph = phone.trim();
    if (!ph) return missing('phone', 'messages.enter_phone', 2500);
    setSending(true);
    showNotice(t('messages.sending_code'), 'info', 3000);
    try {
      const res = await call('SubmitPhoneLogin', { namespace: ns, phone: ph });
      if (!succeeded(res)) {
        showNotice(translateBackendMessage(res?.message, t) || t('messages.phone_submit_failed'), 'error', 3000);
      } else {
        setCodeSent(true);
        showNotice(t('messages.code_sent'), 'success', 3000);
      }
    } catch (e) {
      showNotice(e.message, 'error', 3000);
    } finally {
      setSending(false);
    }
    return undefined;
  };

  const submitCode = async () => {
    const ns = namespace.trim();
    if (!ns) return missing('namespace', 'messages.enter_namespace', 2000);
    const c = code.trim();
    if (!c) return missing('code', 'messages.enter_code', 2000);
    setSubmitting(true);
    showNotice(t('messages.submitting_code'), 'info', 3000);
    try {
      const res = await call('SubmitCodeLogin', { namespace: ns, code: c, password });
      if (!succeeded(res)) {
        showNotice(translateBackendMessage(res?.message, t) || t('messages.submit_failed'), 'error', 3000);
      } else {
        await afterSignIn();
        setCodeSent(false);
        setFields((f) => ({ ...f, code: '', password: '' }));
        showNotice(t('messages.account_added'), 'success', 2500);
        closeFormLater(2500);
      }
    } catch (e) {
      showNotice(e.message, 'error', 3000);
    } finally {
      setSubmitting(false);
    }
    return undefined;
  };

  // Leaving the code form forgets the phone, the code and the password.
  const resetPhoneCode = () => {
    setCodeSent(false);
    setFields((f) => ({ ...f, phone: '', code: '', password: '' }));
  };

  return { codeSent, sending, submitting, sendCode, submitCode, resetPhoneCode };
}

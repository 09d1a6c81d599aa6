import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { call } from '../../bridge.js';
import { pickCurrentAccount, useApp } from '../../store/AppContext.jsx';
import { translateBackendMessage } from '../../lib/translateBackendMessage.js';
import { cleanFailureText } from '../../lib/failureText.js';
import { useEvent } from '../../hooks/useEvent.js';
import { useLatest } from '../../hooks/useLatest.js';
import { useFieldErrors } from '../../hooks/useFieldErrors.js';
import { useNotice } from '../../hooks/useNotice.js';
import { usePhoneCode } from './usePhoneCode.js';
import { ACCOUNT_STATUSES, foreignQrEvent, limitNamespace, limitText, qrErrorKind, qrOutputEffect } from './accountLogic.js';
import { succeeded } from '../../lib/answer.js';

// The accounts screen's state: the sign-in form (desktop import, phone and code, QR) with its
// notice, and the account list's reload. `fields` holds the form's texts, `set(name, value)` changes
// one; `errors` holds the texts of the fields the form refused.
export function useSignIn() {
  const { t } = useTranslation(['account', 'common']);
  const { accounts, currentAccount, dispatch, showToast } = useApp();

  const [formOpen, setFormOpen] = useState(false);
  const [loginType, setLoginTypeRaw] = useState('desktop');
  const [fields, setFields] = useState({ namespace: '', desktopPath: '', passcode: '', phone: '', code: '', password: '', qrPassword: '' });
  const [generating, setGenerating] = useState(false);
  const [qrActive, setQrActive] = useState(false);
  const [verifying, setVerifying] = useState(false);
  const [qrUrl, setQrUrl] = useState('');
  // The engine asks for the two-step password (login:qr:password): the password field answers it.
  const [passwordAsked, setPasswordAsked] = useState(false);
  const [passwordDialog, setPasswordDialog] = useState(false);
  const { notice, show: showNotice, clear: clearNotice } = useNotice();
  const { errors, refuse, accept, reset: resetErrors } = useFieldErrors();

  const set = useCallback(
    (name, value) => {
      setFields((f) => ({ ...f, [name]: value }));
      accept(name);
    },
    [accept],
  );
  const { namespace, desktopPath, passcode, qrPassword } = fields;

  const sessionNs = useRef('');
  const closeTimer = useRef(null);
  const latest = useLatest({ loginType, namespace, formOpen, currentAccount, accounts });

  const setBusy = (v) => dispatch({ type: 'SET_LOADING', payload: v });

  const clearQr = useCallback(() => {
    setGenerating(false);
    setQrActive(false);
    setVerifying(false);
    setQrUrl('');
    setPasswordAsked(false);
  }, []);

  const storeAccounts = useCallback(
    async (choose) => {
      const res = await call('GetAccounts');
      if (!succeeded(res) || !Array.isArray(res.accounts)) return null;
      dispatch({ type: 'SET_ACCOUNTS', payload: res.accounts });
      const next = choose(res.accounts);
      if (next !== undefined) dispatch({ type: 'SET_CURRENT_ACCOUNT', payload: next });
      return res.accounts;
    },
    [dispatch],
  );
  const keepOrPickCurrent = useCallback((list) => (latest.current.currentAccount ? undefined : pickCurrentAccount(list)), [latest]);

  const closeFormLater = useCallback((ms) => {
    clearTimeout(closeTimer.current);
    closeTimer.current = setTimeout(() => setFormOpen(false), ms);
  }, []);

  // The list is read when the screen opens.
  useEffect(() => {
    storeAccounts(keepOrPickCurrent).catch((e) => console.error('GetAccounts failed', e));
    return () => clearTimeout(closeTimer.current);
  }, [storeAccounts, keepOrPickCurrent]);

  // The desktop import proposes the folder Telegram Desktop keeps its data in.
  const wantsDesktopPath = formOpen && loginType === 'desktop' && !desktopPath;
  useEffect(() => {
    if (!wantsDesktopPath) return;
    call('GetDesktopPath')
      .then((res) => {
        if (res && typeof res.path === 'string' && res.path) set('desktopPath', limitText(res.path, 512));
      })
      .catch((e) => console.error('GetDesktopPath failed', e));
  }, [wantsDesktopPath, set]);

  const qrSucceeded = () => {
    sessionNs.current = '';
    clearQr();
    showNotice(t('messages.login_success'), 'success', 1200);
    closeFormLater(900);
  };

  useEvent('account:status', (p) => {
    if (!p || !ACCOUNT_STATUSES.includes(p.status)) return;
    const cur = latest.current;
    dispatch({
      type: 'SET_ACCOUNTS',
      payload: cur.accounts.map((a) => (a.namespace === p.namespace ? { ...a, status: p.status } : a)),
    });
    if (cur.formOpen && cur.loginType === 'qr' && p.status === 'active' && p.namespace === cur.namespace.trim()) qrSucceeded();
  });
  useEvent('login:qr:output', (p) => {
    if (foreignQrEvent(p, sessionNs.current)) return;
    const effect = qrOutputEffect(p?.line);
    if (effect === 'ignore') return;
    setQrActive(true);
    if (effect === 'verifying') setVerifying(true);
  });
  useEvent('login:qr:url', (p) => {
    if (foreignQrEvent(p, sessionNs.current)) return;
    const url = typeof p?.url === 'string' ? p.url : '';
    if (!url) return;
    setQrActive(true);
    setGenerating(false);
    setVerifying(false);
    setQrUrl(url);
    showNotice(t('messages.qr_scan_hint'), 'info', 1800);
  });
  useEvent('login:qr:password', (p) => {
    if (foreignQrEvent(p, sessionNs.current)) return;
    setQrActive(true);
    setGenerating(false);
    setVerifying(false);
    setPasswordAsked(true);
  });
  useEvent('login:qr:success', () => {
    storeAccounts(keepOrPickCurrent).catch((e) => console.error('GetAccounts failed', e));
    qrSucceeded();
  });
  useEvent('login:qr:error', (p) => {
    if (foreignQrEvent(p, sessionNs.current)) return;
    sessionNs.current = '';
    clearQr();
    const kind = qrErrorKind(p?.message);
    if (kind === 'invalid') setPasswordDialog(true);
    else if (kind === 'required') showNotice(t('messages.2fa_required'), 'error', 2500);
    else showNotice(cleanFailureText(p?.message, t) || t('messages.login_failed'), 'error', 2500);
  });
  useEvent('login:qr:fail', (p) => {
    if (foreignQrEvent(p, sessionNs.current)) return;
    sessionNs.current = '';
    clearQr();
    showNotice(translateBackendMessage(p?.message, t) || t('messages.login_failed'), 'error', 2500);
  });

  const setLoginType = (next) => {
    if (loginType === 'code' && next !== 'code') resetPhoneCode();
    if (loginType === 'qr' && next !== 'qr') {
      set('qrPassword', '');
      setGenerating(false);
    }
    if (next !== 'qr') setFields((f) => ({ ...f, namespace: limitNamespace(f.namespace, next) }));
    resetErrors();
    setLoginTypeRaw(next);
  };

  const openForm = () => {
    clearTimeout(closeTimer.current);
    setFormOpen(true);
  };

  const closeForm = () => {
    if (loginType === 'qr' && (qrActive || generating)) {
      // The running session's namespace, whatever the field holds by now.
      const ns = sessionNs.current || namespace.trim();
      if (ns) call('CancelLogin', ns).catch((e) => console.error('CancelLogin failed', e));
      clearQr();
    }
    sessionNs.current = '';
    clearNotice();
    resetErrors();
    setFormOpen(false);
  };

  const afterSignIn = () => storeAccounts(keepOrPickCurrent);
  const { codeSent, sending, submitting, sendCode, submitCode, resetPhoneCode } = usePhoneCode({
    fields, setFields, showNotice, refuse, afterSignIn, closeFormLater,
  });

  const signInDesktop = async () => {
    const ns = namespace.trim();
    if (!ns) {
      showToast(t('messages.enter_namespace'), 'warning');
      refuse('namespace', t('messages.enter_namespace'));
      return;
    }
    setBusy(true);
    try {
      const res = await call('Login', { loginType: 'desktop', namespace: ns, desktopPath, passcode, password: '' });
      if (!succeeded(res)) {
        showToast(translateBackendMessage(res?.message, t) || t('messages.login_failed'), 'error');
      } else if (res.needInput === 'phone_code') {
        // the code flow goes on in its own form
      } else if (res.qrReady === true) {
        setQrActive(true);
      } else {
        await afterSignIn();
        setFormOpen(false);
        showToast(t('messages.account_added'), 'success');
      }
    } catch (e) {
      showToast(`${t('messages.login_failed')}: ${e.message}`, 'error');
    } finally {
      setBusy(false);
    }
  };

  const generateQr = async () => {
    if (qrActive) {
      const old = sessionNs.current || namespace.trim();
      if (old) call('CancelLogin', old).catch((e) => console.error('CancelLogin failed', e));
      clearQr();
    }
    const ns = namespace.trim();
    if (!ns) {
      showToast(t('messages.enter_namespace'), 'warning');
      refuse('namespace', t('messages.enter_namespace'));
      return;
    }
    sessionNs.current = ns;
    setGenerating(true);
    setQrUrl('');
    showNotice(t('messages.qr_generating'), 'info', 5000);
    setBusy(true);
    try {
      const res = await call('Login', { loginType: 'qr', namespace: ns, desktopPath: '', passcode: '', password: qrPassword });
      if (!succeeded(res)) {
        setGenerating(false);
        clearNotice();
        showToast(translateBackendMessage(res?.message, t) || t('messages.login_failed'), 'error');
      } else if (res.qrReady === true) {
        setQrActive(true);
      }
    } catch (e) {
      setGenerating(false);
      clearNotice();
      showToast(`${t('messages.login_failed')}: ${e.message}`, 'error');
    } finally {
      setBusy(false);
    }
  };

  const submitQrPassword = async () => {
    const ns = sessionNs.current;
    if (!ns || !qrPassword.trim()) {
      showToast(t('messages.2fa_required'), 'warning');
      refuse('qrPassword', t('messages.2fa_required'));
      return;
    }
    setPasswordAsked(false);
    setVerifying(true);
    const askAgain = (text) => {
      setVerifying(false);
      setPasswordAsked(true);
      showToast(text, 'error');
    };
    try {
      const res = await call('SubmitQRPassword', { namespace: ns, password: qrPassword });
      if (!res || res.success === false) askAgain(translateBackendMessage(res?.message, t) || t('messages.login_failed'));
    } catch (e) {
      askAgain(`${t('messages.login_failed')}: ${e.message}`);
    }
  };

  return {
    formOpen, openForm, closeForm, loginType, setLoginType, fields, set, errors, notice,
    codeSent, sending, submitting, generating, qrActive, verifying, qrUrl, passwordAsked, submitQrPassword,
    passwordDialog, closePasswordDialog: () => setPasswordDialog(false),
    signInDesktop, generateQr, sendCode, submitCode, storeAccounts,
  };
}

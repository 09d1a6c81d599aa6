import React, { useCallback, useEffect, useRef, useState } from 'react';
import { Trans, useTranslation } from 'react-i18next';
import { QRCodeSVG } from 'qrcode.react';
import {
  ArrowPathIcon,
  CheckCircleIcon,
  ComputerDesktopIcon,
  DevicePhoneMobileIcon,
  QrCodeIcon,
  UserGroupIcon,
  UserPlusIcon,
  XMarkIcon,
} from '@heroicons/react/24/outline';
import { call, on } from '../bridge.js';
import { pickCurrentAccount, useApp } from '../store/AppContext.jsx';
import { translateBackendMessage } from '../lib/translateBackendMessage.js';
import { formatDateTime } from '../lib/formatDateTime.js';
import Modal from '../components/Modal.jsx';
import {
  ACCOUNT_STATUSES,
  foreignQrEvent,
  limitNamespace,
  limitText,
  qrErrorKind,
  qrOutputEffect,
  sanitizeCode,
  sanitizePhone,
} from '../components/account/accountLogic.js';
import ScreenHeading from '../components/ScreenHeading.jsx';

const input =
  'w-full rounded-lg border border-gray-300 bg-white px-3 py-2 text-sm outline-none focus:border-primary-500 focus:ring-2 focus:ring-primary-200 disabled:opacity-60 dark:border-dark-600 dark:bg-dark-900 dark:text-dark-50';
const primaryButton =
  'inline-flex items-center justify-center gap-2 rounded-lg bg-primary-600 px-4 py-2 text-sm font-medium text-white hover:bg-primary-700 disabled:cursor-not-allowed disabled:opacity-60';
const plainButton =
  'inline-flex items-center justify-center gap-2 rounded-lg border border-gray-300 px-3 py-1.5 text-sm hover:bg-gray-50 disabled:opacity-60 dark:border-dark-600 dark:hover:bg-dark-700';

const NOTICE_STYLE = {
  success: 'border-green-200 bg-green-50 text-green-700 dark:border-green-900 dark:bg-green-950 dark:text-green-300',
  error: 'border-red-200 bg-red-50 text-red-700 dark:border-red-900 dark:bg-red-950 dark:text-red-300',
  info: 'border-blue-200 bg-blue-50 text-blue-700 dark:border-blue-900 dark:bg-blue-950 dark:text-blue-300',
};

const STATUS_PILL = {
  active: 'bg-green-100 text-green-700 dark:bg-green-900/40 dark:text-green-300',
  expired: 'bg-yellow-100 text-yellow-700 dark:bg-yellow-900/40 dark:text-yellow-300',
  checking: 'bg-blue-100 text-blue-700 dark:bg-blue-900/40 dark:text-blue-300',
  inactive: 'bg-red-100 text-red-700 dark:bg-red-900/40 dark:text-red-300',
};

function Field({ label, children }) {
  return (
    <label className="block space-y-1">
      <span className="text-sm font-medium text-gray-700 dark:text-dark-200">{label}</span>
      {children}
    </label>
  );
}

function Spinner() {
  return <ArrowPathIcon className="h-4 w-4 animate-spin" aria-hidden="true" />;
}

export default function Account() {
  const { t, i18n } = useTranslation(['account', 'common']);
  const { accounts, currentAccount, isLoading, dispatch, showToast } = useApp();

  const [formOpen, setFormOpen] = useState(false);
  const [loginType, setLoginTypeRaw] = useState('desktop');
  const [namespace, setNamespace] = useState('');
  const [desktopPath, setDesktopPath] = useState('');
  const [passcode, setPasscode] = useState('');
  const [phone, setPhone] = useState('');
  const [code, setCode] = useState('');
  const [codeSent, setCodeSent] = useState(false);
  const [sending, setSending] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [password, setPassword] = useState('');
  const [qrPassword, setQrPassword] = useState('');
  const [generating, setGenerating] = useState(false);
  const [qrActive, setQrActive] = useState(false);
  const [verifying, setVerifying] = useState(false);
  const [qrUrl, setQrUrl] = useState('');
  const [notice, setNotice] = useState(null);
  const [passwordDialog, setPasswordDialog] = useState(false);

  const sessionNs = useRef('');
  const noticeTimer = useRef(null);
  const closeTimer = useRef(null);
  const deleting = useRef(false);
  const latest = useRef({});
  latest.current = { loginType, namespace, formOpen, qrActive, generating, currentAccount };
  const latestAccounts = useRef(accounts);
  latestAccounts.current = accounts;

  const setBusy = (v) => dispatch({ type: 'SET_LOADING', payload: v });

  const showNotice = useCallback((text, type = 'info', ms = 2500) => {
    clearTimeout(noticeTimer.current);
    setNotice({ text, type, id: Date.now() });
    noticeTimer.current = setTimeout(() => setNotice(null), ms);
  }, []);
  const clearNotice = () => {
    clearTimeout(noticeTimer.current);
    setNotice(null);
  };

  const clearQr = useCallback(() => {
    setGenerating(false);
    setQrActive(false);
    setVerifying(false);
    setQrUrl('');
  }, []);

  const storeAccounts = useCallback(
    async (choose) => {
      const res = await call('GetAccounts');
      if (!res || res.success === false || !Array.isArray(res.accounts)) return null;
      dispatch({ type: 'SET_ACCOUNTS', payload: res.accounts });
      const next = choose(res.accounts);
      if (next !== undefined) dispatch({ type: 'SET_CURRENT_ACCOUNT', payload: next });
      return res.accounts;
    },
    [dispatch],
  );
  const keepOrPickCurrent = (list) => (latest.current.currentAccount ? undefined : pickCurrentAccount(list));

  const closeFormLater = (ms) => {
    clearTimeout(closeTimer.current);
    closeTimer.current = setTimeout(() => setFormOpen(false), ms);
  };

  // The list is read when the screen opens.
  useEffect(() => {
    storeAccounts(keepOrPickCurrent).catch((e) => console.error('GetAccounts failed', e));
    return () => {
      clearTimeout(noticeTimer.current);
      clearTimeout(closeTimer.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!formOpen || loginType !== 'desktop' || desktopPath) return;
    call('GetDesktopPath')
      .then((res) => {
        if (res && typeof res.path === 'string' && res.path) setDesktopPath(limitText(res.path, 512));
      })
      .catch((e) => console.error('GetDesktopPath failed', e));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [formOpen, loginType]);

  const qrSucceeded = useCallback(() => {
    sessionNs.current = '';
    clearQr();
    showNotice(t('messages.login_success'), 'success', 1200);
    closeFormLater(900);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [clearQr, showNotice, t]);

  useEffect(() => {
    const offs = [
      on('account:status', (p) => {
        if (!p || !ACCOUNT_STATUSES.includes(p.status)) return;
        dispatch({
          type: 'SET_ACCOUNTS',
          payload: latestAccounts.current.map((a) => (a.namespace === p.namespace ? { ...a, status: p.status } : a)),
        });
        const cur = latest.current;
        if (cur.formOpen && cur.loginType === 'qr' && p.status === 'active' && p.namespace === cur.namespace.trim()) {
          qrSucceeded();
        }
      }),
      on('login:qr:output', (p) => {
        if (foreignQrEvent(p, sessionNs.current)) return;
        const effect = qrOutputEffect(p?.line);
        if (effect === 'ignore') return;
        setQrActive(true);
        if (effect === 'verifying') setVerifying(true);
      }),
      on('login:qr:url', (p) => {
        if (foreignQrEvent(p, sessionNs.current)) return;
        const url = typeof p?.url === 'string' ? p.url : '';
        if (!url) return;
        setQrActive(true);
        setGenerating(false);
        setVerifying(false);
        setQrUrl(url);
        showNotice(t('messages.qr_scan_hint'), 'info', 1800);
      }),
      on('login:qr:success', () => {
        storeAccounts(keepOrPickCurrent).catch((e) => console.error('GetAccounts failed', e));
        qrSucceeded();
      }),
      on('login:qr:error', (p) => {
        if (foreignQrEvent(p, sessionNs.current)) return;
        sessionNs.current = '';
        clearQr();
        const line = typeof p?.line === 'string' ? p.line : '';
        const kind = qrErrorKind(line);
        if (kind === 'invalid') setPasswordDialog(true);
        else if (kind === 'required') showNotice(t('messages.2fa_required'), 'error', 2500);
        else showNotice(line.trim() ? `${t('messages.login_failed')}: ${line}` : t('messages.login_failed'), 'error', 2500);
      }),
      on('login:qr:fail', (p) => {
        if (foreignQrEvent(p, sessionNs.current)) return;
        sessionNs.current = '';
        clearQr();
        showNotice(translateBackendMessage(p?.message, t) || t('messages.login_failed'), 'error', 2500);
      }),
    ];
    return () => offs.forEach((off) => off());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const setLoginType = (next) => {
    if (loginType === 'code' && next !== 'code') {
      setCodeSent(false);
      setPhone('');
      setCode('');
      setPassword('');
    }
    if (loginType === 'qr' && next !== 'qr') {
      setQrPassword('');
      setGenerating(false);
    }
    if (next !== 'qr') setNamespace((v) => limitNamespace(v, next));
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
    setFormOpen(false);
  };

  const afterSignIn = async () => {
    await storeAccounts(keepOrPickCurrent);
  };

  const signInDesktop = async () => {
    const ns = namespace.trim();
    if (!ns) {
      showToast(t('messages.enter_namespace'), 'warning');
      return;
    }
    setBusy(true);
    try {
      const res = await call('Login', { loginType: 'desktop', namespace: ns, desktopPath, passcode, password: '' });
      if (!res || res.success === false) {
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
      return;
    }
    sessionNs.current = ns;
    setGenerating(true);
    setQrUrl('');
    showNotice(t('messages.qr_generating'), 'info', 5000);
    setBusy(true);
    try {
      const res = await call('Login', { loginType: 'qr', namespace: ns, desktopPath: '', passcode: '', password: qrPassword });
      if (!res || res.success === false) {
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

  const sendCode = async () => {
    const ns = namespace.trim();
    if (!ns) return showNotice(t('messages.enter_namespace'), 'error', 2000);
    const ph = phone.trim();
    if (!ph) return showNotice(t('messages.enter_phone'), 'error', 2500);
    setSending(true);
    showNotice(t('messages.sending_code'), 'info', 3000);
    try {
      const res = await call('SubmitPhoneLogin', { namespace: ns, phone: ph });
      if (!res || res.success === false) {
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
    if (!ns) return showNotice(t('messages.enter_namespace'), 'error', 2000);
    const c = code.trim();
    if (!c) return showNotice(t('messages.enter_code'), 'error', 2000);
    setSubmitting(true);
    showNotice(t('messages.submitting_code'), 'info', 3000);
    try {
      const res = await call('SubmitCodeLogin', { namespace: ns, code: c, password });
      if (!res || res.success === false) {
        showNotice(translateBackendMessage(res?.message, t) || t('messages.submit_failed'), 'error', 3000);
      } else {
        await afterSignIn();
        setCodeSent(false);
        setCode('');
        setPassword('');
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

  const switchTo = async (account) => {
    setBusy(true);
    try {
      await call('SetCurrentAccount', { namespace: account.namespace });
      let list = null;
      try {
        list = await storeAccounts(() => undefined);
      } catch (e) {
        console.error('GetAccounts failed', e);
      }
      const marked = list?.find((a) => a.isCurrent === true);
      dispatch({ type: 'SET_CURRENT_ACCOUNT', payload: marked ?? account });
      showToast(t('messages.switch_success', { name: account.namespace }), 'success');
    } catch (e) {
      showToast(`${t('messages.switch_failed')}: ${e.message}`, 'error');
    } finally {
      setBusy(false);
    }
  };

  const verify = (account) => {
    dispatch({
      type: 'SET_ACCOUNTS',
      payload: accounts.map((a) => (a.id === account.id ? { ...a, status: 'checking' } : a)),
    });
    call('VerifyAccountStatus', { accountId: Number(account.id) || 0, namespace: account.namespace }).catch((e) =>
      showToast(e.message, 'error'),
    );
  };

  const remove = async (account) => {
    if (deleting.current) return;
    deleting.current = true;
    setBusy(true);
    try {
      const res = await call('DeleteAccount', { namespace: account.namespace });
      if (!res || res.success === false) console.error('DeleteAccount failed', res?.message);
    } catch (e) {
      console.error('DeleteAccount failed', e);
    }
    try {
      await storeAccounts((list) => list[0] ?? null);
    } catch (e) {
      console.error('GetAccounts failed', e);
    } finally {
      deleting.current = false;
      setBusy(false);
    }
  };

  const qrLocked = qrActive;
  const isCurrent = (a) => currentAccount && (a.id === currentAccount.id || a.namespace === currentAccount.namespace);
  const lng = i18n.language;

  const tiles = [
    ['desktop', 'login_type.desktop', ComputerDesktopIcon],
    ['code', 'login_type.phone', DevicePhoneMobileIcon],
    ['qr', 'login_type.qr', QrCodeIcon],
  ];

  return (
    <section data-screen="account" className="space-y-6">
      <div className="flex items-start justify-between gap-4">
        <ScreenHeading title={t('title')} subtitle={t('subtitle')} />
        <button type="button" className={primaryButton} onClick={openForm} data-testid="add-account">
          <UserPlusIcon className="h-4 w-4" />
          {t('manual_add')}
        </button>
      </div>

      {formOpen && (
        <div className="relative rounded-2xl border border-gray-200 bg-white p-6 shadow-sm dark:border-dark-700 dark:bg-dark-800" data-testid="login-form">
          <button
            type="button"
            aria-label={t('common:modal.close')}
            onClick={closeForm}
            className="absolute right-3 top-3 rounded-lg p-1 text-gray-400 hover:bg-gray-100 dark:hover:bg-dark-700"
            data-testid="close-form"
          >
            <XMarkIcon className="h-5 w-5" />
          </button>
          <h2 className="text-lg font-semibold">{t('manual_add')}</h2>
          <p className="mb-4 text-sm text-gray-500 dark:text-dark-300">{t('subtitle')}</p>

          <div className="mb-4 grid grid-cols-3 gap-3" role="tablist">
            {tiles.map(([type, key, Icon]) => (
              <button
                key={type}
                type="button"
                role="tab"
                aria-selected={loginType === type}
                onClick={() => setLoginType(type)}
                data-login-type={type}
                className={`flex flex-col items-center gap-1 rounded-xl border p-3 text-sm ${
                  loginType === type
                    ? 'border-primary-500 bg-primary-50 text-primary-700 dark:bg-primary-950 dark:text-primary-200'
                    : 'border-gray-200 hover:bg-gray-50 dark:border-dark-600 dark:hover:bg-dark-700'
                }`}
              >
                <Icon className="h-6 w-6" />
                {t(key)}
              </button>
            ))}
          </div>

          {notice && (
            <div
              role="status"
              data-testid="form-notice"
              data-type={notice.type}
              className={`mb-4 flex items-center gap-2 whitespace-pre-line rounded-lg border px-3 py-2 text-sm ${NOTICE_STYLE[notice.type] || NOTICE_STYLE.info}`}
            >
              {notice.type === 'success' && <CheckCircleIcon className="h-4 w-4 shrink-0" />}
              <span>{notice.text}</span>
            </div>
          )}

          {loginType === 'desktop' && (
            <div className="space-y-3">
              <div className="rounded-lg bg-blue-50 p-3 text-sm text-blue-800 dark:bg-blue-950 dark:text-blue-200">
                <p className="font-medium">{t('form.desktop_guide_title')}</p>
                <p className="mt-1">{t('form.desktop_guide_text')}</p>
              </div>
              <Field label={t('form.namespace')}>
                <input className={input} name="namespace" value={namespace} placeholder={t('form.namespace_placeholder')} onChange={(e) => setNamespace(limitNamespace(e.target.value, 'desktop'))} />
              </Field>
              <Field label={t('form.data_path')}>
                <input className={input} name="desktopPath" value={desktopPath} placeholder={t('form.data_path_placeholder')} onChange={(e) => setDesktopPath(limitText(e.target.value, 512))} />
              </Field>
              <Field label={t('form.passcode')}>
                <input className={input} type="password" autoComplete="off" name="passcode" value={passcode} placeholder={t('form.passcode_placeholder')} onChange={(e) => setPasscode(limitText(e.target.value, 64))} />
              </Field>
              <button type="button" className={primaryButton} disabled={isLoading} onClick={signInDesktop}>
                {isLoading && <Spinner />}
                {isLoading ? t('form.logging_in') : t('form.login')}
              </button>
            </div>
          )}

          {loginType === 'code' && (
            <div className="space-y-3">
              <Field label={t('form.namespace')}>
                <input className={input} name="namespace" value={namespace} disabled={codeSent} placeholder={t('form.namespace_placeholder')} onChange={(e) => setNamespace(limitNamespace(e.target.value, 'code'))} />
              </Field>
              <Field label={t('form.phone')}>
                <input className={input} name="phone" inputMode="tel" value={phone} disabled={codeSent} placeholder={t('form.phone_placeholder')} onChange={(e) => setPhone(sanitizePhone(e.target.value))} />
              </Field>
              {!codeSent && (
                <button type="button" className={primaryButton} disabled={sending || !phone.trim()} onClick={sendCode}>
                  {sending && <Spinner />}
                  {sending ? t('form.sending') : t('form.send_code')}
                </button>
              )}
              {codeSent && (
                <>
                  <Field label={t('form.code')}>
                    <input className={input} name="code" inputMode="numeric" value={code} placeholder={t('form.code_placeholder')} onChange={(e) => setCode(sanitizeCode(e.target.value))} />
                  </Field>
                  <Field label={t('form.2fa_pwd')}>
                    <input className={input} type="password" autoComplete="off" name="password" value={password} placeholder={t('form.2fa_pwd_placeholder')} onChange={(e) => setPassword(limitText(e.target.value, 64))} />
                  </Field>
                  <button type="button" className={primaryButton} disabled={submitting || !code.trim()} onClick={submitCode}>
                    {submitting && <Spinner />}
                    {submitting ? t('form.submitting') : t('form.login')}
                  </button>
                </>
              )}
            </div>
          )}

          {loginType === 'qr' && (
            <div className="grid gap-6 md:grid-cols-2">
              <div className="space-y-3">
                <Field label={t('form.namespace')}>
                  <input className={input} name="namespace" value={namespace} disabled={qrLocked} placeholder={t('form.namespace_placeholder')} onChange={(e) => setNamespace(e.target.value)} />
                </Field>
                <Field label={t('form.2fa_pwd')}>
                  <input className={input} type="password" autoComplete="off" name="qrPassword" value={qrPassword} disabled={qrLocked} placeholder={t('form.2fa_pwd_placeholder')} onChange={(e) => setQrPassword(limitText(e.target.value, 64))} />
                </Field>
                <button type="button" className={primaryButton} disabled={isLoading || generating || !namespace.trim()} onClick={generateQr} data-testid="generate-qr">
                  {(isLoading || generating) && <Spinner />}
                  {isLoading || generating ? t('form.generating') : qrActive ? t('form.regen_qr') : t('form.generate_qr')}
                </button>
                <ol className="list-decimal space-y-1 pl-5 text-sm text-gray-600 dark:text-dark-200">
                  {['step1', 'step2', 'step3'].map((s) => (
                    <li key={s}>
                      <Trans t={t} i18nKey={`form.qr_guide.${s}`} components={{ 1: <strong /> }} />
                    </li>
                  ))}
                </ol>
              </div>
              <div className="flex h-56 items-center justify-center rounded-xl border border-dashed border-gray-300 bg-gray-50 dark:border-dark-600 dark:bg-dark-900" data-testid="qr-box">
                {verifying ? (
                  <span className="flex items-center gap-2 text-sm"><Spinner />{t('form.verifying')}</span>
                ) : generating ? (
                  <span className="flex items-center gap-2 text-sm"><Spinner />{t('form.generating_qr')}</span>
                ) : qrUrl ? (
                  <div className="rounded-lg bg-white p-2" data-testid="qr-image">
                    <QRCodeSVG value={qrUrl} size={192} marginSize={1} level="M" />
                  </div>
                ) : (
                  <QrCodeIcon className="h-16 w-16 text-gray-300 dark:text-dark-600" />
                )}
              </div>
            </div>
          )}

          <div className="mt-4 flex justify-end">
            <button type="button" className={plainButton} onClick={closeForm}>
              {t('common:cancel')}
            </button>
          </div>
        </div>
      )}

      <div className="rounded-2xl border border-gray-200 bg-white shadow-sm dark:border-dark-700 dark:bg-dark-800">
        <h2 className="border-b border-gray-200 px-6 py-4 text-lg font-semibold dark:border-dark-700">{t('list.title')}</h2>
        {accounts.length === 0 ? (
          <div className="flex flex-col items-center gap-2 p-10 text-center text-gray-500 dark:text-dark-300">
            <UserGroupIcon className="h-10 w-10" />
            <p className="font-medium">{t('list.empty_title')}</p>
            <p className="text-sm">{t('list.empty_desc')}</p>
          </div>
        ) : (
          <table className="w-full text-left text-sm" data-testid="account-table">
            <thead className="text-xs uppercase text-gray-500 dark:text-dark-300">
              <tr>
                <th className="px-6 py-3">{t('list.headers.account')}</th>
                <th className="px-6 py-3">{t('list.headers.login_time')}</th>
                <th className="px-6 py-3">{t('list.headers.status')}</th>
                <th className="px-6 py-3">{t('list.headers.action')}</th>
              </tr>
            </thead>
            <tbody>
              {accounts.map((a) => {
                const current = isCurrent(a);
                const status = ACCOUNT_STATUSES.includes(a.status) ? a.status : 'inactive';
                return (
                  <tr key={a.id ?? a.namespace} data-account={a.namespace} data-current={current ? 'true' : 'false'} className={`relative border-t border-gray-100 dark:border-dark-700 ${current ? 'bg-primary-50/60 dark:bg-primary-950/40' : ''}`}>
                    <td className="px-6 py-3 font-medium" title={a.username ? `@${a.username}` : a.namespace}>
                      {current && <span className="mr-2 inline-block h-2 w-2 rounded-full bg-primary-500" aria-hidden="true" />}
                      {a.namespace}
                    </td>
                    <td className="px-6 py-3">{formatDateTime(a.createdAt, lng, 'date')}</td>
                    <td className="px-6 py-3">
                      <span className={`rounded-full px-2 py-0.5 text-xs font-medium ${STATUS_PILL[status]}`} data-testid="account-status">
                        {t(`list.status.${status}`)}
                      </span>
                    </td>
                    <td className="space-x-2 px-6 py-3 whitespace-nowrap">
                      {current ? (
                        <span className="text-xs text-primary-600 dark:text-primary-300">{t('list.current_using')}</span>
                      ) : (
                        <button type="button" className={plainButton} disabled={isLoading} onClick={() => switchTo(a)}>
                          {t('list.actions.use')}
                        </button>
                      )}
                      <button type="button" className={plainButton} onClick={() => verify(a)}>
                        {t('list.actions.check')}
                      </button>
                      <button type="button" className={`${plainButton} text-red-600`} disabled={isLoading} onClick={() => remove(a)}>
                        {t('list.actions.delete')}
                      </button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </div>

      <Modal
        isOpen={passwordDialog}
        onClose={() => setPasswordDialog(false)}
        title={t('dialog.password_error_title')}
        showCloseButton={false}
        closeOnOverlayClick={false}
        closeOnEscape={false}
        maxWidth="sm"
      >
        <p className="mb-4 text-sm">{t('messages.2fa_invalid')}</p>
        <div className="flex justify-end">
          <button type="button" className={primaryButton} onClick={() => setPasswordDialog(false)}>
            {t('common:confirm')}
          </button>
        </div>
      </Modal>
    </section>
  );
}

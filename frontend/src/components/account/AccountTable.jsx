import React, { useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { UserGroupIcon } from '@heroicons/react/24/outline';
import { call } from '../../bridge.js';
import { useApp } from '../../store/AppContext.jsx';
import { formatDateTime } from '../../lib/formatDateTime.js';
import Button from '../ui/Button.jsx';
import Card from '../ui/Card.jsx';
import StatusPill from '../ui/StatusPill.jsx';
import { ACCOUNT_STATUSES } from './accountLogic.js';
import { succeeded } from '../../lib/answer.js';
import { translateBackendMessage } from '../../lib/translateBackendMessage.js';
import { revealDirectionControls } from '../../lib/telegramText.js';
import { DANGER_TEXT } from '../ui/looks.js';

// The signed-in accounts with their status and the use, check and delete buttons. `storeAccounts`
// reloads the list (see useSignIn).
export default function AccountTable({ storeAccounts }) {
  const { t, i18n } = useTranslation(['account', 'common']);
  const { accounts, currentAccount, isLoading, dispatch, showToast } = useApp();
  const deleting = useRef(false);
  const setBusy = (v) => dispatch({ type: 'SET_LOADING', payload: v });
  const isCurrent = (a) => currentAccount && (a.id === currentAccount.id || a.namespace === currentAccount.namespace);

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
    // A refused delete says why on screen (an account whose download runs is kept).
    try {
      const res = await call('DeleteAccount', { namespace: account.namespace });
      if (!succeeded(res)) {
        console.error('DeleteAccount failed', res?.message);
        const why = translateBackendMessage(res?.message, t);
        showToast(why ? `${t('messages.delete_failed')}: ${why}` : t('messages.delete_failed'), 'error');
      }
    } catch (e) {
      console.error('DeleteAccount failed', e);
      showToast(t('messages.delete_failed'), 'error');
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

  return (
    <Card>
      <h2 className="border-b border-gray-200 px-6 py-4 text-lg font-semibold dark:border-dark-700">{t('list.title')}</h2>
      {accounts.length === 0 ? (
        <div className="flex flex-col items-center gap-2 p-10 text-center text-gray-500 dark:text-dark-300">
          <UserGroupIcon className="h-10 w-10" />
          <p className="font-medium">{t('list.empty_title')}</p>
          <p className="text-sm">{t('list.empty_desc')}</p>
        </div>
      ) : (
        // Below the md width the cells take less room and the sign-in date gives way; what is still
        // wider scrolls inside the card.
        <div className="overflow-x-auto">
        <table className="w-full text-left text-sm" data-testid="account-table">
          <thead className="text-xs uppercase text-gray-500 dark:text-dark-300">
            <tr>
              <th className="px-3 py-3 md:px-6">{t('list.headers.account')}</th>
              <th className="hidden px-6 py-3 md:table-cell">{t('list.headers.login_time')}</th>
              <th className="px-3 py-3 md:px-6">{t('list.headers.status')}</th>
              <th className="px-3 py-3 md:px-6">{t('list.headers.action')}</th>
            </tr>
          </thead>
          <tbody>
            {accounts.map((a) => {
              const current = isCurrent(a);
              const status = ACCOUNT_STATUSES.includes(a.status) ? a.status : 'inactive';
              return (
                <tr key={a.id ?? a.namespace} data-account={a.namespace} data-current={current ? 'true' : 'false'} className={`relative border-t border-gray-100 dark:border-dark-700 ${current ? 'bg-primary-50/60 dark:bg-primary-950/40' : ''}`}>
                  <td className="px-3 py-3 font-medium md:px-6" title={a.username ? `@${revealDirectionControls(a.username)}` : a.namespace}>
                    {current && <span className="mr-2 inline-block h-2 w-2 rounded-full bg-primary-500" aria-hidden="true" />}
                    {a.namespace}
                  </td>
                  <td className="hidden px-6 py-3 md:table-cell">{formatDateTime(a.createdAt, i18n.language, 'date')}</td>
                  <td className="px-3 py-3 md:px-6">
                    <StatusPill kind="account" status={status} data-testid="account-status">
                      {t(`list.status.${status}`)}
                    </StatusPill>
                  </td>
                  <td className="space-x-2 whitespace-nowrap px-3 py-3 md:px-6">
                    {current ? (
                      <span className="text-xs text-primary-600 dark:text-primary-300">{t('list.current_using')}</span>
                    ) : (
                      <Button variant="plain" disabled={isLoading} onClick={() => switchTo(a)}>
                        {t('list.actions.use')}
                      </Button>
                    )}
                    <Button variant="plain" onClick={() => verify(a)}>
                      {t('list.actions.check')}
                    </Button>
                    <Button variant="plain" className={DANGER_TEXT} disabled={isLoading} onClick={() => remove(a)}>
                      {t('list.actions.delete')}
                    </Button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        </div>
      )}
    </Card>
  );
}

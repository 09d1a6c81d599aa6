import React, { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { CheckCircleIcon, ExclamationCircleIcon, XCircleIcon, QuestionMarkCircleIcon } from '@heroicons/react/20/solid';
import { Gauge, Globe, Activity } from 'lucide-react';
import { call, on } from '../bridge.js';
import { useApp } from '../store/AppContext.jsx';
import { useActiveItemCount } from '../store/useItems.js';
import { useEvent } from '../hooks/useEvent.js';
import { useShown } from '../hooks/useShown.js';
import { TONES } from './ui/StatusPill.jsx';

export const SPEED_STALE_MS = 3000;

function ConnectivityIcon({ status }) {
  if (status === 'connected') return <CheckCircleIcon className="h-4 w-4 text-green-500" aria-hidden="true" />;
  if (status === 'checking') return <ExclamationCircleIcon className="h-4 w-4 text-yellow-500" aria-hidden="true" />;
  if (status === 'check_error') return <QuestionMarkCircleIcon className="h-4 w-4 text-gray-400" aria-hidden="true" />;
  return <XCircleIcon className="h-4 w-4 text-red-500" aria-hidden="true" />;
}

const proxyOf = (p) => ({ enabled: p.enabled, display: typeof p.display === 'string' ? p.display : '' });

// The proxy as the backend reports it when the bar opens and on every change of the settings.
function useProxyStatus() {
  const [proxy, setProxy] = useState({ enabled: false, display: '' });
  const isShown = useShown();
  useEffect(() => {
    call('GetProxyStatus')
      .then((res) => {
        if (isShown() && res && typeof res.enabled === 'boolean') setProxy(proxyOf(res));
      })
      .catch((e) => console.error('GetProxyStatus failed', e));
  }, [isShown]);
  useEvent('settings:proxy', (p) => {
    if (p && typeof p.enabled === 'boolean') setProxy(proxyOf(p));
  });
  return proxy;
}

// The speed of the downloads, from their events; it goes once no current speed has come for
// SPEED_STALE_MS (looked at every second while a speed is shown, and only then).
function useSpeed() {
  const [speed, setSpeed] = useState({ now: '', avg: '' });
  const stamp = useRef(0);
  useEffect(
    () =>
      on('download:overall:speed', (p) => {
        const now = typeof p?.speedHR === 'string' ? p.speedHR : '';
        const avg = typeof p?.speedAvgHR === 'string' ? p.speedAvgHR : '';
        if (now) stamp.current = Date.now();
        if (now || avg) setSpeed((s) => ({ now: now || s.now, avg: avg || s.avg }));
      }),
    [],
  );
  const showing = !!(speed.now || speed.avg);
  useEffect(() => {
    if (!showing) return undefined;
    const timer = setInterval(() => {
      if (Date.now() - stamp.current > SPEED_STALE_MS) setSpeed({ now: '', avg: '' });
    }, 1000);
    return () => clearInterval(timer);
  }, [showing]);
  return speed;
}

// One line that never wraps or spills over the screen above it: in a narrow window the
// account's and the proxy's labels are left to screen readers (the proxy's icon keeps its title),
// the average speed is left out and long words are cut.
export default function StatusBar() {
  const { t } = useTranslation('common');
  const { currentAccount, status } = useApp();
  const proxy = useProxyStatus();
  const speed = useSpeed();
  // Items in progress, from the page's one item list (kept current by item and task events).
  const active = useActiveItemCount();
  const word = status?.currentStatus || 'checking';
  const statusText = t(`status.${word}`, { defaultValue: word });
  const proxyTitle = proxy.enabled && proxy.display ? `${t('proxy.label')}: ${proxy.display}` : t(proxy.enabled ? 'proxy.label' : 'proxy.direct');

  return (
    <footer
      className="flex h-10 shrink-0 items-center gap-3 overflow-hidden whitespace-nowrap border-t border-gray-100 px-3 text-xs text-gray-600 md:gap-4 md:px-5 dark:border-dark-700 dark:text-dark-300"
      data-testid="status-bar"
    >
      <div className="flex min-w-0 items-center gap-2" data-testid="status-account">
        <span className="sr-only md:not-sr-only">{t('account')}：</span>
        {currentAccount ? (
          <>
            <span className="min-w-[3rem] truncate font-medium text-gray-800 dark:text-dark-100">{currentAccount.namespace}</span>
            <span className={`shrink-0 rounded-full px-2 py-0.5 text-[11px] font-medium ${TONES.green}`}>
              {t('status.logged_in')}
            </span>
          </>
        ) : (
          <>
            <span className="truncate text-gray-500 dark:text-dark-300">{t('not_logged_in')}</span>
            <span className={`shrink-0 rounded-full px-2 py-0.5 text-[11px] font-medium ${TONES.grey}`}>
              {t('offline')}
            </span>
          </>
        )}
      </div>

      <div className="flex min-w-0 items-center gap-1.5" title={statusText} data-testid="status-connectivity" data-status={word}>
        <ConnectivityIcon status={word} />
        <span className="truncate">{statusText}</span>
      </div>

      <div className="flex shrink-0 items-center gap-1.5" title={proxyTitle} data-testid="status-proxy" data-enabled={String(proxy.enabled)}>
        <Globe className={`h-3.5 w-3.5 ${proxy.enabled ? 'text-primary-500' : 'text-gray-400'}`} aria-hidden="true" />
        <span className="sr-only md:not-sr-only">{proxy.enabled ? t('proxy.label') : t('proxy.direct')}</span>
      </div>

      <div className="ml-auto flex shrink-0 items-center gap-3 md:gap-4">
        {(speed.now || speed.avg) && (
          <div className="flex items-center gap-1.5 tabular-nums" data-testid="status-speed">
            <Gauge className="h-3.5 w-3.5 text-primary-500" aria-hidden="true" />
            <span>{speed.now || '0 B/s'}</span>
            {speed.avg && <span className="hidden text-gray-500 md:inline dark:text-gray-400">{` / ${speed.avg}`}</span>}
          </div>
        )}
        <div className="flex items-center gap-1.5" data-testid="status-active">
          <Activity className="h-3.5 w-3.5 text-gray-400" aria-hidden="true" />
          <span>{t('status.active_tasks')}</span>
          <span className="font-semibold tabular-nums text-gray-800 dark:text-dark-100">{active}</span>
        </div>
      </div>
    </footer>
  );
}

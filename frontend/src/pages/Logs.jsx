import React, { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ArrowPathIcon } from '@heroicons/react/24/outline';
import { call } from '../bridge.js';
import { createRefresher } from '../lib/refresher.js';
import { formatDateTime } from '../lib/formatDateTime.js';
import { FILTERS, entryMessage, filterEntries, levelClass, normaliseEntries } from '../components/logs/logsLogic.js';

const REFRESH_MS = 1500;

export default function Logs() {
  const { t, i18n } = useTranslation(['logs', 'common']);
  const [entries, setEntries] = useState([]);
  const [filter, setFilter] = useState('all');
  const [refreshing, setRefreshing] = useState(false);
  const [failed, setFailed] = useState(false);
  const refresherRef = useRef(null);

  useEffect(() => {
    let alive = true;
    const load = async () => {
      try {
        const res = await call('GetLogs', {});
        if (!alive) return;
        if (res?.success && Array.isArray(res.logs)) {
          setEntries(normaliseEntries(res.logs));
          setFailed(false);
        } else setFailed(true);
      } catch (e) {
        console.error('GetLogs failed', e);
        if (alive) setFailed(true);
      }
    };
    const refresher = createRefresher(load);
    refresherRef.current = { refresher, load };
    refresher();
    const timer = setInterval(refresher, REFRESH_MS);
    return () => {
      alive = false;
      clearInterval(timer);
      refresher.cancel();
    };
  }, []);

  const refreshNow = useCallback(async () => {
    const r = refresherRef.current;
    if (!r) return;
    setRefreshing(true);
    try {
      await r.load();
    } finally {
      setRefreshing(false);
    }
  }, []);

  const shown = filterEntries(entries, filter);

  return (
    <section data-screen="logs" className="space-y-6">
      <h1 className="text-2xl font-semibold">{t('title')}</h1>
      <div className="rounded-2xl border border-gray-200 bg-white shadow-sm dark:border-dark-700 dark:bg-dark-800">
        <div className="flex items-center justify-between gap-3 border-b border-gray-200 px-4 py-3 dark:border-dark-700">
          <label className="flex items-center gap-2 text-sm">
            <span>{t('levels.filter')}</span>
            <select
              value={filter}
              onChange={(e) => setFilter(e.target.value)}
              className="rounded-lg border border-gray-300 bg-white px-2 py-1 text-sm dark:border-dark-600 dark:bg-dark-900"
              data-testid="logs-filter"
            >
              {FILTERS.map((f) => (
                <option key={f} value={f}>
                  {f === 'all' ? t('levels.all') : f}
                </option>
              ))}
            </select>
          </label>
          <button
            type="button"
            onClick={refreshNow}
            disabled={refreshing}
            className="inline-flex items-center gap-1.5 rounded-lg bg-gray-100 px-3 py-1.5 text-sm font-medium hover:bg-gray-200 disabled:opacity-60 dark:bg-dark-700 dark:hover:bg-dark-600"
          >
            <ArrowPathIcon className={`h-4 w-4 ${refreshing ? 'animate-spin' : ''}`} />
            {refreshing ? t('actions.refreshing') : t('actions.refresh')}
          </button>
        </div>
        <div className="selectable max-h-96 overflow-auto px-4 py-3 font-mono text-xs" data-testid="logs-entries">
          {failed && shown.length > 0 && <p className="mb-2 text-amber-600 dark:text-amber-400">{t('load_error.stale')}</p>}
          {shown.length === 0 ? (
            failed ? (
              <div className="py-8 text-center font-sans" data-testid="logs-error">
                <p className="font-medium">{t('load_error.title')}</p>
                <p className="mt-1 text-gray-500 dark:text-dark-300">{t('load_error.desc')}</p>
              </div>
            ) : (
              <p className="py-8 text-center font-sans text-gray-500 dark:text-dark-300" data-testid="logs-empty">
                {t('empty')}
              </p>
            )
          ) : (
            shown.map((e) => (
              <div key={e.id} className="whitespace-pre leading-6" data-log-level={e.level}>
                <span className="text-gray-500 dark:text-dark-300">{formatDateTime(e.createdAt, i18n.language, 'time')}</span>{' '}
                <span className={`font-bold ${levelClass(e.level)}`}>{e.level}</span>{' '}
                <span>{entryMessage(e.message, t)}</span>
              </div>
            ))
          )}
        </div>
      </div>
    </section>
  );
}

import React, { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { call } from '../bridge.js';
import { formatDateTime } from '../lib/formatDateTime.js';
import Button from '../components/ui/Button.jsx';
import Card from '../components/ui/Card.jsx';
import Spinner from '../components/ui/Spinner.jsx';
import TelegramText from '../components/ui/TelegramText.jsx';
import { useRefresh } from '../hooks/useRefresh.js';
import { FILTERS, entryMessage, entryWords, filterEntries, levelClass, normaliseEntries } from '../components/logs/logsLogic.js';
import { succeeded } from '../lib/answer.js';

const REFRESH_MS = 1500;

export default function Logs() {
  const { t, i18n } = useTranslation(['logs', 'common']);
  const [entries, setEntries] = useState([]);
  const [filter, setFilter] = useState('all');
  const [refreshing, setRefreshing] = useState(false);
  const [failed, setFailed] = useState(false);

  const load = async () => {
    try {
      const res = await call('GetLogs', {});
      if (succeeded(res) && Array.isArray(res.logs)) {
        setEntries(normaliseEntries(res.logs));
        setFailed(false);
      } else setFailed(true);
    } catch (e) {
      console.error('GetLogs failed', e);
      setFailed(true);
    }
  };
  useRefresh(load, { everyMs: REFRESH_MS });

  const refreshNow = async () => {
    setRefreshing(true);
    try {
      await load();
    } finally {
      setRefreshing(false);
    }
  };

  const shown = filterEntries(entries, filter);

  return (
    <section data-screen="logs" className="space-y-6">
      <h1 className="text-2xl font-semibold">{t('title')}</h1>
      <Card>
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
          <Button variant="secondary" size="toolSm" onClick={refreshNow} disabled={refreshing}>
            <Spinner spinning={refreshing} />
            {refreshing ? t('actions.refreshing') : t('actions.refresh')}
          </Button>
        </div>
        {/* The entries scroll both ways: the box takes the focus, so the keyboard scrolls it too. */}
        <div
          className="selectable max-h-96 overflow-auto px-4 py-3 font-mono text-xs outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-primary-500"
          tabIndex={0}
          role="region"
          aria-label={t('title')}
          data-testid="logs-entries"
        >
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
            shown.map((e) => {
              const text = entryMessage(e.message, t);
              const words = entryWords(e.message, text);
              return (
                <div key={e.id} className="whitespace-pre leading-6" data-log-level={e.level}>
                  <span className="text-gray-500 dark:text-dark-300">{formatDateTime(e.createdAt, i18n.language, 'time')}</span>{' '}
                  <span className={`font-bold ${levelClass(e.level)}`}>{e.level}</span>{' '}
                  <TelegramText text={text} />
                  {words && (
                    <span className="text-gray-500 dark:text-dark-300" data-testid="log-words">
                      {` · ${t('common:engine_words')} `}
                      <TelegramText text={words} />
                    </span>
                  )}
                </div>
              );
            })
          )}
        </div>
      </Card>
    </section>
  );
}

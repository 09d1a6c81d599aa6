import React from 'react';
import { useTranslation } from 'react-i18next';
import { PencilSquareIcon, PlusIcon, SignalIcon, TrashIcon } from '@heroicons/react/24/outline';
import Button from '../ui/Button.jsx';
import Card from '../ui/Card.jsx';
import { Hint } from '../ui/Text.jsx';
import { NEW_PROFILE } from './ProxyEditor.jsx';
import { NO_PROXY, sameProxy } from './settingsLogic.js';
import { CHOSEN_BOX, DANGER_TEXT } from '../ui/looks.js';

const IN_USE = CHOSEN_BOX;
const ICON_BUTTON = 'rounded-md p-1.5 hover:bg-gray-100 dark:hover:bg-dark-700';

// The "no proxy" choice and the saved proxy profiles with their test, edit, delete and use buttons.
export default function NetworkTab({ form, change, tests, onTest, onEdit, onDelete }) {
  const { t } = useTranslation(['settings', 'common']);
  const current = form.proxy;
  const noneInUse = current.type === 'none';
  const inUseButton = (inUse, onClick, testId) => (
    <Button variant={inUse ? 'secondary' : 'primary'} size="tool" disabled={inUse} onClick={onClick} data-testid={testId}>
      {inUse ? t('network.in_use') : t('network.use_this')}
    </Button>
  );
  return (
    <>
      <div className="flex items-center justify-between">
        <h2 className="text-lg font-semibold">{t('network.title')}</h2>
        <Button size="tool" onClick={() => onEdit({ ...NEW_PROFILE })} data-testid="add-proxy">
          <PlusIcon className="h-4 w-4" />
          {t('network.add_proxy')}
        </Button>
      </div>
      <Card variant="inset" className={`flex items-center justify-between ${noneInUse ? IN_USE : ''}`} data-testid="proxy-none">
        <span className="text-sm font-medium">{t('network.proxy_none')}</span>
        {inUseButton(noneInUse, () => change({ proxy: { ...NO_PROXY } }))}
      </Card>
      {form.profiles.map((p) => {
        const inUse = sameProxy(p, current);
        const test = tests[p.id];
        return (
          <Card variant="inset" key={p.id} className={inUse ? IN_USE : ''} data-proxy-id={p.id} data-in-use={inUse}>
            <div className="flex items-center justify-between gap-3">
              <div className="min-w-0">
                <p className="truncate text-sm font-medium">{p.name}</p>
                <Hint>
                  <span className="mr-2 font-semibold">{p.type.toUpperCase()}</span>
                  {`${p.host}:${p.port}`}
                </Hint>
              </div>
              <div className="flex items-center gap-1">
                <button type="button" className={`${ICON_BUTTON} ${test?.running ? 'animate-pulse text-primary-600' : ''}`} title={t('network.test_proxy')} aria-label={t('network.test_proxy')} onClick={() => onTest(p)} data-testid="test-proxy">
                  <SignalIcon className="h-4 w-4" />
                </button>
                <button type="button" className={ICON_BUTTON} title={t('network.edit_proxy')} aria-label={t('network.edit_proxy')} onClick={() => onEdit({ ...p })}>
                  <PencilSquareIcon className="h-4 w-4" />
                </button>
                <button type="button" className={`${ICON_BUTTON} ${DANGER_TEXT}`} title={t('network.delete_proxy')} aria-label={t('network.delete_proxy')} onClick={() => onDelete(p)} data-testid="delete-proxy">
                  <TrashIcon className="h-4 w-4" />
                </button>
                {inUseButton(inUse, () => change({ proxy: { type: p.type, host: p.host, port: p.port, user: p.user, pass: p.pass } }), 'use-proxy')}
              </div>
            </div>
            {test && !test.running && (
              <div className="mt-2 text-xs" data-testid="proxy-test-result">
                {test.ok ? (
                  <span className="text-green-600 dark:text-green-400">{`${test.latency}ms`}</span>
                ) : (
                  <>
                    <p className="font-medium text-red-600 dark:text-red-400">{t('network.test_failed')}</p>
                    <p className="whitespace-pre-line text-gray-600 dark:text-dark-200">{t(test.error.key, { replace: test.error.args ?? {} })}</p>
                  </>
                )}
              </div>
            )}
          </Card>
        );
      })}
    </>
  );
}

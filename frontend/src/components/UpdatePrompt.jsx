import React, { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { call, on } from '../bridge.js';
import Modal from './Modal.jsx';
import { nextPrompt, promptNotes } from '../lib/updatePrompt.js';
import { isHttpUrl } from '../lib/safeUrl.js';
import { windowShell } from '../lib/windowShell.js';
import { shortLanguage } from '../i18n.js';

const TITLES = {
  network_error: 'update.title_error',
  invalid_version: 'update.title_error',
  unparsable_version: 'update.title_error',
  up_to_date: 'update.title_check',
  update_available: 'update.title_available',
  force_update: 'update.title_force',
};

function message(t, p) {
  switch (p.kind) {
    case 'up_to_date':
      return t('update.up_to_date', { replace: { version: p.current } });
    case 'update_available':
      return t('update.message_simple', { replace: { latest: p.latest } });
    case 'force_update':
      return t('update.message_force', { replace: { latest: p.latest, current: p.current } });
    default:
      return t(`update.${p.kind}`);
  }
}

const btn =
  'rounded-xl px-4 py-2 text-sm font-medium transition-colors focus:outline-none focus-visible:ring-2 focus-visible:ring-primary-400';
const primary = `${btn} bg-primary-600 text-white hover:bg-primary-700`;
const secondary = `${btn} bg-gray-100 text-gray-700 hover:bg-gray-200 dark:bg-dark-700 dark:text-dark-100 dark:hover:bg-dark-600`;

export default function UpdatePrompt() {
  const { t, i18n } = useTranslation('common');
  const [prompt, setPrompt] = useState(null);

  useEffect(() => on('update:prompt', (payload) => setPrompt((cur) => nextPrompt(cur, payload))), []);

  const close = () => setPrompt((p) => (p ? { ...p, open: false } : p));
  const download = () => {
    if (prompt && isHttpUrl(prompt.downloadUrl)) windowShell.openURL(prompt.downloadUrl);
    close();
  };
  const quit = () => {
    call('UpdatePromptAction', 'quit', prompt?.latest ?? '').catch(() => {});
    close();
  };

  if (!prompt) return null;
  const forced = prompt.kind === 'force_update';
  const withNotes = prompt.kind === 'update_available' || forced;
  // A download address that is no web address (file:, smb:, a local path) is not opened: the prompt
  // says so instead of offering a button that could only close it.
  const canDownload = withNotes && isHttpUrl(prompt.downloadUrl);
  const notes = withNotes ? promptNotes(prompt, shortLanguage(i18n.resolvedLanguage || i18n.language)) : '';

  return (
    <Modal
      isOpen={prompt.open}
      onClose={close}
      title={t(TITLES[prompt.kind])}
      maxWidth="sm"
      closeOnOverlayClick={!forced}
      closeOnEscape={!forced}
      showCloseButton={!forced}
    >
      <div data-testid="update-prompt" data-kind={prompt.kind}>
        <p className="whitespace-pre-line text-sm text-gray-700 dark:text-dark-100">{message(t, prompt)}</p>
        {withNotes && !canDownload && (
          <p className="mt-2 text-sm text-amber-800 dark:text-amber-200" data-testid="update-no-address">
            {t('update.no_download_address')}
          </p>
        )}
        {notes && (
          <div
            className="mt-3 max-h-40 overflow-y-auto whitespace-pre-line rounded-lg bg-gray-50 p-3 text-xs text-gray-600 dark:bg-dark-900 dark:text-dark-200"
            data-testid="update-notes"
          >
            {notes}
          </div>
        )}
        <div className="mt-5 flex justify-end gap-2">
          {prompt.kind === 'update_available' && canDownload && (
            <button type="button" className={primary} onClick={download}>
              {t('update.btn_download_short')}
            </button>
          )}
          {forced && (
            <>
              <button type="button" className={secondary} onClick={quit}>
                {t('update.btn_quit')}
              </button>
              {canDownload && (
                <button type="button" className={primary} onClick={download}>
                  {t('update.btn_update_now')}
                </button>
              )}
            </>
          )}
          {(!withNotes || (prompt.kind === 'update_available' && !canDownload)) && (
            <button type="button" className={primary} onClick={close}>
              {t('confirm')}
            </button>
          )}
        </div>
      </div>
    </Modal>
  );
}

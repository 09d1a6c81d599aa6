import React from 'react';
import clsx from 'clsx';
import { useTranslation } from 'react-i18next';
import Button from '../ui/Button.jsx';
import Field from '../ui/Field.jsx';
import Input from '../ui/Input.jsx';
import Switch from '../ui/Switch.jsx';
import { DANGER_TEXT } from '../ui/looks.js';
import Section from './Section.jsx';
import { POOLS, clampPool } from './settingsLogic.js';

// The download folder (taken when the field is left, on Enter, or from the picker; a folder the
// backend refused is marked with its reason), the chat folders switch and the three download pools.
export default function DownloadsTab({ form, change, pathDraft, setPathDraft, commitPath, pickFolder, onRestore, folderError }) {
  const { t } = useTranslation(['settings', 'common']);
  const pool = (name, field) => {
    const p = POOLS[name];
    return (
      <Field dense label={t(`downloads.mode_${name}`)} hint={t('downloads.default_suffix', { val: p.def, max: p.max })}>
        <Input type="number" min={p.min} max={p.max} value={form[field]} onChange={(e) => change({ [field]: clampPool(e.target.value, p) })} data-testid={`pool-${name}`} />
      </Field>
    );
  };
  return (
    <>
      <Section title={t('downloads.path_title')}>
        <Field dense label={t('downloads.default_path')}>
          <div className="flex gap-2">
            <Input
              value={pathDraft}
              onChange={(e) => setPathDraft(e.target.value)}
              onBlur={() => commitPath()}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  commitPath();
                }
              }}
              data-testid="download-path"
              aria-invalid={folderError ? true : undefined}
              aria-describedby={folderError ? 'download-path-error' : undefined}
            />
            <Button variant="secondary" size="tool" className="shrink-0" onClick={pickFolder} data-testid="pick-folder">
              {t('general.select_path')}
            </Button>
          </div>
        </Field>
        {folderError && (
          <p id="download-path-error" className={clsx('text-xs', DANGER_TEXT)} data-testid="download-path-error">
            {folderError}
          </p>
        )}
      </Section>
      <Section title={t('downloads.folder_organization')}>
        <Switch
          checked={form.createChatFolders}
          onChange={(v) => change({ createChatFolders: v })}
          label={t('downloads.create_chat_folders')}
          hint={t('downloads.create_chat_folders_desc')}
          testId="chat-folders"
        />
      </Section>
      <Section title={t('downloads.concurrency_title')}>
        <div className="grid grid-cols-3 gap-4">
          {pool('video', 'poolVideo')}
          {pool('file', 'poolFile')}
          {pool('mixed', 'poolMixed')}
        </div>
        <Button variant="secondary" size="tool" onClick={onRestore} data-testid="restore-defaults">
          {t('downloads.restore_defaults')}
        </Button>
      </Section>
    </>
  );
}

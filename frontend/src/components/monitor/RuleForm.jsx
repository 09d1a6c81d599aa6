import React from 'react';
import { useTranslation } from 'react-i18next';
import Modal from '../Modal.jsx';
import Button from '../ui/Button.jsx';
import Field from '../ui/Field.jsx';
import Input, { INPUT_CLASS } from '../ui/Input.jsx';
import Spinner from '../ui/Spinner.jsx';
import Switch from '../ui/Switch.jsx';
import FileTypeTiles from '../batch/FileTypeTiles.jsx';
import ChatField from '../batch/ChatField.jsx';
import { SAVED_LABEL, isSavedMessages } from '../batch/chatReference.js';
import { MONITOR_GROUPS, monitorReference } from './monitorLogic.js';

// The dialog that adds or edits a monitor rule; `form` is the rule being edited, `update` patches it,
// `errors` holds the refused fields' texts.
export default function RuleForm({ open, form, errors, update, saving, onSave, onClose }) {
  const { t } = useTranslation(['auto_monitor', 'common']);
  const savedChat = isSavedMessages(form.chat);
  const toggleGroup = (exts) =>
    update({ selected: form.selected.includes(exts) ? form.selected.filter((x) => x !== exts) : [...form.selected, exts] });
  return (
    <Modal isOpen={open} onClose={onClose} title={form.id ? t('form.edit_title') : t('form.add_title')} maxWidth="lg">
      {/* Enter saves, as the button does. */}
      <form
        className="space-y-4"
        data-testid="monitor-form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          if (!saving) onSave();
        }}
      >
        <Field htmlFor="monitor-chat" label={t('form.chat_id_label')} required tip={t('form.chat_id_tip')} tipLabel={t('common:a11y.more_information')} hint={t('form.chat_id_hint')} error={errors.chat}>
          <ChatField
            id="monitor-chat"
            className={INPUT_CLASS}
            value={form.chat}
            placeholder={t('form.chat_id_placeholder')}
            t={t}
            onChange={(v) => update({ chat: v })}
            onBlur={() => {
              if (isSavedMessages(form.chat)) update({ chat: SAVED_LABEL, downloadReplies: false });
              else {
                const ref = monitorReference(form.chat);
                if (ref !== form.chat) update({ chat: ref });
              }
            }}
            onPickSaved={() => update({ chat: SAVED_LABEL, downloadReplies: false })}
          />
        </Field>
        <Field group label={t('form.filter_rules')}>
          <FileTypeTiles groups={MONITOR_GROUPS} selected={form.selected} t={t} onToggle={toggleGroup} />
        </Field>
        <Field htmlFor="monitor-size" label={t('form.max_size_label')}>
          <Input id="monitor-size" type="number" min={0} placeholder="0" value={form.sizeMb} onChange={(e) => update({ sizeMb: Math.max(0, Math.trunc(Number(e.target.value)) || 0) })} />
        </Field>
        <Switch checked={form.skipDuplicate} onChange={(v) => update({ skipDuplicate: v })} label={t('form.skip_duplicate_label')} hint={t('form.skip_duplicate_hint')} />
        <Switch checked={form.downloadReplies && !savedChat} disabled={savedChat} onChange={(v) => update({ downloadReplies: v })} label={t('form.download_replies_label')} hint={t('form.download_replies_hint')} />
        <Switch checked={form.enabled} onChange={(v) => update({ enabled: v })} label={t('form.enable_now_label')} hint={t('form.enable_now_hint')} testId="monitor-enabled" />
        <div className="flex justify-end gap-2 pt-2">
          <Button variant="plain" onClick={onClose}>{t('actions.cancel')}</Button>
          <Button type="submit" disabled={saving} data-testid="monitor-save">
            {saving && <Spinner />}
            {form.id ? t('actions.save_changes') : t('actions.confirm_add')}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

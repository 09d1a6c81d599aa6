import React from 'react';
import Field from '../ui/Field.jsx';
import Input, { INPUT_CLASS, Textarea } from '../ui/Input.jsx';
import Switch from '../ui/Switch.jsx';
import ChatField from './ChatField.jsx';
import FileTypeTiles from './FileTypeTiles.jsx';
import { SAVED_LABEL, displayChatReference, isSavedMessages } from './chatReference.js';
import { BATCH_GROUPS } from './batchLogic.js';

const MODES = ['quantity', 'date', 'keyword'];

// The choice of quantity, date range or keywords.
function ModeTabs({ mode, onPick, t }) {
  return (
    <div className="flex gap-2 rounded-xl bg-gray-100 p-1 dark:bg-dark-900" role="tablist">
      {MODES.map((m) => (
        <button
          key={m}
          type="button"
          role="tab"
          aria-selected={mode === m}
          data-mode={m}
          onClick={() => onPick(m)}
          className={`flex-1 rounded-lg px-3 py-1.5 text-sm ${mode === m ? 'bg-white font-medium shadow dark:bg-dark-700' : 'text-gray-600 dark:text-dark-300'}`}
        >
          {t(`tabs.${m}`)}
        </button>
      ))}
    </div>
  );
}

// The fields of the chosen mode: a count, two dates, or the texts to include and exclude.
function ModeFields({ form, errors, update, t }) {
  if (form.mode === 'quantity') {
    return (
      <Field label={t('form.limit_label')} htmlFor="batch-limit" hint={t('form.limit_placeholder')}>
        <Input id="batch-limit" type="number" min={0} value={form.limit} onChange={(e) => update({ limit: Math.max(0, Math.trunc(Number(e.target.value)) || 0) })} />
      </Field>
    );
  }
  if (form.mode === 'date') {
    return (
      <div className="grid gap-4 md:grid-cols-2">
        <Field label={t('form.start_date')} error={errors.startDate}>
          <Input type="date" name="startDate" value={form.startDate} onChange={(e) => update({ startDate: e.target.value })} />
        </Field>
        <Field label={t('form.end_date')} error={errors.endDate}>
          <Input type="date" name="endDate" value={form.endDate} onChange={(e) => update({ endDate: e.target.value })} />
        </Field>
      </div>
    );
  }
  return (
    <div className="grid gap-4 md:grid-cols-2">
      {['include', 'exclude'].map((k) => (
        <Field key={k} label={t(`form.${k}_text`)} error={errors[`${k}Text`]}>
          <Textarea rows={4} name={`${k}Text`} value={form[`${k}Text`]} placeholder={t(`form.${k}_text_placeholder`)} onChange={(e) => update({ [`${k}Text`]: e.target.value })} />
        </Field>
      ))}
    </div>
  );
}

// The batch form: mode, chat, file types, the mode's fields and the two options. `update(patch)`
// changes the form; `errors` holds the refused fields' texts.
export default function BatchForm({ form, errors, update, t }) {
  const saved = isSavedMessages(form.chatInput);
  const toggleGroup = (exts) =>
    update({ selected: form.selected.includes(exts) ? form.selected.filter((x) => x !== exts) : [...form.selected, exts] });
  return (
    <>
      <ModeTabs mode={form.mode} onPick={(m) => update({ mode: m })} t={t} />

      <Field label={t('form.link_or_id')} htmlFor="batch-chat" hint={t('form.link_hint')} error={errors.chatInput}>
        <ChatField
          id="batch-chat"
          className={INPUT_CLASS}
          value={form.chatInput}
          placeholder={t('form.link_placeholder')}
          t={t}
          onChange={(v) => update({ chatInput: v })}
          onBlur={() => {
            const shown = displayChatReference(form.chatInput);
            if (shown !== form.chatInput) update({ chatInput: shown });
            if (isSavedMessages(shown)) update({ downloadReplies: false });
          }}
          onPickSaved={() => update({ chatInput: SAVED_LABEL, downloadReplies: false })}
        />
      </Field>

      <Field label={t('form.file_types')} group hint={t('form.file_types_hint')}>
        <FileTypeTiles groups={BATCH_GROUPS} selected={form.selected} onToggle={toggleGroup} t={t} />
      </Field>

      <ModeFields form={form} errors={errors} update={update} t={t} />

      <div className="grid gap-4 md:grid-cols-2">
        <Switch checked={form.skipDuplicate} onChange={(v) => update({ skipDuplicate: v })} label={t('form.filter_duplicates')} hint={t('form.filter_duplicates_hint')} />
        <Switch checked={form.downloadReplies && !saved} disabled={saved} onChange={(v) => update({ downloadReplies: v })} label={t('form.options.reply_messages')} hint={t('form.options.download_replies')} />
      </div>
    </>
  );
}

import React, { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { PlusIcon } from '@heroicons/react/24/outline';
import { call } from '../bridge.js';
import { useApp } from '../store/AppContext.jsx';
import { translateBackendMessage } from '../lib/translateBackendMessage.js';
import Modal from '../components/Modal.jsx';
import Button from '../components/ui/Button.jsx';
import Card from '../components/ui/Card.jsx';
import Spinner from '../components/ui/Spinner.jsx';
import { Hint, Subtle } from '../components/ui/Text.jsx';
import RuleForm from '../components/monitor/RuleForm.jsx';
import RuleList, { isBusy } from '../components/monitor/RuleList.jsx';
import { SAVED_LABEL, isSavedMessages } from '../components/batch/chatReference.js';
import { bytesToMb, groupsOf, mbToBytes, ruleChatId } from '../components/monitor/monitorLogic.js';
import { loadMonitorConfigs } from '../components/monitor/loadMonitorConfigs.js';
import { useCall } from '../hooks/useCall.js';
import { useEvent } from '../hooks/useEvent.js';
import { useFieldErrors } from '../hooks/useFieldErrors.js';
import ScreenHeading from '../components/ScreenHeading.jsx';
import { succeeded } from '../lib/answer.js';

const emptyForm = () => ({ id: undefined, accountId: 0, chat: '', enabled: true, selected: [], sizeMb: 0, skipDuplicate: false, downloadReplies: false });

export default function AutoMonitor() {
  const { t } = useTranslation(['auto_monitor', 'common']);
  const { monitorConfigs, currentAccount, dispatch, showToast } = useApp();
  const [formOpen, setFormOpen] = useState(false);
  const [form, setForm] = useState(emptyForm);
  const [saving, setSaving] = useState(false);
  const [cancelRule, setCancelRule] = useState(null);
  const [cancelling, setCancelling] = useState(false);
  const { errors, refuse, accept, reset: resetErrors } = useFieldErrors();
  const update = (patch) => {
    setForm((f) => ({ ...f, ...patch }));
    Object.keys(patch).forEach(accept);
  };

  const { loading, error: loadError, reload: load } = useCall(async () => {
    dispatch({ type: 'SET_MONITOR_CONFIGS', payload: await loadMonitorConfigs() });
  });

  useEvent('monitor:config:update', (p) => {
    if (!p || p.id === undefined || p.id === null) return;
    const patch = { id: p.id };
    if (p.chatNumericId !== undefined && p.chatNumericId !== null && p.chatNumericId !== '') patch.chatNumericId = p.chatNumericId;
    if (p.latestMessageId !== undefined && p.latestMessageId !== null && p.latestMessageId !== '') patch.latestMessageId = p.latestMessageId;
    if (p.lastCheckAt) patch.lastCheckAt = p.lastCheckAt;
    if (typeof p.status === 'string') patch.status = p.status;
    if (typeof p.enabled === 'boolean') patch.enabled = p.enabled;
    dispatch({ type: 'UPDATE_MONITOR_CONFIG', payload: patch });
  });

  const openAdd = () => {
    resetErrors();
    setForm(emptyForm());
    setFormOpen(true);
  };
  const openEdit = (rule) => {
    const saved = isSavedMessages(rule.chatId);
    resetErrors();
    setForm({
      id: rule.id,
      accountId: Number(rule.accountId) || 0,
      chat: saved ? SAVED_LABEL : String(rule.chatId ?? ''),
      enabled: !!rule.enabled,
      selected: groupsOf(rule.fileTypes).map((g) => g.exts),
      sizeMb: bytesToMb(rule.maxFileSize),
      skipDuplicate: !!rule.skipDuplicate,
      downloadReplies: saved ? false : !!rule.downloadReplies,
    });
    setFormOpen(true);
  };
  const closeForm = () => {
    setFormOpen(false);
    setForm(emptyForm());
  };

  const save = async () => {
    if (!form.chat.trim()) {
      showToast(t('messages.enter_chat_id'), 'error');
      refuse('chat', t('messages.enter_chat_id'));
      return;
    }
    // A rule being edited keeps its own account; a new one takes the current account.
    const accountId = form.id ? form.accountId : Number(currentAccount?.id) || 0;
    if (!accountId) {
      showToast(t('messages.no_account'), 'error');
      return;
    }
    setSaving(true);
    const saved = isSavedMessages(form.chat);
    try {
      const res = await call('SaveMonitorConfig', {
        id: Number(form.id) || 0,
        accountId,
        chatId: ruleChatId(form.chat),
        chatName: '',
        chatType: '',
        enabled: !!form.enabled,
        fileTypes: form.selected.join(','),
        maxFileSize: mbToBytes(form.sizeMb),
        skipDuplicate: !!form.skipDuplicate,
        downloadReplies: saved ? false : !!form.downloadReplies,
      });
      if (succeeded(res)) {
        await load();
        closeForm();
        showToast(t('messages.save_success'), 'success');
      } else {
        showToast(`${t('messages.save_failed')}: ${translateBackendMessage(res?.message, t)}`, 'error');
      }
    } catch (e) {
      console.error('SaveMonitorConfig failed', e);
      showToast(t('messages.save_failed'), 'error');
    } finally {
      setSaving(false);
    }
  };

  const toggle = async (rule) => {
    const next = !rule.enabled;
    if (!next && isBusy(rule)) {
      setCancelRule(rule);
      return;
    }
    try {
      const res = await call('ToggleMonitor', { id: Math.trunc(Number(rule.id)) || 0, enabled: next });
      if (succeeded(res)) {
        dispatch({ type: 'UPDATE_MONITOR_CONFIG', payload: { id: rule.id, enabled: next } });
        showToast(t('messages.switch_success'), 'success');
      } else {
        showToast(`${t('messages.switch_failed')}: ${translateBackendMessage(res?.message, t)}`, 'error');
      }
    } catch (e) {
      console.error('ToggleMonitor failed', e);
      showToast(t('messages.switch_failed'), 'error');
    }
  };

  const confirmCancel = async () => {
    if (!cancelRule) return;
    setCancelling(true);
    try {
      const res = await call('CancelMonitorDownload', { id: Math.trunc(Number(cancelRule.id)) || 0 });
      if (succeeded(res)) {
        dispatch({ type: 'UPDATE_MONITOR_CONFIG', payload: { id: cancelRule.id, enabled: false, status: 'idle' } });
        showToast(t('messages.cancel_success'), 'success');
        setCancelRule(null);
      } else {
        showToast(`${t('messages.cancel_failed')}: ${translateBackendMessage(res?.message, t)}`, 'error');
      }
    } catch (e) {
      console.error('CancelMonitorDownload failed', e);
      showToast(t('messages.cancel_failed'), 'error');
    } finally {
      setCancelling(false);
    }
  };

  const remove = async (rule) => {
    try {
      const res = await call('DeleteMonitorConfig', { id: Number(rule.id) || 0 });
      if (succeeded(res)) {
        dispatch({ type: 'DELETE_MONITOR_CONFIG', payload: rule.id });
        showToast(t('messages.delete_success'), 'success');
      } else {
        showToast(`${t('messages.delete_failed')}: ${translateBackendMessage(res?.message, t)}`, 'error');
      }
    } catch (e) {
      console.error('DeleteMonitorConfig failed', e);
      showToast(t('messages.delete_failed'), 'error');
    }
  };

  const rules = monitorConfigs;
  const activeCount = rules.filter((r) => r.enabled).length;
  const accountCount = new Set(rules.map((r) => String(r.accountId))).size;
  return (
    <section data-screen="auto_monitor" className="space-y-6">
      <div className="flex items-start justify-between gap-4">
        <ScreenHeading title={t('title')} subtitle={t('subtitle')} />
        <div className="flex gap-2">
          <Button variant="plain" onClick={load} aria-label={t('actions.refresh')}>
            <Spinner spinning={loading} />
            {t('actions.refresh')}
          </Button>
          <Button onClick={openAdd} data-testid="add-monitor">
            <PlusIcon className="h-4 w-4" />
            {t('actions.add_monitor')}
          </Button>
        </div>
      </div>

      <div className="grid gap-4 md:grid-cols-3">
        {[
          [t('stats.active_monitors'), `${activeCount} / ${rules.length}`],
          [t('stats.monitored_accounts'), `${accountCount} ${t('stats.account_unit', { count: accountCount })}`],
          [t('stats.check_interval'), '60s'],
        ].map(([label, value]) => (
          <Card key={label} className="p-4">
            <Hint>{label}</Hint>
            <p className="mt-1 text-xl font-semibold">{value}</p>
          </Card>
        ))}
      </div>

      <Card>
        <div className="flex items-center justify-between border-b border-gray-200 px-6 py-4 dark:border-dark-700">
          <h2 className="text-lg font-semibold">{t('stats.monitor_list')}</h2>
          <Subtle as="span">{t('stats.task_count', { count: rules.length })}</Subtle>
        </div>
        <RuleList rules={rules} loading={loading} loadError={!!loadError} onRetry={load} onAdd={openAdd} onToggle={toggle} onEdit={openEdit} onDelete={remove} />
      </Card>

      <RuleForm open={formOpen} form={form} errors={errors} update={update} saving={saving} onSave={save} onClose={closeForm} />

      <Modal isOpen={!!cancelRule} onClose={() => !cancelling && setCancelRule(null)} title={t('messages.cancel_title')} closeOnOverlayClick={!cancelling} showCloseButton={!cancelling} maxWidth="sm">
        <p className="mb-4 text-sm">{t('messages.cancel_confirm')}</p>
        <div className="flex justify-end gap-2">
          <Button variant="plain" disabled={cancelling} onClick={() => setCancelRule(null)}>{t('actions.cancel')}</Button>
          <Button variant="danger" disabled={cancelling} onClick={confirmCancel} data-testid="monitor-cancel-confirm">
            {cancelling && <Spinner />}
            {t('messages.cancel_action')}
          </Button>
        </div>
      </Modal>
    </section>
  );
}

import React, { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  ArrowPathIcon,
  BookmarkIcon,
  ChatBubbleLeftRightIcon,
  MegaphoneIcon,
  PencilSquareIcon,
  PlusIcon,
  PowerIcon,
  TrashIcon,
  UserIcon,
} from '@heroicons/react/24/outline';
import { call, on } from '../bridge.js';
import { useApp } from '../store/AppContext.jsx';
import { translateBackendMessage } from '../lib/translateBackendMessage.js';
import Modal from '../components/Modal.jsx';
import InfoTooltip from '../components/InfoTooltip.jsx';
import Switch from '../components/manual/Switch.jsx';
import FileTypeTiles from '../components/batch/FileTypeTiles.jsx';
import ChatField from '../components/batch/ChatField.jsx';
import { SAVED_LABEL, isSavedMessages } from '../components/batch/chatReference.js';
import {
  MONITOR_GROUPS,
  bytesToMb,
  groupsOf,
  mbToBytes,
  monitorReference,
  ruleChatId,
  shownFileTypes,
  shownRuleName,
} from '../components/monitor/monitorLogic.js';
import ScreenHeading from '../components/ScreenHeading.jsx';

const input =
  'w-full rounded-lg border border-gray-300 bg-white px-3 py-2 text-sm outline-none focus:border-primary-500 focus:ring-2 focus:ring-primary-200 disabled:opacity-60 dark:border-dark-600 dark:bg-dark-900 dark:text-dark-50';
const button =
  'inline-flex items-center gap-2 rounded-lg border border-gray-300 px-3 py-1.5 text-sm hover:bg-gray-50 disabled:opacity-60 dark:border-dark-600 dark:hover:bg-dark-700';
const primary =
  'inline-flex items-center justify-center gap-2 rounded-lg bg-primary-600 px-4 py-2 text-sm font-medium text-white hover:bg-primary-700 disabled:opacity-60';

const emptyForm = () => ({ id: undefined, accountId: 0, chat: '', enabled: true, selected: [], sizeMb: 0, skipDuplicate: false, downloadReplies: false });

const CHAT_ICONS = { channel: MegaphoneIcon, group: ChatBubbleLeftRightIcon, user: UserIcon };

export default function AutoMonitor() {
  const { t } = useTranslation(['auto_monitor', 'common']);
  const { monitorConfigs, currentAccount, dispatch, showToast } = useApp();
  const [loading, setLoading] = useState(false);
  const [loadError, setLoadError] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [form, setForm] = useState(emptyForm);
  const [saving, setSaving] = useState(false);
  const [cancelRule, setCancelRule] = useState(null);
  const [cancelling, setCancelling] = useState(false);
  const update = (patch) => setForm((f) => ({ ...f, ...patch }));

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const res = await call('GetMonitorConfigs');
      if (res && res.success !== false && Array.isArray(res.configs)) {
        dispatch({ type: 'SET_MONITOR_CONFIGS', payload: res.configs });
        setLoadError(false);
      } else {
        console.error('GetMonitorConfigs failed', res?.message);
        setLoadError(true);
      }
    } catch (e) {
      console.error('GetMonitorConfigs failed', e);
      setLoadError(true);
    } finally {
      setLoading(false);
    }
  }, [dispatch]);

  useEffect(() => {
    load();
    return on('monitor:config:update', (p) => {
      if (!p || p.id === undefined || p.id === null) return;
      const patch = { id: p.id };
      if (p.chatNumericId !== undefined && p.chatNumericId !== null && p.chatNumericId !== '') patch.chatNumericId = p.chatNumericId;
      if (p.latestMessageId !== undefined && p.latestMessageId !== null && p.latestMessageId !== '') patch.latestMessageId = p.latestMessageId;
      if (p.lastCheckAt) patch.lastCheckAt = p.lastCheckAt;
      if (typeof p.status === 'string') patch.status = p.status;
      if (typeof p.enabled === 'boolean') patch.enabled = p.enabled;
      dispatch({ type: 'UPDATE_MONITOR_CONFIG', payload: patch });
    });
  }, [load, dispatch]);

  const openAdd = () => {
    setForm(emptyForm());
    setFormOpen(true);
  };
  const openEdit = (rule) => {
    const saved = isSavedMessages(rule.chatId);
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
      if (res && res.success !== false) {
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
    if (!next && (rule.status === 'downloading' || rule.status === 'checking_comments')) {
      setCancelRule(rule);
      return;
    }
    try {
      const res = await call('ToggleMonitor', { id: Math.trunc(Number(rule.id)) || 0, enabled: next });
      if (res && res.success !== false) {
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
      if (res && res.success !== false) {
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
      if (res && res.success !== false) {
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
  const savedChat = isSavedMessages(form.chat);

  let body;
  if (loading) {
    body = (
      <div className="flex items-center justify-center gap-2 p-10 text-sm text-gray-500">
        <ArrowPathIcon className="h-5 w-5 animate-spin" />
        {t('empty.loading')}
      </div>
    );
  } else if (loadError) {
    body = (
      <div className="space-y-2 p-10 text-center">
        <p className="font-medium">{t('load_error.title')}</p>
        <p className="text-sm text-gray-500 dark:text-dark-300">{t('load_error.desc')}</p>
        <button type="button" className={button} onClick={load}>{t('load_error.retry')}</button>
      </div>
    );
  } else if (rules.length === 0) {
    body = (
      <div className="space-y-2 p-10 text-center">
        <p className="font-medium">{t('empty.title')}</p>
        <p className="text-sm text-gray-500 dark:text-dark-300">{t('empty.subtitle')}</p>
        <button type="button" className={primary} onClick={openAdd}>
          <PlusIcon className="h-4 w-4" />
          {t('actions.add_monitor')}
        </button>
      </div>
    );
  } else {
    body = (
      <ul className="divide-y divide-gray-100 dark:divide-dark-700">
        {rules.map((rule) => {
          const busy = rule.status === 'downloading' || rule.status === 'checking_comments';
          const Icon = isSavedMessages(rule.chatId) ? BookmarkIcon : CHAT_ICONS[rule.chatType] || ChatBubbleLeftRightIcon;
          const pill = busy
            ? ['bg-blue-100 text-blue-700 dark:bg-blue-900/40 dark:text-blue-300', t(`status.${rule.status}`)]
            : rule.enabled
              ? ['bg-green-100 text-green-700 dark:bg-green-900/40 dark:text-green-300', t('status.monitoring')]
              : ['bg-gray-100 text-gray-600 dark:bg-dark-700 dark:text-dark-200', t('status.disabled')];
          return (
            <li key={rule.id} className="group flex items-center gap-4 px-6 py-4" data-rule-id={rule.id} data-status={rule.status || ''} data-enabled={rule.enabled ? 'true' : 'false'}>
              <Icon className="h-6 w-6 shrink-0 text-gray-400" />
              <div className="min-w-0 flex-1">
                <p className="truncate font-medium" data-testid="rule-name">{shownRuleName(rule, t)}</p>
                <p className="flex flex-wrap gap-2 text-xs text-gray-500 dark:text-dark-300">
                  {rule.chatNumericId && <span>{rule.chatNumericId}</span>}
                  <span data-testid="rule-types">{shownFileTypes(rule.fileTypes, t)}</span>
                  {Number(rule.maxFileSize) > 0 && (
                    <span className="rounded bg-gray-100 px-1.5 dark:bg-dark-700" data-testid="rule-size">
                      {t('card.min_size', { size: bytesToMb(rule.maxFileSize) })}
                    </span>
                  )}
                  {rule.account?.namespace && <span>{rule.account.namespace}</span>}
                </p>
              </div>
              <span className={`inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs font-medium ${pill[0]}`} data-testid="rule-status">
                {busy && <span className="h-1.5 w-1.5 animate-pulse rounded-full bg-blue-500" />}
                {pill[1]}
              </span>
              <div className="flex gap-1 opacity-0 transition-opacity focus-within:opacity-100 group-hover:opacity-100">
                <button type="button" className={button} onClick={() => toggle(rule)} data-testid="rule-toggle">
                  <PowerIcon className="h-4 w-4" />
                  {rule.enabled ? t('actions.disable') : t('actions.enable')}
                </button>
                <button type="button" className={button} onClick={() => openEdit(rule)} data-testid="rule-edit">
                  <PencilSquareIcon className="h-4 w-4" />
                  {t('actions.edit')}
                </button>
                <button type="button" className={`${button} text-red-600`} onClick={() => remove(rule)} data-testid="rule-delete">
                  <TrashIcon className="h-4 w-4" />
                  {t('actions.delete')}
                </button>
              </div>
            </li>
          );
        })}
      </ul>
    );
  }

  return (
    <section data-screen="auto_monitor" className="space-y-6">
      <div className="flex items-start justify-between gap-4">
        <ScreenHeading title={t('title')} subtitle={t('subtitle')} />
        <div className="flex gap-2">
          <button type="button" className={button} onClick={load} aria-label={t('actions.refresh')}>
            <ArrowPathIcon className={`h-4 w-4 ${loading ? 'animate-spin' : ''}`} />
            {t('actions.refresh')}
          </button>
          <button type="button" className={primary} onClick={openAdd} data-testid="add-monitor">
            <PlusIcon className="h-4 w-4" />
            {t('actions.add_monitor')}
          </button>
        </div>
      </div>

      <div className="grid gap-4 md:grid-cols-3">
        {[
          [t('stats.active_monitors'), `${activeCount} / ${rules.length}`],
          [t('stats.monitored_accounts'), `${accountCount} ${t('stats.account_unit', { count: accountCount })}`],
          [t('stats.check_interval'), '60s'],
        ].map(([label, value]) => (
          <div key={label} className="rounded-2xl border border-gray-200 bg-white p-4 shadow-sm dark:border-dark-700 dark:bg-dark-800">
            <p className="text-xs text-gray-500 dark:text-dark-300">{label}</p>
            <p className="mt-1 text-xl font-semibold">{value}</p>
          </div>
        ))}
      </div>

      <div className="rounded-2xl border border-gray-200 bg-white shadow-sm dark:border-dark-700 dark:bg-dark-800">
        <div className="flex items-center justify-between border-b border-gray-200 px-6 py-4 dark:border-dark-700">
          <h2 className="text-lg font-semibold">{t('stats.monitor_list')}</h2>
          <span className="text-sm text-gray-500 dark:text-dark-300">{t('stats.task_count', { count: rules.length })}</span>
        </div>
        {body}
      </div>

      <Modal isOpen={formOpen} onClose={closeForm} title={form.id ? t('form.edit_title') : t('form.add_title')} maxWidth="lg">
        <div className="space-y-4" data-testid="monitor-form">
          <div className="space-y-1">
            <label htmlFor="monitor-chat" className="flex items-center gap-1 text-sm font-medium">
              {t('form.chat_id_label')}
              <span className="text-red-500">*</span>
              <InfoTooltip text={t('form.chat_id_tip')} label={t('common:a11y.more_information')} />
            </label>
            <ChatField
              id="monitor-chat"
              className={input}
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
            <p className="text-xs text-gray-500 dark:text-dark-300">{t('form.chat_id_hint')}</p>
          </div>
          <div className="space-y-1">
            <span className="text-sm font-medium">{t('form.filter_rules')}</span>
            <FileTypeTiles
              groups={MONITOR_GROUPS}
              selected={form.selected}
              t={t}
              onToggle={(exts) => update({ selected: form.selected.includes(exts) ? form.selected.filter((x) => x !== exts) : [...form.selected, exts] })}
            />
          </div>
          <div className="space-y-1">
            <label htmlFor="monitor-size" className="text-sm font-medium">{t('form.max_size_label')}</label>
            <input id="monitor-size" type="number" min={0} placeholder="0" className={input} value={form.sizeMb} onChange={(e) => update({ sizeMb: Math.max(0, Math.trunc(Number(e.target.value)) || 0) })} />
          </div>
          <Switch checked={form.skipDuplicate} onChange={(v) => update({ skipDuplicate: v })} label={t('form.skip_duplicate_label')} hint={t('form.skip_duplicate_hint')} />
          <Switch checked={form.downloadReplies && !savedChat} disabled={savedChat} onChange={(v) => update({ downloadReplies: v })} label={t('form.download_replies_label')} hint={t('form.download_replies_hint')} />
          <Switch checked={form.enabled} onChange={(v) => update({ enabled: v })} label={t('form.enable_now_label')} hint={t('form.enable_now_hint')} testId="monitor-enabled" />
          <div className="flex justify-end gap-2 pt-2">
            <button type="button" className={button} onClick={closeForm}>{t('actions.cancel')}</button>
            <button type="button" className={primary} disabled={saving} onClick={save} data-testid="monitor-save">
              {saving && <ArrowPathIcon className="h-4 w-4 animate-spin" />}
              {form.id ? t('actions.save_changes') : t('actions.confirm_add')}
            </button>
          </div>
        </div>
      </Modal>

      <Modal isOpen={!!cancelRule} onClose={() => !cancelling && setCancelRule(null)} title={t('messages.cancel_title')} closeOnOverlayClick={!cancelling} showCloseButton={!cancelling} maxWidth="sm">
        <p className="mb-4 text-sm">{t('messages.cancel_confirm')}</p>
        <div className="flex justify-end gap-2">
          <button type="button" className={button} disabled={cancelling} onClick={() => setCancelRule(null)}>{t('actions.cancel')}</button>
          <button type="button" className="inline-flex items-center gap-2 rounded-lg bg-red-600 px-4 py-2 text-sm font-medium text-white hover:bg-red-700 disabled:opacity-60" disabled={cancelling} onClick={confirmCancel} data-testid="monitor-cancel-confirm">
            {cancelling && <ArrowPathIcon className="h-4 w-4 animate-spin" />}
            {t('messages.cancel_action')}
          </button>
        </div>
      </Modal>
    </section>
  );
}

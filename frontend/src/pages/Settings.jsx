import React, { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ArrowDownTrayIcon, Cog6ToothIcon, GlobeAltIcon, PaintBrushIcon } from '@heroicons/react/24/outline';
import { call } from '../bridge.js';
import Modal from '../components/Modal.jsx';
import LoadErrorBox from '../components/LoadErrorBox.jsx';
import Button, { buttonClass } from '../components/ui/Button.jsx';
import Card from '../components/ui/Card.jsx';
import ProxyEditor from '../components/settings/ProxyEditor.jsx';
import SettingsNotice from '../components/settings/SettingsNotice.jsx';
import DownloadsTab from '../components/settings/DownloadsTab.jsx';
import NetworkTab from '../components/settings/NetworkTab.jsx';
import AppearanceTab from '../components/settings/AppearanceTab.jsx';
import GeneralTab from '../components/settings/GeneralTab.jsx';
import { toastDuration } from '../lib/toast.js';
import { formFromConfig, proxyErrorKey, saveCalls, settleSave, testAddress } from '../components/settings/settingsLogic.js';
import { succeeded } from '../lib/answer.js';
import { useCall } from '../hooks/useCall.js';
import { useLatest } from '../hooks/useLatest.js';
import { useNotice } from '../hooks/useNotice.js';

const SAVE_DELAY_MS = 300;
const TABS = [
  ['downloads', ArrowDownTrayIcon],
  ['network', GlobeAltIcon],
  ['appearance', PaintBrushIcon],
  ['general', Cog6ToothIcon],
];
const DEFAULT_FORM = formFromConfig({});

export default function Settings() {
  const { t } = useTranslation(['settings', 'common']);
  const [tab, setTab] = useState('downloads');
  const [form, setForm] = useState(DEFAULT_FORM);
  const [pathDraft, setPathDraft] = useState(DEFAULT_FORM.downloadPath);
  const [changes, setChanges] = useState(0);
  const [editing, setEditing] = useState(null);
  const [deleting, setDeleting] = useState(null);
  const [tests, setTests] = useState({});
  // Why the backend refused the download folder the field holds ("" when it took it).
  const [folderError, setFolderError] = useState('');
  const formRef = useLatest(form);
  // The form as the backend holds it: a field a save could not write goes back to it.
  const stored = useRef(DEFAULT_FORM);
  const { notice, show, clear: clearNotice } = useNotice();
  const showNotice = useCallback((text, type, duration) => show(text, type, toastDuration(type, duration)), [show]);

  const { data: version } = useCall(async () => {
    const v = await call('GetAppVersion').catch((e) => console.error('GetAppVersion failed', e));
    return typeof v === 'string' ? v : '';
  });
  // The stored settings; the load counts as failed when the answer is no settings.
  const { loading, error: loadError } = useCall(async () => {
    let res;
    try {
      res = await call('GetConfig');
    } catch (e) {
      console.error('GetConfig failed', e);
      throw e;
    }
    if (!succeeded(res) || !res.config || typeof res.config !== 'object') {
      console.error('GetConfig failed', res?.message);
      throw new Error(res?.message || 'GetConfig failed');
    }
    const f = formFromConfig(res.config);
    setForm(f);
    setPathDraft(f.downloadPath);
    stored.current = f;
  });
  const loaded = !loading;

  // Every change after the load (not the load itself) schedules a save; none while the load failed.
  const change = (patch) => {
    setForm((f) => ({ ...f, ...(typeof patch === 'function' ? patch(f) : patch) }));
    setChanges((n) => n + 1);
    if (loaded && loadError) showNotice(t('load_error.save_blocked'), 'error');
  };

  useEffect(() => {
    if (!loaded || loadError || changes === 0) return undefined;
    const timer = setTimeout(async () => {
      const f = formRef.current;
      const settled = await Promise.allSettled(saveCalls(f).map((c) => call(c.name, c.args)));
      const { stored: now, revert, notice: shown, folderError: why } = settleSave(f, stored.current, settled, t);
      stored.current = now;
      if (formRef.current.downloadPath === f.downloadPath) setFolderError(why);
      // A field the backend did not take shows what it still holds, unless it was changed meanwhile.
      const back = Object.fromEntries(Object.entries(revert).filter(([k]) => formRef.current[k] === f[k]));
      if (Object.keys(back).length) setForm((cur) => ({ ...cur, ...back }));
      if ('downloadPath' in back) setPathDraft(back.downloadPath);
      showNotice(shown.text, shown.type, shown.ms);
    }, SAVE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [changes, loaded, loadError, showNotice, t, formRef]);

  const commitPath = (value = pathDraft) => {
    if (value !== formRef.current.downloadPath) change({ downloadPath: value });
  };

  const pickFolder = async () => {
    try {
      const res = await call('OpenDirectoryDialog', { title: t('downloads.picker_title'), defaultDirectory: formRef.current.downloadPath });
      if (succeeded(res) && typeof res.path === 'string' && res.path) {
        setPathDraft(res.path);
        change({ downloadPath: res.path });
      }
    } catch (e) {
      console.error('OpenDirectoryDialog failed', e);
    }
  };

  const runTest = async (profile) => {
    setTests((m) => ({ ...m, [profile.id]: { running: true } }));
    let result;
    try {
      const res = await call('TestProxy', testAddress(profile));
      result = succeeded(res)
        ? { ok: true, latency: Number(res.latency) || 0 }
        : { ok: false, error: proxyErrorKey(typeof res?.message === 'string' ? res.message : '') };
    } catch (e) {
      result = { ok: false, error: proxyErrorKey(e?.message ? String(e.message) : '') };
    }
    setTests((m) => ({ ...m, [profile.id]: result }));
  };

  const saveProfile = (p) => {
    change((f) => {
      const exists = p.id && f.profiles.some((x) => x.id === p.id);
      const profiles = exists ? f.profiles.map((x) => (x.id === p.id ? p : x)) : [...f.profiles, { ...p, id: String(Date.now()) }];
      return { profiles };
    });
    setEditing(null);
  };

  const restoreDefaults = () => {
    change({ poolVideo: 3, poolFile: 6, poolMixed: 4 });
    showNotice(t('downloads.restore_success'), 'success', 1800);
  };

  return (
    <section data-screen="settings" className="relative">
      <SettingsNotice notice={notice} onClose={clearNotice} />
      {/* Below the md width the tabs stand in a row above the content, which keeps the width. */}
      <Card className="flex min-h-[28rem] flex-col md:flex-row">
        <nav
          className="flex shrink-0 flex-wrap gap-1 border-b border-gray-200 p-3 md:block md:w-48 md:space-y-1 md:border-b-0 md:border-r md:p-4 dark:border-dark-700"
          aria-label={t('title')}
        >
          <h1 className="mb-2 w-full px-2 text-xl font-semibold md:mb-4">{t('title')}</h1>
          {TABS.map(([key, Icon]) => (
            <button
              key={key}
              type="button"
              onClick={() => setTab(key)}
              aria-current={tab === key ? 'page' : undefined}
              data-tab={key}
              className={`flex items-center gap-2 rounded-lg px-2 py-2 text-sm md:w-full ${
                tab === key ? 'bg-primary-50 font-medium text-primary-700 dark:bg-primary-900/30 dark:text-primary-300' : 'hover:bg-gray-100 dark:hover:bg-dark-700'
              }`}
            >
              <Icon className="h-4 w-4" />
              {t(`tabs.${key}`)}
            </button>
          ))}
        </nav>
        <div className="min-w-0 max-w-3xl flex-1 space-y-6 p-4 md:p-6">
          {loadError && (
            <LoadErrorBox
              testId="settings-load-error"
              title={t('load_error.title')}
              description={t('load_error.desc')}
              retryLabel={t('load_error.retry')}
              onRetry={() => window.location.reload()}
              buttonClassName={buttonClass({ variant: 'warning', size: 'tool' })}
            />
          )}
          {tab === 'downloads' && (
            <DownloadsTab
              form={form}
              change={change}
              pathDraft={pathDraft}
              setPathDraft={setPathDraft}
              commitPath={commitPath}
              pickFolder={pickFolder}
              onRestore={restoreDefaults}
              folderError={folderError}
            />
          )}
          {tab === 'network' && <NetworkTab form={form} change={change} tests={tests} onTest={runTest} onEdit={setEditing} onDelete={setDeleting} />}
          {tab === 'appearance' && <AppearanceTab />}
          {tab === 'general' && <GeneralTab form={form} change={change} version={version} showNotice={showNotice} />}
        </div>
      </Card>

      <ProxyEditor profile={editing} onCancel={() => setEditing(null)} onSave={saveProfile} />
      <Modal isOpen={!!deleting} onClose={() => setDeleting(null)} title={t('network.delete_proxy')} maxWidth="sm">
        <p className="text-sm">{t('network.confirm_delete')}</p>
        <div className="mt-4 flex justify-end gap-2">
          <Button variant="secondary" size="tool" onClick={() => setDeleting(null)}>
            {t('common:cancel')}
          </Button>
          <Button
            variant="danger"
            size="tool"
            onClick={() => {
              const id = deleting?.id;
              setDeleting(null);
              change((f) => ({ profiles: f.profiles.filter((x) => x.id !== id) }));
            }}
            data-testid="confirm-delete-proxy"
          >
            {t('network.delete_action')}
          </Button>
        </div>
      </Modal>
    </section>
  );
}

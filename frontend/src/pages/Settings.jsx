import React, { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  ArrowDownTrayIcon,
  CheckCircleIcon,
  CheckIcon,
  Cog6ToothIcon,
  ExclamationCircleIcon,
  GlobeAltIcon,
  PaintBrushIcon,
  PencilSquareIcon,
  PlusIcon,
  SignalIcon,
  TrashIcon,
  XMarkIcon,
} from '@heroicons/react/24/outline';
import { call } from '../bridge.js';
import { useApp } from '../store/AppContext.jsx';
import Modal from '../components/Modal.jsx';
import LoadErrorBox from '../components/LoadErrorBox.jsx';
import Switch from '../components/manual/Switch.jsx';
import ProxyEditor, { NEW_PROFILE } from '../components/settings/ProxyEditor.jsx';
import { shortLanguage } from '../i18n.js';
import { toastDuration } from '../lib/toast.js';
import {
  NO_PROXY,
  POOLS,
  clampPool,
  configPairs,
  formFromConfig,
  proxyErrorKey,
  sameProxy,
  testAddress,
} from '../components/settings/settingsLogic.js';

const SAVE_DELAY_MS = 300;
const TABS = [
  ['downloads', ArrowDownTrayIcon],
  ['network', GlobeAltIcon],
  ['appearance', PaintBrushIcon],
  ['general', Cog6ToothIcon],
];
const card = 'rounded-xl border border-gray-200 p-4 dark:border-dark-700';
const input =
  'w-full rounded-lg border border-gray-300 bg-white px-3 py-2 text-sm outline-none focus:border-primary-500 dark:border-dark-600 dark:bg-dark-900';
const btn = 'inline-flex items-center gap-1.5 rounded-lg px-3 py-2 text-sm font-medium disabled:cursor-not-allowed disabled:opacity-50';
const grey = 'bg-gray-100 hover:bg-gray-200 dark:bg-dark-700 dark:hover:bg-dark-600';
const primary = 'bg-primary-600 text-white hover:bg-primary-700';

const DEFAULT_FORM = formFromConfig({});

function Section({ title, children }) {
  return (
    <div className="space-y-3">
      <h3 className="text-sm font-semibold text-gray-700 dark:text-dark-100">{title}</h3>
      {children}
    </div>
  );
}

export default function Settings() {
  const { t, i18n } = useTranslation(['settings', 'common']);
  const { theme, dispatch } = useApp();
  const [tab, setTab] = useState('downloads');
  const [form, setForm] = useState(DEFAULT_FORM);
  const [pathDraft, setPathDraft] = useState(DEFAULT_FORM.downloadPath);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState(false);
  const [version, setVersion] = useState('');
  const [notice, setNotice] = useState(null);
  const [changes, setChanges] = useState(0);
  const [editing, setEditing] = useState(null);
  const [deleting, setDeleting] = useState(null);
  const [tests, setTests] = useState({});
  const formRef = useRef(form);
  formRef.current = form;
  // The download folder as last stored: a failed save puts it back into the field.
  const storedPath = useRef(DEFAULT_FORM.downloadPath);
  const alive = useRef(true);
  const noticeTimer = useRef(null);

  const showNotice = useCallback((text, type, duration) => {
    clearTimeout(noticeTimer.current);
    setNotice({ text, type, id: Date.now() });
    const ms = toastDuration(type, duration);
    if (ms > 0) noticeTimer.current = setTimeout(() => alive.current && setNotice(null), ms);
  }, []);

  // Opening: the version and the stored settings.
  useEffect(() => {
    alive.current = true;
    call('GetAppVersion')
      .then((v) => alive.current && setVersion(typeof v === 'string' ? v : ''))
      .catch((e) => console.error('GetAppVersion failed', e));
    call('GetConfig')
      .then((res) => {
        if (!alive.current) return;
        if (!res?.success || !res.config || typeof res.config !== 'object') {
          console.error('GetConfig failed', res?.message);
          setLoadError(true);
        } else {
          const f = formFromConfig(res.config);
          setForm(f);
          setPathDraft(f.downloadPath);
          storedPath.current = f.downloadPath;
        }
        setLoaded(true);
      })
      .catch((e) => {
        console.error('GetConfig failed', e);
        if (alive.current) {
          setLoadError(true);
          setLoaded(true);
        }
      });
    return () => {
      alive.current = false;
      clearTimeout(noticeTimer.current);
    };
  }, []);

  // Every change after the load (not the load itself) schedules a save.
  const change = useCallback((patch) => {
    setForm((f) => ({ ...f, ...(typeof patch === 'function' ? patch(f) : patch) }));
    setChanges((n) => n + 1);
  }, []);

  useEffect(() => {
    if (!loaded || changes === 0) return undefined;
    if (loadError) {
      showNotice(t('load_error.save_blocked'), 'error');
      return undefined;
    }
    const timer = setTimeout(async () => {
      const f = formRef.current;
      const settled = await Promise.allSettled([
        call('SetDownloadPath', { path: f.downloadPath }),
        ...configPairs(f).map(([key, value]) => call('SetConfig', { key, value })),
      ]);
      if (!alive.current) return;
      const [pathAnswer] = settled;
      if (pathAnswer.status === 'fulfilled' && pathAnswer.value?.success === true) storedPath.current = f.downloadPath;
      else if (formRef.current.downloadPath === f.downloadPath) {
        // The folder was not taken: the field shows the one still stored, not a value that is not.
        setForm((cur) => ({ ...cur, downloadPath: storedPath.current }));
        setPathDraft(storedPath.current);
      }
      const rejected = settled.find((s) => s.status === 'rejected');
      if (rejected) showNotice(rejected.reason?.message ? String(rejected.reason.message) : t('save_failed'), 'error');
      else if (settled.every((s) => s.value?.success === true)) showNotice(t('save_success'), 'success', 1800);
      else showNotice(t('save_failed'), 'error');
    }, SAVE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [changes, loaded, loadError, showNotice, t]);

  // The download folder is taken when the field is left, on Enter, or from the picker.
  const commitPath = (value = pathDraft) => {
    if (value !== formRef.current.downloadPath) change({ downloadPath: value });
  };

  const pickFolder = async () => {
    try {
      const res = await call('OpenDirectoryDialog', { title: '选择下载路径', defaultDirectory: formRef.current.downloadPath });
      if (res?.success && typeof res.path === 'string' && res.path) {
        setPathDraft(res.path);
        change({ downloadPath: res.path });
      }
    } catch (e) {
      console.error('OpenDirectoryDialog failed', e);
    }
  };

  const pool = (name, field) => {
    const p = POOLS[name];
    return (
      <label className="block space-y-1 text-sm">
        <span className="font-medium">{t(`downloads.mode_${name}`)}</span>
        <input
          type="number"
          min={p.min}
          max={p.max}
          className={input}
          value={form[field]}
          onChange={(e) => change({ [field]: clampPool(e.target.value, p) })}
          data-testid={`pool-${name}`}
        />
        <span className="block text-xs text-gray-500 dark:text-dark-300">{t('downloads.default_suffix', { val: p.def, max: p.max })}</span>
      </label>
    );
  };

  const runTest = async (profile) => {
    setTests((m) => ({ ...m, [profile.id]: { running: true } }));
    let result;
    try {
      const res = await call('TestProxy', testAddress(profile));
      result = res?.success
        ? { ok: true, latency: Number(res.latency) || 0 }
        : { ok: false, error: proxyErrorKey(typeof res?.message === 'string' ? res.message : '') };
    } catch (e) {
      result = { ok: false, error: proxyErrorKey(e?.message ? String(e.message) : '') };
    }
    if (alive.current) setTests((m) => ({ ...m, [profile.id]: result }));
  };

  const saveProfile = (p) => {
    change((f) => {
      const exists = p.id && f.profiles.some((x) => x.id === p.id);
      const profiles = exists ? f.profiles.map((x) => (x.id === p.id ? p : x)) : [...f.profiles, { ...p, id: String(Date.now()) }];
      return { profiles };
    });
    setEditing(null);
  };

  const current = form.proxy;
  const noneInUse = current.type === 'none';
  const language = shortLanguage(i18n.language);

  const tile = (selected, onClick, children, testId) => (
    <button
      type="button"
      onClick={onClick}
      aria-pressed={selected}
      data-testid={testId}
      className={`relative flex flex-col items-center gap-2 rounded-xl border-2 p-3 text-sm font-medium ${
        selected ? 'border-primary-500 bg-primary-50 dark:bg-primary-900/20' : 'border-gray-200 hover:border-gray-300 dark:border-dark-700'
      }`}
    >
      {/* A solid badge on the tile's corner: clear in both themes and off the preview. */}
      {selected && (
        <span
          className="absolute -right-2 -top-2 flex h-5 w-5 items-center justify-center rounded-full bg-primary-600 text-white shadow ring-2 ring-white dark:ring-dark-800"
          data-testid="tile-tick"
        >
          <CheckIcon className="h-3.5 w-3.5" strokeWidth={3} />
        </span>
      )}
      {children}
    </button>
  );

  return (
    <section data-screen="settings" className="relative">
      {notice && (
        <div
          className={`absolute left-1/2 top-2 z-40 flex -translate-x-1/2 items-center gap-2 rounded-full px-4 py-2 text-sm shadow-lg ${
            notice.type === 'error' ? 'bg-red-600 text-white' : notice.type === 'success' ? 'bg-green-600 text-white' : 'bg-gray-800 text-white'
          }`}
          role="status"
          data-testid="settings-notice"
          data-type={notice.type}
        >
          {notice.type === 'error' ? <ExclamationCircleIcon className="h-4 w-4" /> : <CheckCircleIcon className="h-4 w-4" />}
          <span>{notice.text}</span>
          <button type="button" onClick={() => setNotice(null)} aria-label={t('common:toast.dismiss')} title={t('common:toast.dismiss')}>
            <XMarkIcon className="h-4 w-4" />
          </button>
        </div>
      )}
      <div className="flex min-h-[28rem] rounded-2xl border border-gray-200 bg-white shadow-sm dark:border-dark-700 dark:bg-dark-800">
        <nav className="w-48 shrink-0 space-y-1 border-r border-gray-200 p-4 dark:border-dark-700">
          <h1 className="mb-4 px-2 text-xl font-semibold">{t('title')}</h1>
          {TABS.map(([key, Icon]) => (
            <button
              key={key}
              type="button"
              onClick={() => setTab(key)}
              aria-current={tab === key ? 'page' : undefined}
              data-tab={key}
              className={`flex w-full items-center gap-2 rounded-lg px-2 py-2 text-sm ${
                tab === key ? 'bg-primary-50 font-medium text-primary-700 dark:bg-primary-900/30 dark:text-primary-300' : 'hover:bg-gray-100 dark:hover:bg-dark-700'
              }`}
            >
              <Icon className="h-4 w-4" />
              {t(`tabs.${key}`)}
            </button>
          ))}
        </nav>
        <div className="min-w-0 max-w-3xl flex-1 space-y-6 p-6">
          {loadError && (
            <LoadErrorBox
              testId="settings-load-error"
              title={t('load_error.title')}
              description={t('load_error.desc')}
              retryLabel={t('load_error.retry')}
              onRetry={() => window.location.reload()}
              buttonClassName={`${btn} bg-amber-600 text-white`}
            />
          )}

          {tab === 'downloads' && (
            <>
              <Section title={t('downloads.path_title')}>
                <label className="block space-y-1 text-sm">
                  <span className="font-medium">{t('downloads.default_path')}</span>
                  <div className="flex gap-2">
                    <input
                      className={input}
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
                    />
                    <button type="button" className={`${btn} ${grey} shrink-0`} onClick={pickFolder} data-testid="pick-folder">
                      {t('general.select_path')}
                    </button>
                  </div>
                </label>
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
                <button
                  type="button"
                  className={`${btn} ${grey}`}
                  onClick={() => {
                    change({ poolVideo: 3, poolFile: 6, poolMixed: 4 });
                    showNotice(t('downloads.restore_success'), 'success', 1800);
                  }}
                  data-testid="restore-defaults"
                >
                  {t('downloads.restore_defaults')}
                </button>
              </Section>
            </>
          )}

          {tab === 'network' && (
            <>
              <div className="flex items-center justify-between">
                <h2 className="text-lg font-semibold">{t('network.title')}</h2>
                <button type="button" className={`${btn} ${primary}`} onClick={() => setEditing({ ...NEW_PROFILE })} data-testid="add-proxy">
                  <PlusIcon className="h-4 w-4" />
                  {t('network.add_proxy')}
                </button>
              </div>
              <div className={`${card} flex items-center justify-between ${noneInUse ? 'border-primary-500 bg-primary-50 dark:bg-primary-900/20' : ''}`} data-testid="proxy-none">
                <span className="text-sm font-medium">{t('network.proxy_none')}</span>
                <button type="button" className={`${btn} ${noneInUse ? grey : primary}`} disabled={noneInUse} onClick={() => change({ proxy: { ...NO_PROXY } })}>
                  {noneInUse ? t('network.in_use') : t('network.use_this')}
                </button>
              </div>
              {form.profiles.map((p) => {
                const inUse = sameProxy(p, current);
                const test = tests[p.id];
                return (
                  <div key={p.id} className={`${card} ${inUse ? 'border-primary-500 bg-primary-50 dark:bg-primary-900/20' : ''}`} data-proxy-id={p.id} data-in-use={inUse}>
                    <div className="flex items-center justify-between gap-3">
                      <div className="min-w-0">
                        <p className="truncate text-sm font-medium">{p.name}</p>
                        <p className="text-xs text-gray-500 dark:text-dark-300">
                          <span className="mr-2 font-semibold">{p.type.toUpperCase()}</span>
                          {`${p.host}:${p.port}`}
                        </p>
                      </div>
                      <div className="flex items-center gap-1">
                        <button type="button" className={`rounded-md p-1.5 hover:bg-gray-100 dark:hover:bg-dark-700 ${test?.running ? 'animate-pulse text-primary-600' : ''}`} title={t('network.test_proxy')} aria-label={t('network.test_proxy')} onClick={() => runTest(p)} data-testid="test-proxy">
                          <SignalIcon className="h-4 w-4" />
                        </button>
                        <button type="button" className="rounded-md p-1.5 hover:bg-gray-100 dark:hover:bg-dark-700" title={t('network.edit_proxy')} aria-label={t('network.edit_proxy')} onClick={() => setEditing({ ...p })}>
                          <PencilSquareIcon className="h-4 w-4" />
                        </button>
                        <button type="button" className="rounded-md p-1.5 text-red-600 hover:bg-gray-100 dark:hover:bg-dark-700" title={t('network.delete_proxy')} aria-label={t('network.delete_proxy')} onClick={() => setDeleting(p)}>
                          <TrashIcon className="h-4 w-4" />
                        </button>
                        <button
                          type="button"
                          className={`${btn} ${inUse ? grey : primary}`}
                          disabled={inUse}
                          onClick={() => change({ proxy: { type: p.type, host: p.host, port: p.port, user: p.user, pass: p.pass } })}
                          data-testid="use-proxy"
                        >
                          {inUse ? t('network.in_use') : t('network.use_this')}
                        </button>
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
                  </div>
                );
              })}
            </>
          )}

          {tab === 'appearance' && (
            <>
              <Section title={t('general.language')}>
                <div className="grid grid-cols-2 gap-3">
                  {tile(language === 'zh', () => i18n.changeLanguage('zh'), <span>简体中文</span>, 'language-zh')}
                  {tile(language === 'en', () => i18n.changeLanguage('en'), <span>English</span>, 'language-en')}
                </div>
              </Section>
              <Section title={t('general.theme')}>
                <div className="grid grid-cols-3 gap-3">
                  {['light', 'dark', 'system'].map((key) =>
                    tile(
                      theme === key,
                      () => dispatch({ type: 'SET_THEME', payload: key }),
                      <>
                        <span
                          aria-hidden="true"
                          className={`block h-12 w-full rounded-md border border-gray-300 ${
                            key === 'light' ? 'bg-white' : key === 'dark' ? 'bg-gray-900' : 'bg-gradient-to-r from-white to-gray-900'
                          }`}
                        />
                        <span>{t(`general.theme_${key}`)}</span>
                      </>,
                      `theme-${key}`,
                    ),
                  )}
                </div>
              </Section>
            </>
          )}

          {tab === 'general' && (
            <>
              <Section title={t('advanced.debug_title')}>
                <Switch checked={form.debug} onChange={(v) => change({ debug: v })} label={t('advanced.debug_mode')} hint={t('advanced.debug_desc')} testId="debug-switch" />
              </Section>
              <Section title={t('about.title')}>
                <div className={`${card} flex items-center justify-between`}>
                  <div>
                    <p className="font-semibold">Ferryline</p>
                    <p className="text-sm text-gray-500 dark:text-dark-300" data-testid="app-version">{`${t('about.version')} ${version || '—'}`}</p>
                  </div>
                  <button
                    type="button"
                    className={`${btn} ${grey}`}
                    onClick={async () => {
                      showNotice(t('about.checking'), 'info');
                      try {
                        await call('CheckForUpdates', true);
                      } catch (e) {
                        showNotice(e?.message ? String(e.message) : t('about.check_failed'), 'error');
                      }
                    }}
                  >
                    {t('about.check_update')}
                  </button>
                </div>
              </Section>
            </>
          )}
        </div>
      </div>

      <ProxyEditor profile={editing} onCancel={() => setEditing(null)} onSave={saveProfile} />
      <Modal isOpen={!!deleting} onClose={() => setDeleting(null)} title={t('network.delete_proxy')} maxWidth="sm">
        <p className="text-sm">{t('network.confirm_delete')}</p>
        <div className="mt-4 flex justify-end gap-2">
          <button type="button" className={`${btn} ${grey}`} onClick={() => setDeleting(null)}>
            {t('common:cancel')}
          </button>
          <button
            type="button"
            className={`${btn} bg-red-600 text-white hover:bg-red-700`}
            onClick={() => {
              const id = deleting?.id;
              setDeleting(null);
              change((f) => ({ profiles: f.profiles.filter((x) => x.id !== id) }));
            }}
            data-testid="confirm-delete-proxy"
          >
            {t('network.delete_action')}
          </button>
        </div>
      </Modal>
    </section>
  );
}

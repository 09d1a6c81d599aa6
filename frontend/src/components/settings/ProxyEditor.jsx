import React, { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import Modal from '../Modal.jsx';

export const NEW_PROFILE = { id: '', name: '', type: 'socks5', host: '', port: 1080, user: '', pass: '' };

const input =
  'w-full rounded-lg border border-gray-300 bg-white px-3 py-2 text-sm outline-none focus:border-primary-500 dark:border-dark-600 dark:bg-dark-900';

// The dialog that adds or edits one saved proxy profile. The password field is hidden and has no
// reveal button.
export default function ProxyEditor({ profile, onCancel, onSave }) {
  const { t } = useTranslation(['settings', 'common']);
  const [draft, setDraft] = useState(profile ?? NEW_PROFILE);
  useEffect(() => setDraft(profile ?? NEW_PROFILE), [profile]);
  const set = (k) => (e) => setDraft((d) => ({ ...d, [k]: e.target.value }));
  const port = parseInt(String(draft.port), 10);
  const portValue = Number.isFinite(port) ? port : 0;
  const canSave = String(draft.host).trim() !== '' && portValue !== 0;
  const field = (key, label, node) => (
    <label className="block space-y-1 text-sm">
      <span className="font-medium">{label}</span>
      {node}
    </label>
  );
  return (
    <Modal isOpen={!!profile} onClose={onCancel} title={draft.id ? t('network.edit_proxy') : t('network.add_proxy')} maxWidth="md">
      <form
        className="space-y-3"
        data-testid="proxy-editor"
        onSubmit={(e) => {
          e.preventDefault();
          if (canSave) onSave({ ...draft, host: String(draft.host).trim(), port: portValue });
        }}
      >
        {field('name', t('network.name'), <input className={input} value={draft.name} onChange={set('name')} placeholder={t('network.proxy_name_placeholder')} data-testid="proxy-name" />)}
        {field(
          'type',
          t('network.proxy_type'),
          <select className={input} value={draft.type} onChange={set('type')} data-testid="proxy-type">
            <option value="http">HTTP</option>
            <option value="https">HTTPS</option>
            <option value="socks5">SOCKS5</option>
          </select>,
        )}
        <div className="grid grid-cols-3 gap-3">
          <div className="col-span-2">
            {field('host', t('network.proxy_host'), <input className={input} value={draft.host} onChange={set('host')} placeholder="127.0.0.1" data-testid="proxy-host" />)}
          </div>
          {field('port', t('network.proxy_port'), <input className={input} type="number" value={draft.port} onChange={set('port')} placeholder="1080" data-testid="proxy-port" />)}
        </div>
        {field('user', t('network.proxy_user'), <input className={input} value={draft.user} onChange={set('user')} autoComplete="off" data-testid="proxy-user" />)}
        {field('pass', t('network.proxy_pass'), <input className={input} type="password" value={draft.pass} onChange={set('pass')} autoComplete="new-password" data-testid="proxy-pass" />)}
        <div className="flex justify-end gap-2 pt-2">
          <button type="button" className="rounded-lg bg-gray-100 px-4 py-2 text-sm font-medium hover:bg-gray-200 dark:bg-dark-700 dark:hover:bg-dark-600" onClick={onCancel}>
            {t('common:cancel')}
          </button>
          <button type="submit" disabled={!canSave} className="rounded-lg bg-primary-600 px-4 py-2 text-sm font-medium text-white hover:bg-primary-700 disabled:cursor-not-allowed disabled:opacity-50" data-testid="proxy-save">
            {t('save')}
          </button>
        </div>
      </form>
    </Modal>
  );
}

import React, { useState } from 'react';
import { useTranslation } from 'react-i18next';
import Modal from '../Modal.jsx';
import Button from '../ui/Button.jsx';
import Field from '../ui/Field.jsx';
import Input, { Select } from '../ui/Input.jsx';

export const NEW_PROFILE = { id: '', name: '', type: 'socks5', host: '', port: 1080, user: '', pass: '' };

// The dialog that adds or edits one saved proxy profile. The password field is hidden and has no
// reveal button.
export default function ProxyEditor({ profile, onCancel, onSave }) {
  const { t } = useTranslation(['settings', 'common']);
  const [draft, setDraft] = useState(profile ?? NEW_PROFILE);
  // Each profile handed in starts a fresh draft.
  const [shown, setShown] = useState(profile);
  if (shown !== profile) {
    setShown(profile);
    setDraft(profile ?? NEW_PROFILE);
  }
  const set = (k) => (e) => setDraft((d) => ({ ...d, [k]: e.target.value }));
  const port = parseInt(String(draft.port), 10);
  const portValue = Number.isFinite(port) ? port : 0;
  const canSave = String(draft.host).trim() !== '' && portValue !== 0;
  const field = (key, label, node) => (
    <Field dense label={label}>
      {node}
    </Field>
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
        {field('name', t('network.name'), <Input value={draft.name} onChange={set('name')} placeholder={t('network.proxy_name_placeholder')} data-testid="proxy-name" />)}
        {field(
          'type',
          t('network.proxy_type'),
          <Select value={draft.type} onChange={set('type')} data-testid="proxy-type">
            <option value="http">HTTP</option>
            <option value="https">HTTPS</option>
            <option value="socks5">SOCKS5</option>
          </Select>,
        )}
        <div className="grid grid-cols-3 gap-3">
          <div className="col-span-2">
            {field('host', t('network.proxy_host'), <Input value={draft.host} onChange={set('host')} placeholder="127.0.0.1" data-testid="proxy-host" />)}
          </div>
          {field('port', t('network.proxy_port'), <Input type="number" value={draft.port} onChange={set('port')} placeholder="1080" data-testid="proxy-port" />)}
        </div>
        {field('user', t('network.proxy_user'), <Input value={draft.user} onChange={set('user')} autoComplete="off" data-testid="proxy-user" />)}
        {field('pass', t('network.proxy_pass'), <Input type="password" value={draft.pass} onChange={set('pass')} autoComplete="new-password" data-testid="proxy-pass" />)}
        <div className="flex justify-end gap-2 pt-2">
          <Button variant="secondary" size="dialog" onClick={onCancel}>
            {t('common:cancel')}
          </Button>
          <Button type="submit" size="dialog" disabled={!canSave} data-testid="proxy-save">
            {t('save')}
          </Button>
        </div>
      </form>
    </Modal>
  );
}

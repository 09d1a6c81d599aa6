import React, { useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { UserPlusIcon } from '@heroicons/react/24/outline';
import Modal from '../components/Modal.jsx';
import Button from '../components/ui/Button.jsx';
import ScreenHeading from '../components/ScreenHeading.jsx';
import AccountTable from '../components/account/AccountTable.jsx';
import LoginForm from '../components/account/LoginForm.jsx';
import { useSignIn } from '../components/account/useSignIn.js';

export default function Account() {
  const { t } = useTranslation(['account', 'common']);
  const signIn = useSignIn();
  const addButton = useRef(null);
  // Closed by Escape, the panel gives the focus back to the button that opened it.
  const closeByKey = () => {
    signIn.closeForm();
    addButton.current?.focus();
  };
  return (
    <section data-screen="account" className="space-y-6">
      <div className="flex items-start justify-between gap-4">
        <ScreenHeading title={t('title')} subtitle={t('subtitle')} />
        <Button ref={addButton} onClick={signIn.openForm} data-testid="add-account">
          <UserPlusIcon className="h-4 w-4" />
          {t('manual_add')}
        </Button>
      </div>

      {signIn.formOpen && <LoginForm signIn={signIn} onEscape={closeByKey} />}

      <AccountTable storeAccounts={signIn.storeAccounts} />

      <Modal
        isOpen={signIn.passwordDialog}
        onClose={signIn.closePasswordDialog}
        title={t('dialog.password_error_title')}
        showCloseButton={false}
        closeOnOverlayClick={false}
        closeOnEscape={false}
        maxWidth="sm"
      >
        <p className="mb-4 text-sm">{t('messages.2fa_invalid')}</p>
        <div className="flex justify-end">
          <Button onClick={signIn.closePasswordDialog}>{t('common:confirm')}</Button>
        </div>
      </Modal>
    </section>
  );
}

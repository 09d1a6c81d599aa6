import React from 'react';
import Modal from '../Modal.jsx';
import Button from '../ui/Button.jsx';

// The question before a row is deleted with its file.
export default function DeleteDialog({ row, onCancel, onConfirm, t }) {
  const heading = row?.status === 'downloading' ? t('delete_modal.cancel_delete_title') : t('delete_modal.delete_title');
  return (
    <Modal isOpen={!!row} onClose={onCancel} maxWidth="sm" showCloseButton={false} label={heading}>
      <div className="space-y-4" data-testid="delete-dialog">
        <h2 className="text-lg font-semibold">{heading}</h2>
        <p className="text-sm text-gray-600 dark:text-dark-200">{t('delete_modal.description')}</p>
        <div className="flex justify-end gap-2">
          <Button variant="secondary" size="tool" onClick={onCancel}>
            {t('actions.cancel')}
          </Button>
          <Button variant="danger" size="tool" onClick={onConfirm} data-testid="confirm-delete">
            {t('actions.confirm_delete')}
          </Button>
        </div>
      </div>
    </Modal>
  );
}

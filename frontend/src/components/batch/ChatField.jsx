import React from 'react';
import { BookmarkIcon } from '@heroicons/react/24/outline';
import { SAVED_LABEL, isSavedMessages } from './chatReference.js';

// The chat reference field with its Saved Messages button. Typing "__saved__" shows "Saved Messages";
// `onPickSaved` runs for the button; `onBlur` normalises the text. Other props (aria-*) go to the
// text field.
export default function ChatField({ id, value, onChange, onBlur, onPickSaved, placeholder, t, className, ...props }) {
  return (
    <div className="relative">
      <input
        id={id}
        className={`${className} pr-10`}
        value={value}
        placeholder={placeholder}
        onChange={(e) => onChange(isSavedMessages(e.target.value) ? SAVED_LABEL : e.target.value)}
        onBlur={onBlur}
        {...props}
      />
      <button
        type="button"
        title={t('common:saved_messages_tip')}
        aria-label={t('common:saved_messages')}
        onClick={onPickSaved}
        className="absolute right-2 top-1/2 -translate-y-1/2 rounded p-1 text-gray-500 dark:text-gray-400 hover:text-primary-500"
      >
        <BookmarkIcon className="h-4 w-4" />
      </button>
    </div>
  );
}

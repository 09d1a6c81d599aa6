import React, { useEffect, useRef } from 'react';
import { EllipsisVerticalIcon } from '@heroicons/react/24/outline';
import { DANGER_TEXT, ROW_ICON_BUTTON } from '../ui/looks.js';

const ITEM = 'block w-full px-3 py-2 text-left hover:bg-gray-100 focus:bg-gray-100 focus:outline-none dark:hover:bg-dark-700 dark:focus:bg-dark-700';

// The keys of an open menu: the arrows, Home and End move between its entries (round the ends),
// Escape closes it and gives the focus back to its button, Tab closes it and goes on.
export function menuKey(key, index, count) {
  switch (key) {
    case 'ArrowDown':
      return { move: (index + 1) % count };
    case 'ArrowUp':
      return { move: (index - 1 + count) % count };
    case 'Home':
      return { move: 0 };
    case 'End':
      return { move: count - 1 };
    case 'Escape':
      return { close: true, refocus: true };
    case 'Tab':
      return { close: true, refocus: false };
    default:
      return null;
  }
}

// A row's More button and its menu (delete; delete with the file). The menu opens with its first
// entry focused when it was opened from the keyboard (Enter, Space or the down arrow on the button).
export default function RowMenu({ row, open, actions, t }) {
  const button = useRef(null);
  const menu = useRef(null);
  const byKeyboard = useRef(false);
  useEffect(() => {
    if (open && byKeyboard.current) menu.current?.querySelector('[role="menuitem"]')?.focus();
    byKeyboard.current = false;
  }, [open]);

  const onMenuKey = (e) => {
    const entries = [...(menu.current?.querySelectorAll('[role="menuitem"]') ?? [])];
    const step = menuKey(e.key, entries.indexOf(document.activeElement), entries.length);
    if (!step) return;
    if (step.move !== undefined) {
      e.preventDefault();
      entries[step.move]?.focus();
      return;
    }
    if (e.key === 'Escape') e.preventDefault();
    actions.closeMenu();
    if (step.refocus) button.current?.focus();
  };
  const onButtonKey = (e) => {
    if (e.key === 'ArrowDown' && !open) {
      e.preventDefault();
      byKeyboard.current = true;
      actions.toggleMenu(row.id);
    } else if (e.key === 'Escape' && open) {
      e.preventDefault();
      actions.closeMenu();
    }
  };
  const choose = (act) => {
    actions.closeMenu();
    button.current?.focus();
    act(row);
  };
  return (
    <>
      <button
        ref={button}
        type="button"
        className={ROW_ICON_BUTTON}
        title={t('actions.more')}
        aria-label={t('actions.more')}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={(e) => {
          // A press from the keyboard (Enter or Space) has no pointer position.
          byKeyboard.current = e.detail === 0;
          actions.toggleMenu(row.id);
        }}
        onKeyDown={onButtonKey}
        data-testid="more-item"
      >
        <EllipsisVerticalIcon className="h-4 w-4" />
      </button>
      {open && (
        <div
          ref={menu}
          className="absolute right-0 top-full z-30 mt-1 w-44 rounded-lg border border-gray-200 bg-white py-1 text-left shadow-lg dark:border-dark-600 dark:bg-dark-800"
          role="menu"
          aria-label={t('actions.more')}
          onKeyDown={onMenuKey}
          data-testid="row-menu"
        >
          <button type="button" role="menuitem" tabIndex={-1} className={ITEM} onClick={() => choose(actions.deleteNow)}>
            {t('actions.delete_task')}
          </button>
          <button type="button" role="menuitem" tabIndex={-1} className={`${ITEM} ${DANGER_TEXT}`} onClick={() => choose(actions.askDeleteWithFile)} data-testid="delete-with-file">
            {t('delete_modal.delete_file')}
          </button>
        </div>
      )}
    </>
  );
}

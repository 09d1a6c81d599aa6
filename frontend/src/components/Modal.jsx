// A dialog placed inside the app card (or the body), with a page-wide stack so that only the
// topmost dialog reacts to keys.
import React, { useEffect, useId, useRef } from 'react';
import { createPortal } from 'react-dom';
import { useTranslation } from 'react-i18next';
import { XMarkIcon } from '@heroicons/react/24/outline';
import { useLatest } from '../hooks/useLatest.js';

const stack = [];

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

function visibleFocusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) => {
    if (el.getAttribute('tabindex') === '-1') return false;
    if (el.hidden) return false;
    const style = window.getComputedStyle(el);
    return style.display !== 'none' && style.visibility !== 'hidden';
  });
}

const WIDTHS = {
  sm: 'max-w-sm',
  md: 'max-w-md',
  lg: 'max-w-lg',
  xl: 'max-w-xl',
  '2xl': 'max-w-2xl',
};

export default function Modal({
  isOpen,
  onClose,
  title,
  children,
  maxWidth = 'md',
  closeOnOverlayClick = true,
  showCloseButton = true,
  closeOnEscape,
  label,
}) {
  const { t } = useTranslation('common');
  const panelRef = useRef(null);
  const titleId = useId();
  const escapeCloses = closeOnEscape ?? closeOnOverlayClick;
  const latest = useLatest({ onClose, escapeCloses });

  useEffect(() => {
    if (!isOpen) return undefined;
    const token = {};
    stack.push(token);
    const previous = document.activeElement;
    panelRef.current?.focus();

    const onKeyDown = (e) => {
      if (stack[stack.length - 1] !== token) return;
      const panel = panelRef.current;
      if (!panel) return;
      if (e.key === 'Escape') {
        if (latest.current.escapeCloses) {
          e.preventDefault();
          e.stopPropagation();
          latest.current.onClose?.();
        }
        return;
      }
      if (e.key !== 'Tab') return;
      const items = visibleFocusables(panel);
      if (items.length === 0) {
        e.preventDefault();
        panel.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement;
      if (!panel.contains(active)) {
        e.preventDefault();
        (e.shiftKey ? last : first).focus();
      } else if (e.shiftKey && (active === first || active === panel)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && active === last) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKeyDown, true);
    return () => {
      document.removeEventListener('keydown', onKeyDown, true);
      const i = stack.indexOf(token);
      if (i >= 0) stack.splice(i, 1);
      if (previous && typeof previous.focus === 'function' && document.contains(previous)) previous.focus();
    };
  }, [isOpen, latest]);

  if (!isOpen) return null;
  const container = document.getElementById('app-content-container') || document.body;
  const width = WIDTHS[maxWidth] || maxWidth;

  return createPortal(
    <div className="absolute inset-0 z-50" data-testid="modal">
      {/* The dimmed overlay is also the box that scrolls a dialog taller than the window (a small
          window, a large zoom): the dialog stands centred when it fits and from its top when not. */}
      <div
        className="absolute inset-0 flex overflow-y-auto bg-black/40 p-4 backdrop-blur-[1px]"
        data-testid="modal-overlay"
        onClick={(e) => e.target === e.currentTarget && closeOnOverlayClick && onClose?.()}
      >
        <div
          ref={panelRef}
          role="dialog"
          aria-modal="true"
          aria-labelledby={title ? titleId : undefined}
          aria-label={title ? undefined : label}
          tabIndex={-1}
          className={`relative m-auto w-full ${width} rounded-2xl bg-white p-6 shadow-2xl outline-none dark:bg-dark-800 dark:text-dark-50`}
        >
          {showCloseButton && (
            <button
              type="button"
              aria-label={t('modal.close')}
              onClick={() => onClose?.()}
              className="absolute right-3 top-3 rounded-lg p-1 text-gray-500 dark:text-gray-400 hover:bg-gray-100 hover:text-gray-600 dark:hover:bg-dark-700"
            >
              <XMarkIcon className="h-5 w-5" />
            </button>
          )}
          {title && (
            <h2 id={titleId} className="mb-4 pr-8 text-lg font-semibold">
              {title}
            </h2>
          )}
          {children}
        </div>
      </div>
    </div>,
    container,
  );
}

import React from 'react';
import { useTranslation } from 'react-i18next';
import { CheckIcon } from '@heroicons/react/24/outline';
import { useApp } from '../../store/AppContext.jsx';
import { shortLanguage } from '../../i18n.js';
import Section from './Section.jsx';
import { CHOSEN_BOX } from '../ui/looks.js';

const THEME_PREVIEW = { light: 'bg-white', dark: 'bg-gray-900', system: 'bg-gradient-to-r from-white to-gray-900' };

function Tile({ selected, onClick, testId, children }) {
  return (
    <button
      type="button"
      onClick={onClick}
      aria-pressed={selected}
      data-testid={testId}
      className={`relative flex flex-col items-center gap-2 rounded-xl border-2 p-3 text-sm font-medium ${
        selected ? CHOSEN_BOX : 'border-gray-200 hover:border-gray-300 dark:border-dark-700'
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
}

// The page's language and theme, each a row of tiles.
export default function AppearanceTab() {
  const { t, i18n } = useTranslation(['settings', 'common']);
  const { theme, dispatch } = useApp();
  const language = shortLanguage(i18n.language);
  return (
    <>
      <Section title={t('general.language')}>
        <div className="grid grid-cols-2 gap-3">
          <Tile selected={language === 'zh'} onClick={() => i18n.changeLanguage('zh')} testId="language-zh">
            <span>简体中文</span>
          </Tile>
          <Tile selected={language === 'en'} onClick={() => i18n.changeLanguage('en')} testId="language-en">
            <span>English</span>
          </Tile>
        </div>
      </Section>
      <Section title={t('general.theme')}>
        <div className="grid grid-cols-3 gap-3">
          {['light', 'dark', 'system'].map((key) => (
            <Tile key={key} selected={theme === key} onClick={() => dispatch({ type: 'SET_THEME', payload: key })} testId={`theme-${key}`}>
              <span aria-hidden="true" className={`block h-12 w-full rounded-md border border-gray-300 ${THEME_PREVIEW[key]}`} />
              <span>{t(`general.theme_${key}`)}</span>
            </Tile>
          ))}
        </div>
      </Section>
    </>
  );
}

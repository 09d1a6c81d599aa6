// Language set-up: English and Simplified Chinese, detected once at load and remembered in
// localStorage under i18nextLng.
import i18n from 'i18next';
import LanguageDetector from 'i18next-browser-languagedetector';
import { initReactI18next } from 'react-i18next';
import { NAMESPACES, resources } from './locales/index.js';

export const SUPPORTED_LANGUAGES = ['en', 'zh'];

export const DETECTION = {
  order: ['querystring', 'cookie', 'localStorage', 'sessionStorage', 'navigator', 'htmlTag'],
  lookupQuerystring: 'lng',
  lookupCookie: 'i18next',
  lookupLocalStorage: 'i18nextLng',
  lookupSessionStorage: 'i18nextLng',
  caches: ['localStorage'],
  // Regional codes resolve to their language; a language without texts reads as English, so a
  // browser preferring French shows English rather than falling through to the page's lang tag.
  convertDetectedLanguage: (lng) => shortLanguage(lng),
};

// Makes a fresh, initialised instance; the page uses the default one below.
export function createI18n(instance = i18n.createInstance(), { detection = DETECTION, lng } = {}) {
  instance
    .use(LanguageDetector)
    .use(initReactI18next)
    .init({
      resources,
      ns: NAMESPACES,
      defaultNS: 'common',
      fallbackLng: 'en',
      supportedLngs: SUPPORTED_LANGUAGES,
      nonExplicitSupportedLngs: true,
      load: 'languageOnly',
      lng,
      detection,
      interpolation: { escapeValue: false },
      returnNull: false,
      debug: false,
      initAsync: false,
    });
  return instance;
}

// The document's language tag of each language of the page.
const DOCUMENT_LANG = { en: 'en', zh: 'zh-CN' };

// Keeps the document's language and title those of the instance's language, now and at every change.
export function followLanguage(instance, doc) {
  const apply = () => {
    const lng = shortLanguage(instance.resolvedLanguage || instance.language);
    doc.documentElement.lang = DOCUMENT_LANG[lng];
    doc.title = instance.t('common:document_title', { lng });
  };
  instance.on('languageChanged', apply);
  if (instance.isInitialized) apply();
  return () => instance.off('languageChanged', apply);
}

// "zh" for any Chinese variant, otherwise "en".
export function shortLanguage(lng) {
  const s = String(lng || '').toLowerCase();
  return s.startsWith('zh') ? 'zh' : 'en';
}

const defaultInstance = createI18n(i18n);
// The page's document (a script without one, as in tests under Node, has nothing to follow).
if (typeof document !== 'undefined') followLanguage(defaultInstance, document);
export default defaultInstance;

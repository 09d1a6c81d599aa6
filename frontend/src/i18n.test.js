import { afterEach, describe, expect, it } from 'vitest';
import i18next from 'i18next';
import { createI18n, followLanguage, shortLanguage } from './i18n.js';

function detectWith({ languages, stored }) {
  const nav = Object.getOwnPropertyDescriptor(window.navigator, 'languages');
  Object.defineProperty(window.navigator, 'languages', { value: languages, configurable: true });
  localStorage.clear();
  if (stored) localStorage.setItem('i18nextLng', stored);
  document.documentElement.setAttribute('lang', 'zh-CN');
  try {
    return createI18n(i18next.createInstance()).resolvedLanguage;
  } finally {
    if (nav) Object.defineProperty(window.navigator, 'languages', nav);
    else delete window.navigator.languages;
  }
}

describe('language detection', () => {
  afterEach(() => localStorage.clear());
  it.each([
    [['en-GB'], undefined, 'en'],
    [['zh-TW'], undefined, 'zh'],
    [['fr'], undefined, 'en'],
    [['fr', 'zh-CN'], undefined, 'en'],
    [['zh-CN'], 'en', 'en'],
    [['en-US'], 'zh', 'zh'],
  ])('browser %j with stored %s shows %s', (languages, stored, expected) => {
    expect(detectWith({ languages, stored })).toBe(expected);
  });

  it('remembers the language it chose', () => {
    detectWith({ languages: ['zh-TW'] });
    expect(localStorage.getItem('i18nextLng')).toBe('zh');
  });

  it.each([
    ['zh-CN', 'zh'],
    ['zh', 'zh'],
    ['en-US', 'en'],
    ['fr', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ])('short form of %s is %s', (lng, expected) => {
    expect(shortLanguage(lng)).toBe(expected);
  });
});

describe('the document follows the language', () => {
  it('takes the language and title of the start, then of every change', async () => {
    document.documentElement.setAttribute('lang', 'zh-CN');
    document.title = 'Ferryline - Telegram 下载器';
    const instance = createI18n(i18next.createInstance(), { lng: 'en', detection: { order: [] } });
    const stop = followLanguage(instance, document);
    const shown = () => [document.documentElement.lang, document.title];
    try {
      expect(shown()).toEqual(['en', 'Ferryline - Telegram Downloader']);
      await instance.changeLanguage('zh');
      expect(shown()).toEqual(['zh-CN', 'Ferryline - Telegram 下载器']);
      await instance.changeLanguage('en-GB');
      expect(shown()).toEqual(['en', 'Ferryline - Telegram Downloader']);
    } finally {
      stop();
    }
  });
});

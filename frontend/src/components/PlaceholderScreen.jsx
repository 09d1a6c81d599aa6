import React from 'react';
import { useTranslation } from 'react-i18next';

// A screen that shows only its title (from the namespace's `title` key).
export default function PlaceholderScreen({ ns }) {
  const { t } = useTranslation(ns);
  return (
    <section data-screen={ns} data-placeholder="true">
      <h1 className="text-2xl font-semibold">{t('title')}</h1>
    </section>
  );
}

import React from 'react';
import { useTranslation } from 'react-i18next';
import { call } from '../../bridge.js';
import Button from '../ui/Button.jsx';
import Card from '../ui/Card.jsx';
import Switch from '../ui/Switch.jsx';
import { Subtle } from '../ui/Text.jsx';
import Section from './Section.jsx';

// The debug switch and the version with the update check.
export default function GeneralTab({ form, change, version, showNotice }) {
  const { t } = useTranslation(['settings', 'common']);
  const checkUpdates = async () => {
    showNotice(t('about.checking'), 'info');
    try {
      await call('CheckForUpdates', true);
    } catch (e) {
      showNotice(e?.message ? String(e.message) : t('about.check_failed'), 'error');
    }
  };
  return (
    <>
      <Section title={t('advanced.debug_title')}>
        <Switch checked={form.debug} onChange={(v) => change({ debug: v })} label={t('advanced.debug_mode')} hint={t('advanced.debug_desc')} testId="debug-switch" />
      </Section>
      <Section title={t('about.title')}>
        <Card variant="inset" className="flex items-center justify-between">
          <div>
            <p className="font-semibold">Ferryline</p>
            <Subtle data-testid="app-version">{`${t('about.version')} ${version || '—'}`}</Subtle>
          </div>
          <Button variant="secondary" size="tool" onClick={checkUpdates}>
            {t('about.check_update')}
          </Button>
        </Card>
      </Section>
    </>
  );
}

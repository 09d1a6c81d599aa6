import React, { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Minus, X } from 'lucide-react';
import logo from '../assets/logo.svg';
import { getPlatform, windowShell } from '../lib/windowShell.js';
import { Hint } from './ui/Text.jsx';
import { useShown } from '../hooks/useShown.js';

const DRAG = { '--ferry-draggable': 'drag' };
const NO_DRAG = { '--ferry-draggable': 'no-drag' };

// Starts a window move when the press lands on a part of the header marked "drag".
function onHeaderMouseDown(e) {
  if (e.button !== 0 || e.detail > 1) return;
  const target = e.target instanceof Element ? e.target : null;
  if (!target || target.closest('button, a, input, select, textarea')) return;
  const region = window.getComputedStyle(target).getPropertyValue('--ferry-draggable').trim();
  if (region === 'drag') windowShell.startDrag();
}

function MacControls({ visible }) {
  const base =
    'h-3 w-3 rounded-full border border-black/10 transition-transform focus:outline-none focus-visible:ring-2 focus-visible:ring-primary-400';
  return (
    <div
      className={`flex items-center gap-2 overflow-hidden transition-all duration-200 ${
        visible ? 'mr-3 w-14 opacity-100' : 'mr-0 w-0 opacity-0'
      }`}
      data-testid="mac-controls"
    >
      <button type="button" aria-label="关闭" className={base} style={{ background: '#FF5F57' }} onClick={windowShell.quit} />
      <button type="button" aria-label="最小化" className={base} style={{ background: '#FEBC2E' }} onClick={windowShell.minimise} />
      <button type="button" aria-label="最大化" className={base} style={{ background: '#28C840' }} onClick={windowShell.toggleMaximise} />
    </div>
  );
}

function EdgeControls() {
  const { t } = useTranslation('common');
  const base =
    'flex h-8 w-10 items-center justify-center rounded-md text-gray-500 transition-colors focus:outline-none focus-visible:ring-2 focus-visible:ring-primary-400 dark:text-dark-300';
  return (
    <div className="flex items-center gap-1" style={NO_DRAG} data-testid="window-controls">
      <button
        type="button"
        aria-label={t('window_controls.minimize')}
        title={t('window_controls.minimize')}
        className={`${base} hover:bg-gray-100 dark:hover:bg-dark-700`}
        onClick={windowShell.minimise}
      >
        <Minus className="h-4 w-4" />
      </button>
      <button
        type="button"
        aria-label={t('window_controls.close')}
        title={t('window_controls.close')}
        className={`${base} hover:bg-red-500 hover:text-white`}
        onClick={windowShell.quit}
      >
        <X className="h-4 w-4" />
      </button>
    </div>
  );
}

export default function Header() {
  const { t } = useTranslation('common');
  const [platform, setPlatform] = useState('');
  const [hover, setHover] = useState(false);

  const isShown = useShown();
  useEffect(() => {
    getPlatform().then((p) => isShown() && setPlatform(p));
  }, [isShown]);

  const mac = platform === 'darwin';
  return (
    <header
      className="flex h-16 shrink-0 items-center justify-between border-b border-gray-100 px-5 dark:border-dark-700"
      style={DRAG}
      onMouseDown={onHeaderMouseDown}
      data-testid="header"
      data-platform={platform}
    >
      <div
        className="flex items-center"
        style={NO_DRAG}
        onMouseEnter={() => setHover(true)}
        onMouseLeave={() => setHover(false)}
        onFocus={() => setHover(true)}
        onBlur={() => setHover(false)}
      >
        {mac && <MacControls visible={hover} />}
        <img src={logo} alt="" className="h-11 w-11 rounded-xl" draggable="false" />
        <div className="ml-3 leading-tight">
          <div className="text-base font-semibold text-gray-900 dark:text-white">{t('app_name')}</div>
          <Hint as="div">{t('app_subtitle')}</Hint>
        </div>
      </div>
      {(platform === 'windows' || platform === 'linux') && <EdgeControls />}
    </header>
  );
}

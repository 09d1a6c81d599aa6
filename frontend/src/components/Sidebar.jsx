import React from 'react';
import { NavLink, useLocation } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import {
  ArrowDownTrayIcon,
  ChartBarSquareIcon,
  Cog6ToothIcon,
  DocumentTextIcon,
  EyeIcon,
  QueueListIcon,
  RectangleStackIcon,
  UserCircleIcon,
} from '@heroicons/react/24/outline';
import { shortLanguage } from '../i18n.js';

export const NAV_ITEMS = [
  { key: 'dashboard', to: '/', Icon: ChartBarSquareIcon },
  { key: 'account', to: '/account', Icon: UserCircleIcon },
  { key: 'manual_download', to: '/manual-download', Icon: ArrowDownTrayIcon },
  { key: 'batch_download', to: '/batch-download', Icon: RectangleStackIcon },
  { key: 'auto_monitor', to: '/auto-monitor', Icon: EyeIcon },
  { key: 'download_list', to: '/downloads', Icon: QueueListIcon },
  { key: 'logs', to: '/logs', Icon: DocumentTextIcon },
  { key: 'settings', to: '/settings', Icon: Cog6ToothIcon },
];

export function isActivePath(to, pathname) {
  if (to === '/') return pathname === '/';
  return pathname === to || pathname.startsWith(`${to}/`);
}

// Below the md width (a small window, or a large zoom) the column narrows to its icons: each label
// stays the link's name and its hover text.
export default function Sidebar() {
  const { t, i18n } = useTranslation('sidebar');
  const { pathname } = useLocation();
  const english = shortLanguage(i18n.resolvedLanguage || i18n.language) === 'en';

  return (
    <nav className="w-16 shrink-0 overflow-y-auto border-r border-gray-100 px-2 py-4 md:w-52 dark:border-dark-700" data-testid="sidebar">
      <ul className="space-y-1">
        {NAV_ITEMS.map(({ key, to, Icon }) => {
          const active = isActivePath(to, pathname);
          const label = key === 'manual_download' && active && english ? 'Manual DL' : t(key);
          return (
            <li key={key}>
              <NavLink
                to={to}
                end={to === '/'}
                data-nav={key}
                aria-current={active ? 'page' : undefined}
                title={t(key)}
                className={`relative flex items-center justify-center gap-3 rounded-xl py-2.5 text-sm font-medium transition-colors md:justify-start md:pl-3 md:pr-5 ${
                  active
                    ? 'bg-primary-50 text-primary-700 dark:bg-primary-900/40 dark:text-primary-200'
                    : 'text-gray-600 hover:bg-gray-50 hover:text-gray-900 dark:text-dark-200 dark:hover:bg-dark-700 dark:hover:text-white'
                }`}
              >
                <Icon className="h-5 w-5 shrink-0" aria-hidden="true" />
                <span className="sr-only md:not-sr-only md:min-w-0 md:flex-1 md:truncate" data-testid="nav-label">{label}</span>
                {/* The dot sits in the link's right padding, so it takes no room from the label. */}
                {active && (
                  <span className="absolute right-1 top-1/2 h-1.5 w-1.5 -translate-y-1/2 rounded-full bg-primary-500 md:right-2" aria-hidden="true" />
                )}
              </NavLink>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}

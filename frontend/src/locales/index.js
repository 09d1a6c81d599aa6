// The page's texts: two languages, ten namespaces, all bundled with the page.
import enCommon from './en/common.json';
import enSidebar from './en/sidebar.json';
import enAccount from './en/account.json';
import enManual from './en/manual_download.json';
import enBatch from './en/batch_download.json';
import enMonitor from './en/auto_monitor.json';
import enDownloads from './en/downloads.json';
import enDashboard from './en/dashboard.json';
import enSettings from './en/settings.json';
import enLogs from './en/logs.json';
import zhCommon from './zh/common.json';
import zhSidebar from './zh/sidebar.json';
import zhAccount from './zh/account.json';
import zhManual from './zh/manual_download.json';
import zhBatch from './zh/batch_download.json';
import zhMonitor from './zh/auto_monitor.json';
import zhDownloads from './zh/downloads.json';
import zhDashboard from './zh/dashboard.json';
import zhSettings from './zh/settings.json';
import zhLogs from './zh/logs.json';

export const NAMESPACES = [
  'common',
  'sidebar',
  'account',
  'manual_download',
  'batch_download',
  'auto_monitor',
  'downloads',
  'dashboard',
  'settings',
  'logs',
];

export const resources = {
  en: {
    common: enCommon,
    sidebar: enSidebar,
    account: enAccount,
    manual_download: enManual,
    batch_download: enBatch,
    auto_monitor: enMonitor,
    downloads: enDownloads,
    dashboard: enDashboard,
    settings: enSettings,
    logs: enLogs,
  },
  zh: {
    common: zhCommon,
    sidebar: zhSidebar,
    account: zhAccount,
    manual_download: zhManual,
    batch_download: zhBatch,
    auto_monitor: zhMonitor,
    downloads: zhDownloads,
    dashboard: zhDashboard,
    settings: zhSettings,
    logs: zhLogs,
  },
};

import React from 'react';
import { BrowserRouter, Route, Routes } from 'react-router-dom';
import { AppProvider } from './store/AppContext.jsx';
import Layout from './components/Layout.jsx';
import Dashboard from './pages/Dashboard.jsx';
import Account from './pages/Account.jsx';
import ManualDownload from './pages/ManualDownload.jsx';
import BatchDownload from './pages/BatchDownload.jsx';
import AutoMonitor from './pages/AutoMonitor.jsx';
import Downloads from './pages/Downloads.jsx';
import Settings from './pages/Settings.jsx';
import Logs from './pages/Logs.jsx';

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<Layout />}>
        <Route index element={<Dashboard />} />
        <Route path="account" element={<Account />} />
        <Route path="manual-download" element={<ManualDownload />} />
        <Route path="auto-monitor" element={<AutoMonitor />} />
        <Route path="batch-download" element={<BatchDownload />} />
        <Route path="downloads" element={<Downloads />} />
        <Route path="settings" element={<Settings />} />
        <Route path="logs" element={<Logs />} />
      </Route>
    </Routes>
  );
}

// The router's coming defaults, taken now: no splat routes here, and navigations as transitions.
export const routerFuture = { v7_startTransition: true, v7_relativeSplatPath: true };

export default function App() {
  return (
    <AppProvider>
      <BrowserRouter future={routerFuture}>
        <AppRoutes />
      </BrowserRouter>
    </AppProvider>
  );
}

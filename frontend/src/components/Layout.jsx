import React from 'react';
import { Outlet } from 'react-router-dom';
import Header from './Header.jsx';
import Sidebar from './Sidebar.jsx';
import StartupProblem from './StartupProblem.jsx';
import StatusBar from './StatusBar.jsx';
import Toast from './Toast.jsx';
import UpdatePrompt from './UpdatePrompt.jsx';

// The window's page is transparent; the app is a rounded card inset by 16 px. Below the md width the
// sidebar shows its icons and the screens take less padding (Sidebar, StatusBar).
export default function Layout() {
  return (
    <div className="h-screen w-screen overflow-hidden bg-transparent p-4">
      <div
        id="app-content-container"
        className="relative flex h-full w-full flex-col overflow-hidden rounded-2xl bg-white text-gray-900 shadow-2xl ring-1 ring-black/5 dark:bg-dark-900 dark:text-dark-50 dark:ring-white/10"
      >
        <Header />
        <StartupProblem />
        <div className="flex min-h-0 flex-1">
          <Sidebar />
          <main className="scrollbar-none min-w-0 flex-1 overflow-y-auto p-4 md:p-6" data-testid="main">
            <Outlet />
          </main>
        </div>
        <StatusBar />
        <UpdatePrompt />
      </div>
      <Toast />
    </div>
  );
}

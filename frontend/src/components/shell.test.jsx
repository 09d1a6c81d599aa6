import React, { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';

const handlers = new Map();
const calls = [];
let answers = {};
vi.mock('../bridge.js', () => ({
  callRows: undefined, // the item store then reads its lists through `call`
  call: (name, ...args) => {
    calls.push([name, ...args]);
    const a = answers[name];
    if (a instanceof Error) return Promise.reject(a);
    return Promise.resolve(typeof a === 'function' ? a(...args) : a);
  },
  on: (name, cb) => {
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name).add(cb);
    return () => handlers.get(name).delete(cb);
  },
}));

const { default: i18n } = await import('../i18n.js');
const { AppProvider } = await import('../store/AppContext.jsx');
const { AppRoutes, routerFuture } = await import('../App.jsx');
const { default: Modal } = await import('./Modal.jsx');
const { getPlatform } = await import('../lib/windowShell.js');
const { default: StatusBar } = await import('./StatusBar.jsx');

function emit(name, payload) {
  act(() => {
    for (const cb of handlers.get(name) ?? []) cb(payload);
  });
}
const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

function renderShell(path = '/') {
  return render(
    <AppProvider>
      <MemoryRouter initialEntries={[path]} future={routerFuture}>
        <AppRoutes />
      </MemoryRouter>
    </AppProvider>,
  );
}

beforeEach(async () => {
  await i18n.changeLanguage('en');
  calls.length = 0;
  getPlatform.reset();
  answers = {
    GetAccounts: { success: true, accounts: [{ id: 1, namespace: 'main', isCurrent: false }, { id: 2, namespace: 'work', isCurrent: true }] },
    GetPlatform: 'linux',
    GetProxyStatus: { success: true, enabled: true, display: 'socks5://127.0.0.1:1080' },
    GetDownloadItems: { success: true, items: [{ status: 'Downloading' }, { status: 'paused' }, { status: 'completed' }] },
    GetMonitorConfigs: { success: true, configs: [] },
    CheckTelegramConnectivity: { success: true, connected: true },
    CheckSupabaseConnectivity: { success: true, connected: true },
  };
});
afterEach(() => {
  cleanup();
  handlers.clear();
});

describe('shell', () => {
  it('shows the current account, connectivity, proxy and active count', async () => {
    renderShell();
    await flush();
    expect(screen.getByTestId('status-account').textContent).toContain('work');
    expect(screen.getByTestId('status-connectivity').dataset.status).toBe('connected');
    expect(screen.getByTestId('status-proxy').getAttribute('title')).toBe('Proxy: socks5://127.0.0.1:1080');
    expect(screen.getByTestId('status-active').textContent).toContain('2');
    expect(screen.getByTestId('window-controls')).toBeTruthy();
    expect(calls.find((c) => c[0] === 'CheckTelegramConnectivity')).toEqual(['CheckTelegramConnectivity', {}]);
  });

  it.each([
    ['darwin', ['关闭', '最小化', '最大化'], false],
    ['windows', ['Minimize', 'Close'], true],
    ['linux', ['Minimize', 'Close'], true],
    ['', [], false],
  ])('window controls for platform %j', async (platform, labels, atEdge) => {
    answers.GetPlatform = platform;
    if (!platform) answers.GetPlatform = new Error('unknown operation');
    renderShell();
    await flush();
    for (const label of labels) expect(screen.getByLabelText(label)).toBeTruthy();
    expect(!!screen.queryByTestId('window-controls')).toBe(atEdge);
    expect(!!screen.queryByTestId('mac-controls')).toBe(platform === 'darwin');
    fireEvent.click(screen.queryAllByRole('button').find((b) => b.getAttribute('aria-label') === labels[0]) ?? document.body);
    if (labels.length) expect(calls.some((c) => c[0] === (platform === 'darwin' ? 'WindowQuit' : 'WindowMinimise'))).toBe(true);
  });

  it('refreshes the active count at most once more for a burst of item events', async () => {
    let release;
    answers.GetDownloadItems = () => new Promise((r) => (release = () => r({ success: true, items: [] })));
    // The status bar alone: the screens make calls of their own.
    render(
      <AppProvider>
        <StatusBar />
      </AppProvider>,
    );
    await flush();
    const count = () => calls.filter((c) => c[0] === 'GetDownloadItems').length;
    expect(count()).toBe(1);
    for (let i = 0; i < 20; i++) emit('download:item:update', { taskId: 't', messageId: i });
    expect(count()).toBe(1);
    await act(async () => release());
    // The one load more waits out the list's minimum gap between loads.
    await vi.waitFor(() => expect(count()).toBe(2), { timeout: 3000 });
  });

  it('shows the download speed until no current speed has come for three seconds', async () => {
    vi.useFakeTimers();
    try {
      render(
        <AppProvider>
          <StatusBar />
        </AppProvider>,
      );
      await act(() => vi.advanceTimersByTimeAsync(0));
      emit('download:overall:speed', { speedHR: '2.0 MB/s', speedAvgHR: '1.5 MB/s' });
      expect(screen.getByTestId('status-speed').textContent).toBe('2.0 MB/s / 1.5 MB/s');
      await act(() => vi.advanceTimersByTimeAsync(2500));
      emit('download:overall:speed', { speedAvgHR: '1.4 MB/s' });
      await act(() => vi.advanceTimersByTimeAsync(1000));
      expect(screen.getByTestId('status-speed').textContent).toBe('2.0 MB/s / 1.4 MB/s');
      await act(() => vi.advanceTimersByTimeAsync(1000));
      expect(screen.queryByTestId('status-speed')).toBeNull();
      emit('download:overall:speed', { speedHR: '3.0 MB/s' });
      expect(screen.getByTestId('status-speed').textContent).toBe('3.0 MB/s');
    } finally {
      vi.useRealTimers();
    }
  });

  it('renders backend texts as text and opens only http(s) links', async () => {
    renderShell('/account');
    await flush();
    expect(screen.getByText('Manual Download')).toBeTruthy();
    emit('update:prompt', { kind: 'update_available', latest: '9.9', notesEn: '<img src=x onerror=alert(1)>\nline two', downloadUrl: 'javascript:alert(1)' });
    const notes = screen.getByTestId('update-notes');
    expect(notes.textContent).toBe('<img src=x onerror=alert(1)>\nline two');
    expect(notes.querySelector('img')).toBeNull();
    // An address that is no web address is never offered: the prompt says so and only closes.
    expect(screen.queryByText('Download')).toBeNull();
    expect(screen.getByTestId('update-no-address').textContent).toMatch(/no download address/);
    fireEvent.click(screen.getByText('OK'));
    expect(calls.some((c) => c[0] === 'BrowserOpenURL')).toBe(false);
    expect(screen.queryByTestId('update-prompt')).toBeNull();
    // A forced update without one can only be quit.
    emit('update:prompt', { kind: 'force_update', latest: '2.0', current: '1.0', downloadUrl: 'file:///tmp/x.pkg' });
    expect(screen.getByTestId('update-no-address')).toBeTruthy();
    expect(screen.queryByText('Update now')).toBeNull();
    expect(screen.getByText('Quit app')).toBeTruthy();
  });

  it('keeps a forced update prompt against Escape, overlay clicks and other prompts', async () => {
    renderShell();
    await flush();
    emit('update:prompt', { kind: 'force_update', latest: '2.0', current: '1.0', downloadUrl: 'https://example.com/x' });
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.click(screen.getByTestId('modal-overlay'));
    emit('update:prompt', { kind: 'up_to_date', current: '1.0' });
    expect(screen.getByTestId('update-prompt').dataset.kind).toBe('force_update');
    expect(screen.queryByLabelText('Close dialog')).toBeNull();
    fireEvent.click(screen.getByText('Update now'));
    expect(calls.filter((c) => c[0] === 'BrowserOpenURL')).toEqual([['BrowserOpenURL', 'https://example.com/x']]);
    expect(screen.queryByTestId('update-prompt')).toBeNull();
  });
});

function TwoDialogs() {
  const [outer, setOuter] = useState(false);
  const [inner, setInner] = useState(false);
  return (
    <div id="app-content-container">
      <button type="button" onClick={() => setOuter(true)}>
        open outer
      </button>
      <Modal isOpen={outer} onClose={() => setOuter(false)} title="Outer">
        <button type="button" onClick={() => setInner(true)}>
          open inner
        </button>
        <Modal isOpen={inner} onClose={() => setInner(false)} title="Inner">
          <button type="button">a</button>
          <button type="button">b</button>
        </Modal>
      </Modal>
    </div>
  );
}

describe('Modal', () => {
  it('closes only the topmost dialog on Escape and gives the focus back', async () => {
    render(<TwoDialogs />);
    const openOuter = screen.getByText('open outer');
    openOuter.focus();
    fireEvent.click(openOuter);
    const openInner = screen.getByText('open inner');
    openInner.focus();
    fireEvent.click(openInner);
    expect(screen.getByText('Inner')).toBeTruthy();
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByText('Inner')).toBeNull();
    expect(screen.getByText('Outer')).toBeTruthy();
    expect(document.activeElement).toBe(openInner);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByText('Outer')).toBeNull();
    expect(document.activeElement).toBe(openOuter);
  });

  it('keeps Tab inside the dialog', () => {
    render(
      <Modal isOpen onClose={() => {}} title="T" showCloseButton={false}>
        <button type="button">first</button>
        <button type="button" disabled>
          off
        </button>
        <button type="button">last</button>
      </Modal>,
    );
    screen.getByText('last').focus();
    fireEvent.keyDown(document, { key: 'Tab' });
    expect(document.activeElement).toBe(screen.getByText('first'));
    fireEvent.keyDown(document, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(screen.getByText('last'));
  });
});

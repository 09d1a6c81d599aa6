import React from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';

// The page's first list loads from a fresh item store: this file has modules of its own.
const calls = [];
const lists = []; // resolvers of the GetDownloadItems answers, in order
vi.mock('../bridge.js', () => ({
  callRows: undefined, // the item store then reads its lists through `call`
  call: (name) => {
    calls.push(name);
    if (name === 'GetDownloadItems') return new Promise((resolve) => lists.push(resolve));
    if (name === 'HasActiveDownloads') return Promise.resolve({ success: true, active: false });
    if (name === 'GetDownloadList') return Promise.resolve({ success: true, tasks: [] });
    if (name === 'GetAccounts') return Promise.resolve({ success: true, accounts: [] });
    return Promise.resolve({ success: true });
  },
  on: () => () => {},
}));

const { default: i18n } = await import('../i18n.js');
const { AppProvider } = await import('../store/AppContext.jsx');
const { AppRoutes, routerFuture } = await import('../App.jsx');

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

afterEach(cleanup);

describe('Downloads screen', () => {
  it('says it loads until the first list has come, then what the list holds', async () => {
    for (const [lng, loadingText, emptyText, stats] of [
      ['en', 'Loading downloads…', 'No downloads yet', '0 downloading · 0 total'],
      ['zh', '正在加载下载…', '暂无下载', null],
    ]) {
      await i18n.changeLanguage(lng);
      expect(i18n.t('downloads:empty.loading')).toBe(loadingText);
      expect(i18n.t('downloads:empty.title')).toBe(emptyText);
      if (stats) expect(i18n.t('downloads:stats', { active: 0, total: 0 })).toBe(stats);
    }
    await i18n.changeLanguage('en');
    render(
      <AppProvider>
        <MemoryRouter initialEntries={['/downloads']} future={routerFuture}>
          <AppRoutes />
        </MemoryRouter>
      </AppProvider>,
    );
    await flush();
    expect(screen.getByTestId('downloads-loading').textContent).toBe('Loading downloads…');
    expect(screen.getByTestId('downloads-stats').textContent).toBe('Loading downloads…');
    expect(screen.queryByTestId('downloads-empty')).toBeNull();
    expect(document.body.textContent).not.toMatch(/No downloads yet|0 total/);

    await act(async () => lists[0]({ success: true, items: [] }));
    await flush();
    expect(screen.queryByTestId('downloads-loading')).toBeNull();
    expect(screen.getByTestId('downloads-empty').textContent).toContain('No downloads yet');
    expect(screen.getByTestId('downloads-stats').textContent).toBe('0 downloading · 0 total');
    // The list the store began with is the screen's: it was asked for as the screen opened.
    expect(calls.filter((c) => c === 'GetDownloadItems')).toHaveLength(1);
    expect(calls).toContain('HasActiveDownloads');
  });
});

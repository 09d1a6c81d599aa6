import React from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';

// The folder picker is asked in the page's language and opens at the current folder.
const pickers = [];
vi.mock('../bridge.js', () => ({
  call: (name, args) => {
    if (name === 'GetConfig') return Promise.resolve({ success: true, config: { downloadPath: '/media/ann/USB/Films' } });
    if (name === 'OpenDirectoryDialog') pickers.push(args);
    return Promise.resolve(name === 'GetAppVersion' ? 'v1' : { success: true, path: '' });
  },
  on: () => () => {},
}));

const { default: i18n } = await import('../i18n.js');
const { default: Settings } = await import('./Settings.jsx');

afterEach(cleanup);

describe('Settings screen', () => {
  it.each([
    ['en', 'Choose the download folder'],
    ['zh', '选择下载路径'],
  ])('asks the folder picker in %s, at the current folder', async (lng, title) => {
    await i18n.changeLanguage(lng);
    render(<Settings />);
    await act(() => new Promise((r) => setTimeout(r, 0)));
    await act(async () => fireEvent.click(screen.getByTestId('pick-folder')));
    expect(pickers.pop()).toEqual({ title, defaultDirectory: '/media/ann/USB/Films' });
  });
});

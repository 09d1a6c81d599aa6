import React from 'react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';

let answer;
const listeners = new Map();
vi.mock('../bridge.js', () => ({
  call: () => (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer)),
  on: (name, cb) => {
    listeners.set(name, cb);
    return () => listeners.delete(name);
  },
}));

const { default: i18n } = await import('../i18n.js');
const { default: StartupProblem } = await import('./StartupProblem.jsx');

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

beforeEach(() => i18n.changeLanguage('en'));
afterEach(cleanup);

it('names the database file and what is wrong, in the page language', async () => {
  const path = '/home/u/.ferry/ferry.db';
  const cases = [
    ['en', 'common:errors.database_read_only', `The database cannot be written: ${path}`],
    ['en', 'common:errors.database_damaged', `The database file is damaged: ${path}`],
    ['zh-CN', 'common:errors.database_read_only', `数据库无法写入：${path}`],
    ['zh-CN', 'common:errors.database_damaged', `数据库文件已损坏：${path}`],
  ];
  for (const [lang, key, text] of cases) {
    await i18n.changeLanguage(lang);
    answer = { success: true, problem: JSON.stringify({ args: { detail: 'x', path }, key }) };
    render(<StartupProblem />);
    await flush();
    expect(screen.getByTestId('startup-problem').textContent).toContain(text);
    cleanup();
  }
});

it('shows nothing while the database is usable or the call fails', async () => {
  for (const a of [{ success: true, problem: '' }, new Error('unknown operation')]) {
    answer = a;
    render(<StartupProblem />);
    await flush();
    expect(screen.queryByTestId('startup-problem')).toBeNull();
    cleanup();
  }
});

it('shows the damage that the check of the whole file finds after the start', async () => {
  const path = '/home/u/.ferry/ferry.db';
  answer = { success: true, problem: '' };
  render(<StartupProblem />);
  await flush();
  expect(screen.queryByTestId('startup-problem')).toBeNull();
  const problem = JSON.stringify({
    args: { detail: 'Tree 4 page 9: btree page type invalid', path },
    key: 'common:errors.database_damaged',
  });
  act(() => listeners.get('database:problem')({ problem }));
  expect(screen.getByTestId('startup-problem').textContent).toContain(`The database file is damaged: ${path}`);
});

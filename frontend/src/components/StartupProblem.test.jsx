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
  const kept = `${path}.replaced-1800000000`;
  const leftAsItIs = 'The file was left as it is.';
  const waitsForAStart = 'Downloads stay stopped until Ferryline is started again.';
  const cases = [
    ['en', 'common:errors.database_read_only', `The database cannot be written: ${path}`, leftAsItIs],
    ['en', 'common:errors.database_damaged', `The database file is damaged: ${path}`, leftAsItIs],
    ['zh-CN', 'common:errors.database_read_only', `数据库无法写入：${path}`, '文件保持原样。'],
    ['zh-CN', 'common:errors.database_damaged', `数据库文件已损坏：${path}`, '文件保持原样。'],
    // Removed or replaced while running: what the program held was written back, so the file is in use.
    ['en', 'common:errors.database_moved', `Ferryline wrote everything it held back to ${path}.`, waitsForAStart],
    ['en', 'common:errors.database_moved_kept', `the file found in its place was kept as ${kept}.`, waitsForAStart],
    ['en', 'common:errors.database_moved_unsaved', 'failed so far (disk full)', waitsForAStart],
    ['zh-CN', 'common:errors.database_moved', `已将其持有的全部数据写回 ${path}`, '重新启动 Ferryline 之前不会进行下载。'],
  ];
  for (const [lang, key, text, hint] of cases) {
    await i18n.changeLanguage(lang);
    answer = { success: true, problem: JSON.stringify({ args: { detail: 'disk full', kept, path }, key }) };
    render(<StartupProblem />);
    await flush();
    const shown = screen.getByTestId('startup-problem').textContent;
    expect(shown).toContain(text);
    expect(shown).toContain(hint);
    if (hint !== leftAsItIs) expect(shown).not.toContain(leftAsItIs);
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

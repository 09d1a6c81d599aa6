import { describe, expect, it, vi } from 'vitest';
import { act, renderHook, waitFor } from '@testing-library/react';
import i18next from 'i18next';
import { I18nextProvider } from 'react-i18next';
import { createI18n } from '../../i18n.js';

// The backend: calls answered by `answer` (a promise per call), events sent through `send`.
const listeners = new Map();
let answer = () => Promise.reject(new Error('no answer'));
vi.mock('../../bridge.js', () => ({
  call: (name, args) => answer(name, args),
  callRows: () => Promise.reject(new Error('not used')),
  on: (name, cb) => {
    listeners.set(name, cb);
    return () => listeners.delete(name);
  },
}));
const showToast = vi.fn();
vi.mock('../../store/AppContext.jsx', () => ({ useApp: () => ({ currentAccount: { id: 1 }, showToast }) }));
const { useBatchTask } = await import('./useBatchTask.js');

const i18n = createI18n(i18next.createInstance(), { lng: 'en', detection: { order: [] } });
const wrapper = ({ children }) => <I18nextProvider i18n={i18n}>{children}</I18nextProvider>;
const flood = JSON.stringify({ key: 'common:errors.flood_wait', args: { seconds: 30 } });
const form = { chatInput: 'floody', mode: 'quantity', limit: 0, selected: [] };

describe('useBatchTask', () => {
  it('keeps the reason of a pause whose event came while its row was being read', async () => {
    let rowAsked;
    const row = new Promise((resolve) => {
      rowAsked = resolve;
    });
    let reading = () => {};
    const readStarted = new Promise((resolve) => {
      reading = resolve;
    });
    answer = (name) => {
      if (name === 'StartBatchDownload') return Promise.resolve({ success: true, taskId: 't1' });
      if (name === 'GetBatchStatus') {
        reading();
        return row;
      }
      return Promise.reject(new Error(name));
    };
    const { result } = renderHook(() => useBatchTask({ taskId: '', status: 'idle' }), { wrapper });
    await act(() => result.current.start(form));
    await readStarted;
    // The pause's event overtakes the poll's answer, which then says the same.
    act(() => listeners.get('download:task:update')({ taskId: 't1', status: 'paused' }));
    await act(async () => rowAsked({ success: true, task: { taskId: 't1', status: 'paused', error: flood, totalFiles: 3 } }));
    await waitFor(() => expect(result.current.status).toBe('paused'));
    await waitFor(() => expect(result.current.error).toBe(flood));
  });
});

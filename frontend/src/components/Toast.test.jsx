import React from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';

vi.mock('../bridge.js', () => ({
  call: () => Promise.resolve(undefined),
  on: () => () => {},
}));

await import('../i18n.js');
const { AppProvider, useApp } = await import('../store/AppContext.jsx');
const { default: Toast } = await import('./Toast.jsx');

function Trigger({ type }) {
  const { showToast } = useApp();
  return (
    <button type="button" onClick={() => showToast(`a ${type} toast`, type)}>
      show
    </button>
  );
}

afterEach(cleanup);

describe('toast live regions', () => {
  it.each([
    ['success', 'toast-region', 'status'],
    ['info', 'toast-region', 'status'],
    ['warning', 'toast-region-urgent', 'alert'],
    ['error', 'toast-region-urgent', 'alert'],
  ])('a %s toast goes into the %s region that was there, empty, before it', async (type, region, role) => {
    render(
      <AppProvider>
        <Toast />
        <Trigger type={type} />
      </AppProvider>,
    );
    const before = screen.getByTestId(region);
    expect(before.getAttribute('role')).toBe(role);
    expect(before.textContent).toBe('');
    await act(async () => fireEvent.click(screen.getByText('show')));
    expect(screen.getByTestId(region)).toBe(before);
    expect(before.querySelector('[data-testid="toast-message"]').textContent).toBe(`a ${type} toast`);
    // The other region stays empty: one toast, announced once.
    const other = region === 'toast-region' ? 'toast-region-urgent' : 'toast-region';
    expect(screen.getByTestId(other).textContent).toBe('');
  });
});

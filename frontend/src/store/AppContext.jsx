// The page's store: accounts, monitor rules, connectivity, theme and the one toast on screen (with
// the toasts of tasks that stopped on their own).
import React, { createContext, useCallback, useContext, useEffect, useMemo, useReducer } from 'react';
import { call } from '../bridge.js';
import { toastDuration, toastType } from '../lib/toast.js';
import { useConnectivity } from './useConnectivity.js';
import { useTaskNotices } from './useTaskNotices.js';
import { useThemeClass } from './useTheme.js';
import { useShown } from '../hooks/useShown.js';
import { succeeded } from '../lib/answer.js';

const AppContext = createContext(null);

export const THEMES = ['light', 'dark', 'system'];

function readStoredTheme() {
  try {
    const v = localStorage.getItem('theme');
    return THEMES.includes(v) ? v : 'system';
  } catch {
    return 'system';
  }
}

export function initialState() {
  return {
    accounts: [],
    currentAccount: null,
    monitorConfigs: [],
    isLoading: false,
    status: { isConnected: false, currentStatus: 'checking' },
    theme: readStoredTheme(),
    toast: null,
  };
}

const sameId = (a, b) => String(a) === String(b);

export function appReducer(state, action) {
  switch (action.type) {
    case 'SET_ACCOUNTS':
      return { ...state, accounts: Array.isArray(action.payload) ? action.payload : [] };
    case 'SET_CURRENT_ACCOUNT':
      return { ...state, currentAccount: action.payload ?? null };
    case 'SET_MONITOR_CONFIGS':
      return { ...state, monitorConfigs: Array.isArray(action.payload) ? action.payload : [] };
    case 'UPDATE_MONITOR_CONFIG': {
      const p = action.payload || {};
      return {
        ...state,
        monitorConfigs: state.monitorConfigs.map((c) => (sameId(c.id, p.id) ? { ...c, ...p } : c)),
      };
    }
    case 'DELETE_MONITOR_CONFIG':
      return {
        ...state,
        monitorConfigs: state.monitorConfigs.filter((c) => !sameId(c.id, action.payload)),
      };
    case 'SET_STATUS':
      return { ...state, status: { ...state.status, ...action.payload } };
    case 'SET_THEME': {
      const theme = THEMES.includes(action.payload) ? action.payload : 'system';
      try {
        localStorage.setItem('theme', theme);
      } catch {
        // storage unavailable: the choice lasts for this page only
      }
      return { ...state, theme };
    }
    case 'SET_TOAST':
      return { ...state, toast: action.payload ?? null };
    case 'SET_LOADING':
      return { ...state, isLoading: !!action.payload };
    default:
      return state;
  }
}

// The first account marked current, else the first account, else none.
export function pickCurrentAccount(accounts) {
  if (!Array.isArray(accounts) || accounts.length === 0) return null;
  return accounts.find((a) => a && a.isCurrent === true) ?? accounts[0];
}

export function AppProvider({ children }) {
  const [state, dispatch] = useReducer(appReducer, undefined, initialState);

  const showToast = useCallback((message, type = 'info', duration) => {
    const kind = toastType(type);
    dispatch({
      type: 'SET_TOAST',
      payload: {
        message: message == null ? '' : String(message),
        type: kind,
        id: Date.now(),
        duration: toastDuration(kind, duration),
      },
    });
  }, []);

  const isShown = useShown();
  useEffect(() => {
    call('GetAccounts')
      .then((res) => {
        if (!isShown()) return;
        if (succeeded(res) && Array.isArray(res.accounts)) {
          dispatch({ type: 'SET_ACCOUNTS', payload: res.accounts });
          dispatch({ type: 'SET_CURRENT_ACCOUNT', payload: pickCurrentAccount(res.accounts) });
        } else {
          console.error('GetAccounts failed', res?.message);
        }
      })
      .catch((e) => console.error('GetAccounts failed', e));
  }, [isShown]);

  useThemeClass(state.theme);
  useConnectivity(state.currentAccount?.namespace, dispatch);
  useTaskNotices(showToast);

  const value = useMemo(() => ({ ...state, dispatch, showToast }), [state, showToast]);
  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}

export function useApp() {
  const ctx = useContext(AppContext);
  if (!ctx) throw new Error('useApp must be used inside AppProvider');
  return ctx;
}

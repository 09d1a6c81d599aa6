// The page's one item list (see itemStore.js) and the hooks through which screens follow it.
import { useEffect, useSyncExternalStore } from 'react';
import { call, callRows, on } from '../bridge.js';
import { createItemStore } from './itemStore.js';

export const itemStore = createItemStore({ call, callRows, on });

// Re-renders the caller whenever the list changes (at most once per frame); returns the store.
export function useItemStore(store = itemStore) {
  useSyncExternalStore(store.subscribe, store.version);
  return store;
}

// The number of items in progress (downloading, waiting, pending or paused); re-renders only when it
// changes.
export function useActiveItemCount(store = itemStore) {
  return useSyncExternalStore(store.subscribe, () => store.figures().active);
}

// {active, today, failed}: the Dashboard's item figures; re-renders only when one changes.
export function useItemFigures(store = itemStore) {
  const active = useSyncExternalStore(store.subscribe, () => store.figures().active);
  const today = useSyncExternalStore(store.subscribe, () => store.figures().today);
  const failed = useSyncExternalStore(store.subscribe, () => store.loaded() && store.loadError());
  return { active, today, failed };
}

// While the caller is shown, every list load also reads the backend's active flag.
export function useActiveFlag(store = itemStore) {
  useEffect(() => store.wantActiveFlag(), [store]);
  return useSyncExternalStore(store.subscribe, store.active);
}

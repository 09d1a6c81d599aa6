import { useEffect, useState } from 'react';
import { itemStore } from '../../store/useItems.js';
import { POLL_MS } from '../../store/itemStore.js';

// Kept for the life of the page, across visits to the screen (the rows live in the item store).
const kept = { shown: 30, scroll: 0, pollFailed: false };

const STEP = 20;
const NEAR_END_PX = 300;

const scroller = () => document.querySelector('[data-testid="main"]');

// Opening the screen: the scroll position comes back and the list loads; scrolling near the end shows
// STEP more rows. Answers how many rows are shown.
export function useShownRows() {
  const [shown, setShown] = useState(kept.shown);
  useEffect(() => {
    const el = scroller();
    if (el) el.scrollTop = kept.scroll;
    itemStore.reloadForScreen();
    const onScroll = () => {
      if (!el) return;
      kept.scroll = el.scrollTop;
      if (el.scrollHeight - el.scrollTop - el.clientHeight <= NEAR_END_PX) {
        setShown((n) => {
          const total = itemStore.rows().length;
          const next = n < total ? Math.min(total, n + STEP) : n;
          kept.shown = next;
          return next;
        });
      }
    };
    el?.addEventListener('scroll', onScroll);
    return () => {
      el?.removeEventListener('scroll', onScroll);
      itemStore.releaseTaskReloads();
    };
  }, []);
  return shown;
}

// Polls the rows in progress while `on` (one answer at a time, see itemStore.pollProgress: while item
// events come they tell the changes and nothing is asked); an answer merges into the item list.
export function useProgressPoll(on) {
  useEffect(() => {
    if (!on) return undefined;
    let stopped = false;
    let timer = null;
    const pass = async () => {
      const { error, delay } = await itemStore.pollProgress();
      if (stopped) return;
      if (error && !kept.pollFailed) console.error('GetDownloadItemsProgress failed', error);
      if (error) kept.pollFailed = true;
      timer = setTimeout(pass, delay);
    };
    timer = setTimeout(pass, POLL_MS);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [on]);
}

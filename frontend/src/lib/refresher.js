// Keeps event bursts from flooding the backend: at most one load in flight, at most one more load
// queued behind it however many requests arrive meanwhile, and (with `minGapMs`) no load starting
// sooner than that after the previous one started. The queued load always runs, so the last state is
// loaded after a burst.
//
//   const refresh = createRefresher(async () => { ... }, { minGapMs: 1000 });
//   refresh();                     // starts a load, or marks one trailing load while one runs or waits
//   refresh({ immediate: true });  // the same without waiting for the gap (a user's own action)
//   refresh.cancel();              // drops the queued load (e.g. when the component unmounts)
export function createRefresher(load, { minGapMs = 0, now = () => Date.now() } = {}) {
  let running = false;
  let queued = false;
  let urgent = false;
  let stopped = false;
  let lastStart = -Infinity;
  let timer = null;

  const wait = () => (urgent ? 0 : Math.max(0, lastStart + minGapMs - now()));

  async function run() {
    running = true;
    try {
      do {
        const ms = wait();
        if (ms > 0) {
          // Wait out the gap; a request meanwhile joins this load, an urgent one ends the wait.
          await new Promise((resolve) => {
            timer = { resolve, id: setTimeout(resolve, ms) };
          });
          timer = null;
          if (stopped) return;
        }
        queued = false;
        urgent = false;
        lastStart = now();
        try {
          await load();
        } catch (e) {
          console.error('refresh failed', e);
        }
      } while (queued && !stopped);
    } finally {
      running = false;
    }
  }

  function refresh({ immediate = false } = {}) {
    if (stopped) return;
    if (immediate) urgent = true;
    if (running) {
      queued = true;
      if (immediate && timer) {
        clearTimeout(timer.id);
        timer.resolve();
      }
      return;
    }
    run();
  }
  refresh.cancel = () => {
    stopped = true;
    queued = false;
    if (timer) {
      clearTimeout(timer.id);
      timer.resolve();
    }
  };
  refresh.isRunning = () => running;
  return refresh;
}

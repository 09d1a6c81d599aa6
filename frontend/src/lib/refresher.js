// Keeps event bursts from flooding the backend: at most one load in flight, and at most one more
// load queued behind it however many requests arrive meanwhile.
//
//   const refresh = createRefresher(async () => { ... });
//   refresh();          // starts a load, or marks one trailing load while one runs
//   refresh.cancel();   // drops the queued load (e.g. when the component unmounts)
export function createRefresher(load) {
  let running = false;
  let queued = false;
  let stopped = false;

  async function run() {
    running = true;
    try {
      do {
        queued = false;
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

  function refresh() {
    if (stopped) return;
    if (running) {
      queued = true;
      return;
    }
    run();
  }
  refresh.cancel = () => {
    stopped = true;
    queued = false;
  };
  refresh.isRunning = () => running;
  return refresh;
}

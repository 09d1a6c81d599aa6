// Session storage that fails quietly: without it a screen keeps its state only while shown.
export const sessionStore = {
  get(k) {
    try {
      return sessionStorage.getItem(k);
    } catch {
      return null;
    }
  },
  set(k, v) {
    try {
      sessionStorage.setItem(k, v);
    } catch {
      // unavailable
    }
  },
  remove(k) {
    try {
      sessionStorage.removeItem(k);
    } catch {
      // unavailable
    }
  },
};

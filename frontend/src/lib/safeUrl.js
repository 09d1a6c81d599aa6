// Only absolute http(s) addresses may be opened in the system browser.
export function isHttpUrl(value) {
  if (typeof value !== 'string') return false;
  const s = value.trim();
  if (!/^https?:\/\//i.test(s)) return false;
  try {
    const u = new URL(s);
    return (u.protocol === 'http:' || u.protocol === 'https:') && !!u.hostname;
  } catch {
    return false;
  }
}

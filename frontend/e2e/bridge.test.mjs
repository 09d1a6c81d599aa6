// The page over the loopback transport in Chromium: it loads with the token cookie, a call answers, and an
// event emitted by the backend reaches the page's event stream.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openApp, startBackend } from './harness.mjs';

test('the page loads, a call answers and an event arrives', async (t) => {
  const app = await openApp();
  t.after(() => app.close());
  const { page, backend } = app;

  // The start address leaves the token in a cookie and drops it from the address.
  assert.equal(page.url(), backend.baseURL);
  await page.waitForFunction(() => typeof window.__ferryDeliver === 'function' && document.body.children.length > 0);

  const greeting = await page.evaluate(async () => {
    const res = await fetch('/call/Greet', { method: 'POST', body: JSON.stringify(['Ann']) });
    return (await res.json()).result;
  });
  assert.equal(greeting, "Hello Ann, It's show time!");

  // A proxy saved from the page comes back as settings:proxy, without its user name.
  const event = await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const source = new EventSource('/events');
        const timer = setTimeout(() => reject(new Error('no settings:proxy event')), 10000);
        source.addEventListener('settings:proxy', (e) => {
          clearTimeout(timer);
          source.close();
          resolve(JSON.parse(e.data));
        });
        source.onopen = async () => {
          const res = await fetch('/call/SetConfig', {
            method: 'POST',
            body: JSON.stringify([{ key: 'proxy', value: 'socks5://u@127.0.0.1:1080' }]),
          });
          const answer = await res.json();
          if (!answer.result?.success) reject(new Error(`SetConfig answered ${JSON.stringify(answer)}`));
        };
      }),
  );
  assert.deepEqual(event, { success: true, enabled: true, display: 'socks5://127.0.0.1:1080' });
});

test('requests without the token, or from a foreign origin, are refused', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.stop());
  assert.equal((await fetch(backend.baseURL)).status, 403);
  assert.equal((await fetch(`${backend.baseURL}call/Greet`, { method: 'POST', body: '[]' })).status, 403);
  const foreign = await fetch(`${backend.baseURL}call/Greet`, {
    method: 'POST',
    body: '[]',
    headers: { 'X-Ferry-Token': backend.token, Origin: 'http://evil.example' },
  });
  assert.equal(foreign.status, 403);
  assert.equal(await backend.call('Greet', 'Bo'), "Hello Bo, It's show time!");
});

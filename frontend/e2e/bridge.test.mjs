// The page over the loopback transport in Chromium: it takes the token from the start address's
// fragment (never a cookie), calls answer with the token header, and an event emitted by the backend
// reaches the page's fetch-based event stream.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openApp, startBackend } from './harness.mjs';

// In the page: one event of the given name from /events, read as bridge.js reads it, after `trigger`.
async function nextEvent(page, name, triggerCall) {
  return page.evaluate(
    async ([name, triggerCall]) => {
      const token = sessionStorage.getItem('ferryToken');
      const controller = new AbortController();
      const res = await fetch('/events', { headers: { 'X-Ferry-Token': token }, signal: controller.signal });
      const reader = res.body.getReader();
      const decoder = new TextDecoder();
      let text = '';
      let triggered = false;
      const timer = setTimeout(() => controller.abort(), 10000);
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) throw new Error('the stream ended');
          text += decoder.decode(value, { stream: true });
          if (!triggered && text.includes(': connected')) {
            triggered = true;
            const answer = await (
              await fetch(`/call/${triggerCall[0]}`, {
                method: 'POST',
                headers: { 'X-Ferry-Token': token },
                body: JSON.stringify(triggerCall[1]),
              })
            ).json();
            if (!answer.result?.success) throw new Error(`${triggerCall[0]} answered ${JSON.stringify(answer)}`);
          }
          const m = new RegExp(`event: ${name}\\ndata: (.*)\\n\\n`).exec(text);
          if (m) return JSON.parse(m[1]);
        }
      } finally {
        clearTimeout(timer);
        controller.abort();
      }
    },
    [name, triggerCall],
  );
}

test('the page takes the token from the fragment, a call answers and an event arrives', async (t) => {
  const app = await openApp();
  t.after(() => app.close());
  const { page, backend } = app;

  // The token leaves the address bar for the tab's session storage; no cookie is set.
  await page.waitForFunction(() => typeof window.__ferryDeliver === 'function' && document.body.children.length > 0);
  assert.equal(page.url(), backend.baseURL);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('ferryToken')), backend.token);
  assert.deepEqual(await app.browser.context.cookies(), []);

  const greeting = await page.evaluate(async () => {
    const res = await fetch('/call/Greet', {
      method: 'POST',
      headers: { 'X-Ferry-Token': sessionStorage.getItem('ferryToken') },
      body: JSON.stringify(['Ann']),
    });
    return (await res.json()).result;
  });
  assert.equal(greeting, "Hello Ann, It's show time!");

  // A proxy saved from the page comes back as settings:proxy, without its user name.
  const event = await nextEvent(page, 'settings:proxy', ['SetConfig', [{ key: 'proxy', value: 'socks5://u@127.0.0.1:1080' }]]);
  assert.deepEqual(event, { success: true, enabled: true, display: 'socks5://127.0.0.1:1080' });

  // A reload keeps working with the token of the tab, and the page's own stream is open.
  await page.reload();
  await page.getByTestId('sidebar').waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('ferryToken')), backend.token);
});

test('the language can be chosen by the start address', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const { page } = browser;
  await page.goto(`${backend.baseURL}?lng=zh#token=${backend.token}`);
  await page.getByTestId('sidebar').waitFor();
  assert.equal(page.url(), `${backend.baseURL}?lng=zh`);
  assert.equal(await page.evaluate(() => localStorage.getItem('i18nextLng')), 'zh');
  assert.match(await page.getByTestId('sidebar').innerText(), /[\u4e00-\u9fff]/);
});

test('calls and events without the token, or from a foreign origin, are refused', async (t) => {
  const backend = await startBackend();
  t.after(() => backend.stop());
  assert.equal((await fetch(backend.baseURL)).status, 200); // the page itself holds nothing
  assert.equal((await fetch(`${backend.baseURL}call/Greet`, { method: 'POST', body: '[]' })).status, 403);
  assert.equal((await fetch(`${backend.baseURL}events`)).status, 403);
  const cookie = await fetch(`${backend.baseURL}call/Greet`, {
    method: 'POST',
    body: '[]',
    headers: { Cookie: `ferry_token_${backend.port}=${backend.token}` },
  });
  assert.equal(cookie.status, 403);
  const foreign = await fetch(`${backend.baseURL}call/Greet`, {
    method: 'POST',
    body: '[]',
    headers: { 'X-Ferry-Token': backend.token, Origin: 'http://evil.example' },
  });
  assert.equal(foreign.status, 403);
  assert.equal(await backend.call('Greet', 'Bo'), "Hello Bo, It's show time!");
});

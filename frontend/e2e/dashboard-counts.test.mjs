// The Dashboard's recent tasks with the largest counts a list can hold, in the desktop window's size
// (1024 × 640): the file counts are shown whole in both languages (screenshots in tests/artifacts/).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { openApp } from './harness.mjs';
import { artifacts, reloadShell, setLook } from './helpers.mjs';

const task = (i, type, status, downloaded, total) => ({
  id: 100 - i,
  taskId: `1b4e28ba-2fa1-11d2-883f-00000000000${i}`,
  type,
  status,
  downloadedFiles: downloaded,
  totalFiles: total,
  createdAt: '2026-06-10T09:30:00Z',
  startedAt: '2026-06-10T09:30:00Z',
});
const TASKS = [
  task(1, 'batch', 'completed_with_failures', 100000, 100000),
  task(2, 'batch', 'downloading', 99999, 100000),
  task(3, 'recovery', 'checking_comments', 20000, 20000),
  task(4, 'monitor', 'completed', 12345, 67890),
  task(5, 'manual', 'cancelled', 1, 3),
];

let app;
before(async () => {
  app = await openApp();
  await app.page.setViewportSize({ width: 1024, height: 640 });
  // The task list is answered by the test; everything else by the backend.
  await app.page.route('**/call/GetDownloadList', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ result: { success: true, tasks: TASKS } }) }),
  );
});
after(() => app?.close());

test('five- and six-digit file counts fit their column in both languages', async () => {
  const { page } = app;
  mkdirSync(artifacts, { recursive: true });
  for (const lng of ['en', 'zh']) {
    await setLook(page, lng, 'light');
    await reloadShell(page);
    await page.locator('[data-task-status]').nth(TASKS.length - 1).waitFor();
    const cells = await page.getByTestId('task-files').evaluateAll((els) =>
      els.map((e) => ({ text: e.textContent, cut: e.scrollWidth > e.clientWidth, right: Math.round(e.getBoundingClientRect().right) })),
    );
    assert.equal(cells.length, TASKS.length);
    for (const c of cells) assert.equal(c.cut, false, `"${c.text}" is cut (${lng})`);
    assert.ok(cells[0].text.includes('100000 / 100000'), cells[0].text);
    assert.equal(new Set(cells.map((c) => c.right)).size, 1, `counts end in one column (${lng})`);
    await page.screenshot({ path: path.join(artifacts, `dashboard-counts-${lng}.png`) });
  }
  await setLook(page);
});

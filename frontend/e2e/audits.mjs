// What the journeys check on the page as it stands: axe-core's serious and critical violations, and
// the layout faults a small window or a large zoom brings (controls out of reach, text run into its
// neighbour or wrapped a character a line, the frame's parts over one another, the screen scrolling
// sideways, file names too narrow to read). Each returns a list of "rule: element (why)" texts.
import { createRequire } from 'node:module';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

export async function axeProblems(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: axePath });
  return page.evaluate(async () => {
    const res = await window.axe.run(document, { resultTypes: ['violations'] });
    return res.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.slice(0, 3).map((n) => `${v.id}: ${n.target.join(' ')} (${n.failureSummary.split('\n').slice(1, 2).join('').trim()})`));
  });
}

// Waits until the page stands still: no list loading, and every finite animation or transition (a
// dialog's fade-in) at its end, so colours and boxes are read as the user sees them.
export async function settled(page) {
  await page.locator('[data-testid="downloads-loading"]').waitFor({ state: 'detached' });
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ),
  );
}

// The narrowest a file name's cell may be.
export const MIN_NAME_PX = 80;

// Runs in the page: every layout fault found, and the figures behind them.
function pageLayout(minNamePx) {
  const problems = [];
  const shown = (el) => {
    const s = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    return s.display !== 'none' && s.visibility !== 'hidden' && r.width > 0 && r.height > 0;
  };
  const label = (el) => {
    const id = el.dataset?.testid ? `[${el.dataset.testid}]` : '';
    const words = (el.getAttribute('aria-label') || el.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 24);
    return `${el.tagName.toLowerCase()}${id} "${words}"`;
  };
  const srOnly = (el) => !!el.closest('.sr-only');

  // A control is in reach when it lies inside the window, or inside a box that scrolls to it.
  let offScreen = 0;
  for (const el of document.querySelectorAll('a[href],button,input,select,textarea,[tabindex]:not([tabindex="-1"])')) {
    if (!shown(el) || srOnly(el)) continue;
    const r = el.getBoundingClientRect();
    let reach = 'window';
    for (let p = el.parentElement; p && p !== document.documentElement; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const b = p.getBoundingClientRect();
      const outX = r.left < b.left - 1 || r.right > b.right + 1;
      const outY = r.top < b.top - 1 || r.bottom > b.bottom + 1;
      if ((outX && !/auto|scroll/.test(s.overflowX)) || (outY && !/auto|scroll/.test(s.overflowY))) reach = 'clipped';
      else if (outX || outY) reach = 'scrolls';
      if (reach !== 'window') break;
    }
    const outside = r.left < -1 || r.top < -1 || r.right > innerWidth + 1 || r.bottom > innerHeight + 1;
    if (reach === 'clipped' || (reach === 'window' && outside)) {
      offScreen++;
      if (offScreen <= 5) problems.push(`off-screen: ${label(el)} at ${Math.round(r.left)},${Math.round(r.top)}`);
    }
  }

  // Text that runs out of its box into its neighbour (a box that cuts it with an ellipsis is fine).
  let overflowing = 0;
  for (const el of document.querySelectorAll('body *')) {
    if (!shown(el) || srOnly(el) || !el.firstChild) continue;
    if (![...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
    const s = getComputedStyle(el);
    if (s.display.startsWith('inline') && s.display !== 'inline-block' && s.display !== 'inline-flex') continue;
    if (s.overflowX !== 'visible' || el.scrollWidth <= el.clientWidth + 1) continue;
    overflowing++;
    if (overflowing <= 5) problems.push(`text runs out: ${label(el)} (${el.scrollWidth} in ${el.clientWidth} px)`);
  }

  // Text wrapped about a character a line.
  let narrowText = 0;
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const chars = [...n.textContent.replace(/\s/g, '')].length;
    if (chars < 4 || !n.parentElement || !shown(n.parentElement) || srOnly(n.parentElement)) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
    if (lines >= 3 && chars / lines < 2.5) {
      narrowText++;
      if (narrowText <= 5) problems.push(`one character a line: ${label(n.parentElement)} (${chars} characters on ${lines} lines)`);
    }
  }

  // The frame's parts side by side, never over one another.
  const parts = ['header', 'sidebar', 'main', 'status-bar'].map((id) => [id, document.querySelector(`[data-testid="${id}"]`)]);
  for (let i = 0; i < parts.length; i++) {
    for (let j = i + 1; j < parts.length; j++) {
      const [a, ea] = parts[i];
      const [b, eb] = parts[j];
      if (!ea || !eb) continue;
      const r = ea.getBoundingClientRect();
      const q = eb.getBoundingClientRect();
      const w = Math.min(r.right, q.right) - Math.max(r.left, q.left);
      const h = Math.min(r.bottom, q.bottom) - Math.max(r.top, q.top);
      if (w > 1 && h > 1) problems.push(`overlap: ${a} and ${b} (${Math.round(w)}×${Math.round(h)} px)`);
    }
  }

  // The screen scrolls up and down only; what is wider scrolls in a box of its own.
  const main = document.querySelector('[data-testid="main"]');
  if (main && main.scrollWidth > main.clientWidth + 1) problems.push(`sideways: the screen is ${main.scrollWidth} px wide in ${main.clientWidth}`);

  // A name squeezed to nothing still counts: only a name not rendered at all is left out.
  const names = [...document.querySelectorAll('[data-testid="item-name"]')]
    .filter((el) => el.getClientRects().length > 0 && !srOnly(el))
    .map((el) => el.getBoundingClientRect().width);
  const narrowest = names.length ? Math.round(Math.min(...names)) : null;
  if (narrowest !== null && narrowest < minNamePx) problems.push(`file names ${narrowest} px wide`);
  return { problems, figures: { offScreen, overflowing, narrowText, narrowestName: narrowest } };
}

export function layoutAudit(page) {
  return page.evaluate(pageLayout, MIN_NAME_PX);
}

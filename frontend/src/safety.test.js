// @vitest-environment node
// Backend, engine and Telegram texts reach the page as plain text only: no source of the page may
// write HTML from a value.
import { describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';

function sources(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return sources(p);
    return /\.(js|jsx)$/.test(e.name) && !/\.test\.jsx?$/.test(e.name) ? [p] : [];
  });
}

describe('page sources', () => {
  it('never insert HTML', () => {
    const bad = [];
    for (const file of sources(__dirname)) {
      const text = fs.readFileSync(file, 'utf8');
      for (const pattern of [/dangerouslySetInnerHTML/, /\.(inner|outer)HTML\s*=/, /insertAdjacentHTML/, /document\.write\s*\(/]) {
        if (pattern.test(text)) bad.push(`${path.relative(__dirname, file)}: ${pattern}`);
      }
    }
    expect(bad).toEqual([]);
  });
});

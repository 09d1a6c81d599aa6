// Finds the message keys that the C++ sources can send to the page (used by the tests only).
//
// A key is taken from:
//  - any string literal that is a full key ("common:errors.x") or a bare "messages.x" key;
//  - the first literal argument of i18nmsg's Key / New / Wrap;
//  - the key literal of AppendLogI18n, and of any call that passes a log level literal followed by
//    a key literal ("info", "app_started"), which also covers wrappers of the journal;
//  - "key":"..." members written out inside string literals, {"key", "..."} JSON initialisers and
//    assignments key = "..." (message-key JSON built by hand).
// Bare keys of journal calls belong to logs:messages; other bare keys to messages.* of the screen
// that shows them.
import fs from 'node:fs';
import path from 'node:path';
import { NAMESPACES } from './index.js';

const SOURCE_EXT = new Set(['.cpp', '.cc', '.cxx', '.h', '.hpp', '.hh', '.inc']);
// The stand-in engine (standin-engine/) and build tools speak no message keys; tests may use made-up ones.
const SKIP_DIRS = new Set(['.git', 'node_modules', 'frontend', 'tests', 'bench', 'dist', 'third_party', 'docs', 'standin-engine', 'tools']);

export function sourceFiles(root) {
  const out = [];
  const walk = (dir) => {
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const e of entries) {
      if (e.isDirectory()) {
        if (SKIP_DIRS.has(e.name) || e.name.startsWith('build') || e.name.startsWith('.')) continue;
        walk(path.join(dir, e.name));
      } else if (e.isFile() && SOURCE_EXT.has(path.extname(e.name))) {
        out.push(path.join(dir, e.name));
      }
    }
  };
  walk(root);
  return out.sort();
}

// Splits C++ text into code (comments removed, literals replaced by a marker "\uE000N\uE000", a private-use character no source holds) and
// the list of literal contents (escapes decoded; adjacent literals are joined as the compiler does).
export function tokenize(src) {
  const literals = [];
  let code = '';
  let i = 0;
  const n = src.length;
  const decode = (raw) =>
    raw.replace(/\\(u[0-9a-fA-F]{4}|x[0-9a-fA-F]+|[0-7]{1,3}|.)/g, (_, e) => {
      if (e[0] === 'u') return String.fromCharCode(parseInt(e.slice(1), 16));
      if (e[0] === 'x') return String.fromCharCode(parseInt(e.slice(1), 16));
      if (/^[0-7]/.test(e)) return String.fromCharCode(parseInt(e, 8));
      return { n: '\n', t: '\t', r: '\r', 0: '\0' }[e] ?? e;
    });
  const pushLiteral = (text) => {
    // Adjacent literals ("a" "b") form one literal.
    const m = code.match(/\uE000(\d+)\uE000\s*$/);
    if (m) {
      literals[Number(m[1])] += text;
      return;
    }
    literals.push(text);
    code += `\uE000${literals.length - 1}\uE000`;
  };
  while (i < n) {
    const c = src[i];
    if (c === '/' && src[i + 1] === '/') {
      while (i < n && src[i] !== '\n') i++;
      continue;
    }
    if (c === '/' && src[i + 1] === '*') {
      const end = src.indexOf('*/', i + 2);
      i = end < 0 ? n : end + 2;
      code += ' ';
      continue;
    }
    // Raw string literal, with an optional encoding prefix: R"delim( ... )delim"
    const raw = /^(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(/.exec(src.slice(i, i + 24));
    if (raw && (i === 0 || !/[A-Za-z0-9_]/.test(src[i - 1]))) {
      const close = `)${raw[1]}"`;
      const start = i + raw[0].length;
      const end = src.indexOf(close, start);
      const stop = end < 0 ? n : end;
      pushLiteral(src.slice(start, stop));
      i = end < 0 ? n : end + close.length;
      continue;
    }
    if (c === '"') {
      let j = i + 1;
      while (j < n && src[j] !== '"' && src[j] !== '\n') j += src[j] === '\\' ? 2 : 1;
      pushLiteral(decode(src.slice(i + 1, j)));
      i = j + 1;
      continue;
    }
    if (c === "'") {
      // character literal, or a digit separator (1'000'000)
      if (i > 0 && /[0-9A-Fa-f]/.test(src[i - 1]) && /[0-9A-Fa-f]/.test(src[i + 1] ?? '')) {
        i++;
        continue;
      }
      let j = i + 1;
      while (j < n && src[j] !== "'" && src[j] !== '\n') j += src[j] === '\\' ? 2 : 1;
      code += '0';
      i = j + 1;
      continue;
    }
    code += c;
    i++;
  }
  return { code, literals };
}

const NS_ALT = NAMESPACES.join('|');
const FULL_KEY = new RegExp(`^(?:${NS_ALT}):[A-Za-z0-9_]+(?:\\.[A-Za-z0-9_]+)*$`);
const BARE_KEY = /^[A-Za-z0-9_]+(?:\.[A-Za-z0-9_]+)*$/;
const MESSAGES_KEY = /^messages\.[A-Za-z0-9_]+(?:\.[A-Za-z0-9_]+)*$/;
const LIT = '\\uE000(\\d+)\\uE000';
// Event names that look like full keys ("settings:proxy") are not message keys.
const EVENT_NAMES = new Set(['account:status', 'settings:proxy']);
const LEVELS = new Set(['debug', 'info', 'warn', 'warning', 'error']);

function lineOf(code, index) {
  let line = 1;
  for (let k = 0; k < index; k++) if (code.charCodeAt(k) === 10) line++;
  return line;
}

// Returns [{key, kind: 'full'|'journal'|'bare', where}] for one source text.
export function scanSource(src, file = '<source>') {
  const { code, literals } = tokenize(src);
  const found = [];
  const add = (key, kind, index) => found.push({ key, kind, where: `${file}:${lineOf(code, index)}` });

  // Every literal: full keys, bare "messages." keys and "key":"..." members inside JSON text.
  const litRe = new RegExp(LIT, 'g');
  for (let m; (m = litRe.exec(code)); ) {
    const text = literals[Number(m[1])];
    const s = text.trim();
    if (EVENT_NAMES.has(s)) continue;
    if (FULL_KEY.test(s)) add(s, 'full', m.index);
    else if (MESSAGES_KEY.test(s)) add(s, 'bare', m.index);
    for (const j of text.matchAll(/"key"\s*:\s*"([^"\\]+)"/g)) {
      const k = j[1].trim();
      if (FULL_KEY.test(k)) add(k, 'full', m.index);
      else if (BARE_KEY.test(k)) add(k, 'bare', m.index);
    }
  }

  const usesI18nmsg = /using\s+namespace\s+(?:::)?(?:ferry::)?i18nmsg\b|namespace\s+i18nmsg\b|using\s+(?:::)?(?:ferry::)?i18nmsg::(?:Key|New|Wrap)\b/.test(
    code,
  );
  const callRe = new RegExp(`(\\bi18nmsg\\s*::\\s*)?\\b(Key|New|Wrap)\\s*\\(\\s*${LIT}`, 'g');
  for (let m; (m = callRe.exec(code)); ) {
    if (!m[1] && !usesI18nmsg) continue;
    const k = literals[Number(m[3])].trim();
    if (FULL_KEY.test(k)) continue; // already taken as a full key
    if (BARE_KEY.test(k)) add(k, 'bare', m.index);
  }

  // key = "x" (a member or variable named key) and {"key", "x"} (message-key JSON built in code).
  const assignRe = new RegExp(`(?:^|[^A-Za-z0-9_])key\\s*=(?!=)\\s*${LIT}|\\{\\s*${LIT}\\s*,\\s*${LIT}\\s*\\}`, 'g');
  for (let m; (m = assignRe.exec(code)); ) {
    let k;
    if (m[1] !== undefined) k = literals[Number(m[1])].trim();
    else if (literals[Number(m[2])] === 'key') k = literals[Number(m[3])].trim();
    else continue;
    if (!FULL_KEY.test(k) && BARE_KEY.test(k)) add(k, 'bare', m.index);
  }

  const journalRe = new RegExp(`\\bAppendLogI18n\\s*\\([^,()]*(?:\\([^()]*\\))?[^,()]*,\\s*${LIT}`, 'g');
  for (let m; (m = journalRe.exec(code)); ) {
    const k = literals[Number(m[1])].trim();
    if (BARE_KEY.test(k)) add(k, FULL_KEY.test(k) ? 'full' : 'journal', m.index);
  }
  const levelRe = new RegExp(`\\(\\s*${LIT}\\s*,\\s*${LIT}`, 'g');
  for (let m; (m = levelRe.exec(code)); ) {
    const level = literals[Number(m[1])].trim().toLowerCase();
    if (!LEVELS.has(level)) continue;
    const k = literals[Number(m[2])].trim();
    if (!FULL_KEY.test(k) && BARE_KEY.test(k) && /[a-z]_[a-z0-9]/.test(k)) add(k, 'journal', m.index);
  }
  return found;
}

export function scanRepository(root) {
  const all = [];
  for (const file of sourceFiles(root)) {
    const rel = path.relative(root, file);
    all.push(...scanSource(fs.readFileSync(file, 'utf8'), rel));
  }
  return all;
}

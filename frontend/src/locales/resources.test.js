// @vitest-environment node
import { describe, expect, it } from 'vitest';
import path from 'node:path';
import { NAMESPACES, resources } from './index.js';
import { scanRepository, scanSource } from './scanBackendKeys.js';

function flatten(tree, prefix = '', out = {}) {
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v && typeof v === 'object') flatten(v, key, out);
    else out[key] = v;
  }
  return out;
}

const flat = {
  en: Object.fromEntries(NAMESPACES.map((ns) => [ns, flatten(resources.en[ns])])),
  zh: Object.fromEntries(NAMESPACES.map((ns) => [ns, flatten(resources.zh[ns])])),
};

// Plural forms (key_one, key_other, ...) are one key: each language holds the forms its own plural
// rules use (English one and other, Chinese other only).
const PLURAL = /_(zero|one|two|few|many|other)$/;
function folded(texts) {
  const forms = {};
  for (const [k, v] of Object.entries(texts)) (forms[k.replace(PLURAL, '')] ??= []).push(v);
  // The forms joined, or a non-text when one of them is not a text.
  return Object.fromEntries(
    Object.entries(forms).map(([k, vs]) => [k, vs.every((v) => typeof v === 'string' && v.trim()) ? vs.join(' ') : null]),
  );
}

const placeholders = (s) => [...new Set([...String(s).matchAll(/\{\{\s*([^}]+?)\s*\}\}/g)].map((m) => m[1]))].sort();
const tags = (s) => [...String(s).matchAll(/<\/?(\d+)>/g)].map((m) => m[0]).sort();

describe('resources', () => {
  it('hold the same keys, placeholders and tag pairs in both languages, all non-empty texts', () => {
    const problems = [];
    for (const ns of NAMESPACES) {
      const en = folded(flat.en[ns]);
      const zh = folded(flat.zh[ns]);
      for (const k of Object.keys(en)) if (!(k in zh)) problems.push(`zh lacks ${ns}:${k}`);
      for (const k of Object.keys(zh)) if (!(k in en)) problems.push(`en lacks ${ns}:${k}`);
      for (const k of Object.keys(en)) {
        if (!(k in zh)) continue;
        for (const [lang, v] of [['en', en[k]], ['zh', zh[k]]]) {
          if (typeof v !== 'string' || !v.trim()) problems.push(`${lang} ${ns}:${k} is not a text`);
        }
        if (placeholders(en[k]).join() !== placeholders(zh[k]).join()) {
          problems.push(`${ns}:${k} placeholders differ: ${placeholders(en[k])} / ${placeholders(zh[k])}`);
        }
        if (tags(en[k]).join() !== tags(zh[k]).join()) problems.push(`${ns}:${k} tags differ`);
      }
    }
    expect(problems).toEqual([]);
  });
});

// A key with a count may stand in its plural forms only (i18next picks them by the count).
function hasText(lang, ns, keyPath) {
  const texts = flat[lang][ns];
  return typeof texts?.[keyPath] === 'string' || typeof texts?.[`${keyPath}_other`] === 'string';
}

function resolves(entry) {
  const { key, kind } = entry;
  const both = (ns, p) => hasText('en', ns, p) && hasText('zh', ns, p);
  if (kind === 'full') {
    const i = key.indexOf(':');
    return both(key.slice(0, i), key.slice(i + 1));
  }
  const p = key.startsWith('messages.') ? key : `messages.${key}`;
  if (kind === 'journal') return both('logs', p);
  return NAMESPACES.some((ns) => both(ns, p));
}

describe('backend message keys', () => {
  it('are found in the forms the sources write them', () => {
    const src = `
      // i18nmsg::Key("common:errors.in_a_comment") is not code
      #include "core/i18nmsg/i18nmsg.h"
      using namespace ferry::i18nmsg;
      auto a = i18nmsg::Key("common:errors.key_required");
      auto b = Wrap("download_failed", {{"x", 1}}, cause);
      auto c = ferry::i18nmsg::New(
          "common:errors.export_"
          "timeout");
      AppendLogI18n(level(), "app_started", json::object(), "app");
      journal("warning", "batch_ns_busy_retry", args);
      std::string d = "messages.enter_namespace";
      const char* e = R"({"args":{},"key":"download_no_permission"})";
      std::string f = "{\\"key\\":\\"common:status.monitor_enabled\\"}";
      log("info", "plain words here");
      k.key = "download_flood_wait"; if (key == "not_this_one") {}
      json j = {{"key", "download_timeout"}, {"args", json::object()}};
      char g = 'x'; int h = 1'000;
    `;
    const got = scanSource(src, 'x.cpp').map(({ key, kind }) => `${kind} ${key}`);
    expect(got.sort()).toEqual(
      [
        'full common:errors.key_required',
        'bare download_failed',
        'full common:errors.export_timeout',
        'journal app_started',
        'journal batch_ns_busy_retry',
        'bare messages.enter_namespace',
        'bare download_no_permission',
        'full common:status.monitor_enabled',
        'bare download_flood_wait',
        'bare download_timeout',
      ].sort(),
    );
  });

  it('every key the C++ sources can emit has a text in both languages', () => {
    const root = path.resolve(__dirname, '../../..');
    const found = scanRepository(root);
    expect(found.length).toBeGreaterThan(50); // the scan reads the sources at all
    const missing = found
      .filter((e) => !resolves(e))
      .map((e) => `${e.kind} ${e.key} (${e.where})`);
    expect([...new Set(missing)]).toEqual([]);
  }, 60000); // reads every C++ source: allow a slow or busy machine
});

/*
 * Fetches the newest version record, first from the hosted backend's REST table and, when that
 * yields nothing, from a fallback JSON document, then compares it with the running version and
 * tells the page through the event update:prompt. Each loader returns nullopt on any network,
 * status, parse or shape failure, which is what lets CheckForUpdates move on to the fallback.
 * Versions parse into numeric segments plus an optional pre-release tag, with build metadata after
 * '+' dropped. The automatic check runs once on a detached thread after a delay that
 * setUpdateCheckDelay sets, and emits only when an update is offered; a manual check reports every
 * outcome.
 */
#include "update/update_check.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "core/app.h"
#include "core/args.h"
#include "core/registry.h"
#include "core/net/http_client.h"
#include "core/db/settings.h"
#include "support/gocompat.h"
#include "platform/shell.h"

namespace ferry {
namespace {

using gocompat::trimSpace;

// Asks for the newest row only, ordered by created_at descending with limit 1. The selected
// columns are exactly the ones readRow reads.
const char* const kVersionQuery =
    "/rest/v1/app_versions?select=version,download_url,url_windows,url_macos,url_macos_intel,"
    "url_macos_apple,notes,notes_zh,notes_en,force_update,notify_mode&order=created_at.desc&limit=1";

// Milliseconds the start-up check sleeps. It is atomic because setUpdateCheckDelay writes it and
// the detached check thread reads it.
std::atomic<int64_t> gDelayMs{3000};

// A text member: absent or null reads as "", a text is trimmed, anything else fails the record.
bool readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // The comma expression clears out and then yields true, so a missing column overwrites any
  // earlier value with empty text.
  if (it == obj.end() || it->is_null()) return out.clear(), true;
  if (!it->is_string()) return false;
  out = trimSpace(it->get<std::string>());
  return true;
}

// Same rules as readText, for a boolean: absent or null reads as false, and any other non-boolean
// fails the whole record.
bool readBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out = false, true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// A null row counts as read and leaves info at its defaults; any other non-object fails. The &&
// chain stops at the first badly typed column and leaves later fields unset, so the caller drops
// the record.
bool readRow(const json& row, updateInfo& info) {
  if (row.is_null()) return true;
  if (!row.is_object()) return false;
  return readText(row, "version", info.Version) && readText(row, "download_url", info.URL) &&
         readText(row, "url_windows", info.URLWindows) && readText(row, "url_macos", info.URLMacOS) &&
         readText(row, "url_macos_intel", info.URLMacIntel) && readText(row, "url_macos_apple", info.URLMacApple) &&
         readText(row, "notes", info.Notes) && readText(row, "notes_zh", info.NotesZH) &&
         readText(row, "notes_en", info.NotesEN) && readBool(row, "force_update", info.ForceUpdate) &&
         readText(row, "notify_mode", info.NotifyMode);
}

// Decimal digits only, fitting a signed 64-bit integer.
std::optional<int64_t> digits(const std::string& s) {
  // Signs and spaces are rejected, so "+1" or "-1" as a segment fails. The unsigned char cast
  // keeps isdigit defined for bytes above 127.
  if (s.empty()) return std::nullopt;
  for (unsigned char c : s)
    if (!std::isdigit(c)) return std::nullopt;
  return gocompat::atoi(s);
}

// A numeric pre-release identifier: digits, optionally after a minus sign.
std::optional<int64_t> numericIdentifier(const std::string& s) {
  // Only the first byte may be a minus. For example, "-3" and "12" are numeric, while "-", "" and
  // "rc1" are not.
  if (s.empty()) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(s[j]))) return std::nullopt;
  return gocompat::atoi(s);
}

// Keeps empty pieces: "a..b" gives "a", "", "b", and "" gives one empty piece, so callers can
// detect empty segments.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return parts;
    start = p + 1;
  }
}

// Without a window, CheckForUpdates answers "error" before any network call.
bool hasWindowContext() { return app().ctx() != nullptr; }

}  // namespace

// Returns nullopt in any of these cases: the backend URL or key is unset; a transport error; a
// non-200 or incomplete response; a body that is not a non-empty JSON array; any row failing
// readRow; or a first row without a version.
std::optional<updateInfo> loadUpdateInfoFromSupabase() {
  SupabaseCfg cfg = getSupabaseCfg();
  if (cfg.url.empty() || cfg.key.empty()) return std::nullopt;
  std::string base = cfg.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest req;
  req.url = base + kVersionQuery;
  req.headers = {{"apikey", cfg.key}, {"Authorization", "Bearer " + cfg.key}};
  req.secrets = {cfg.key};
  Err err;
  HttpResponse resp = getHTTPClient(std::chrono::seconds(5))->send(req, &err);
  if (err || resp.status != 200 || !resp.complete) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which is not an array and so leads to
  // nullopt.
  json rows = json::parse(resp.body, nullptr, false);
  if (!rows.is_array() || rows.empty()) return std::nullopt;
  // Every row is decoded, not just the first, so a malformed later row also rejects the result.
  std::vector<updateInfo> decoded(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (!readRow(rows[i], decoded[i])) return std::nullopt;
  if (decoded[0].Version.empty()) return std::nullopt;
  return decoded[0];
}

std::optional<updateInfo> loadUpdateInfoFromURL() {
  // The fallback needs only a version; url and notes may be missing. The backend-only fields stay
  // empty, so selectDownloadURL ends at URL.
  std::string address = trimSpace(database::GetConfig("updateCheckUrl"));
  if (address.empty()) return std::nullopt;
  HttpRequest req;
  req.url = address;
  req.deadline = std::chrono::seconds(5);
  Err err;
  // Unlike the backend call, this request goes through the proxy client with a per-request
  // deadline.
  HttpResponse resp = GetProxyClient()->send(req, &err);
  if (err || resp.status != 200 || !resp.complete) return std::nullopt;
  json doc = json::parse(resp.body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  updateInfo info;
  if (!readText(doc, "version", info.Version) || !readText(doc, "url", info.URL) ||
      !readText(doc, "notes", info.Notes) || info.Version.empty())
    return std::nullopt;
  return info;
}

// The processor choice is made at compile time. An x86-64 build prefers URLMacIntel, an arm64
// build prefers URLMacApple, and any other build goes straight to URLMacOS. URLWindows is never
// chosen here.
std::string selectDownloadURL(const updateInfo& info) {
#if defined(__x86_64__)
  if (auto u = trimSpace(info.URLMacIntel); !u.empty()) return u;
#elif defined(__aarch64__)
  if (auto u = trimSpace(info.URLMacApple); !u.empty()) return u;
#endif
  if (auto u = trimSpace(info.URLMacOS); !u.empty()) return u;
  return trimSpace(info.URL);
}

std::string normalizeUpdateNotifyMode(const updateInfo& info) {
  // ForceUpdate outranks notify_mode. Otherwise the mode is case-folded, so " Silent " becomes
  // "silent", and anything unrecognized, including empty, becomes "optional".
  if (info.ForceUpdate) return "force";
  std::string mode = trimSpace(info.NotifyMode);
  for (auto& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return mode == "force" || mode == "silent" ? mode : "optional";
}

// Example: "v1.2.3-rc.1+build" gives numbers {1,2,3} and prerelease "rc.1", while "1.2+meta" gives
// no tag. A 'v' and then a 'V' may both be stripped, so "vV1" parses. On error the result is empty
// and *err is set; on success *err is cleared.
ParsedVersion parseVersion(const std::string& text, Err* err) {
  ParsedVersion v;
  auto failWith = [&](std::string msg) {
    if (err) *err = makeError(std::move(msg));
    return ParsedVersion{};
  };
  std::string s = trimSpace(text);
  if (s.empty()) return failWith("empty version");
  if (s.rfind('v', 0) == 0) s.erase(0, 1);
  if (s.rfind('V', 0) == 0) s.erase(0, 1);
  // The first '-' or '+' ends the numeric core. When '+' comes first, everything after it, hyphens
  // included, is metadata and is ignored.
  if (auto p = s.find_first_of("-+"); p != std::string::npos) {
    if (s[p] == '-') {
      std::string tag = trimSpace(s.substr(p + 1));
      if (auto plus = tag.find('+'); plus != std::string::npos) tag = trimSpace(tag.substr(0, plus));
      if (tag.empty()) return failWith("version " + gocompat::quoteGo(text) + " has an empty pre-release tag");
      v.prerelease = tag;
    }
    s = trimSpace(s.substr(0, p));
  }
  if (s.empty()) return failWith("version " + gocompat::quoteGo(text) + " has no numeric part");
  for (const auto& part : split(s, '.')) {
    std::string seg = trimSpace(part);
    if (seg.empty()) return failWith("version " + gocompat::quoteGo(text) + " has an empty segment");
    auto n = digits(seg);
    if (!n)
      return failWith("version segment " + gocompat::quoteGo(seg) + " in " + gocompat::quoteGo(text) +
                      " is not a number");
    v.numbers.push_back(*n);
  }
  if (err) *err = nullptr;
  return v;
}

// Identifiers are compared in pairs. Two numbers compare by value, a number ranks below text, and
// two texts compare by byte order. When one list is a prefix of the other, the shorter ranks
// lower. For example, "alpha.2" < "alpha.10" because 2 < 10, and "rc" < "rc.1".
int comparePrerelease(const std::string& a, const std::string& b) {
  auto pa = split(a, '.'), pb = split(b, '.');
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    auto na = numericIdentifier(pa[i]), nb = numericIdentifier(pb[i]);
    if (na && nb) {
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (na) {
      return -1;
    } else if (nb) {
      return 1;
    } else if (int c = pa[i].compare(pb[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

// Missing trailing segments count as zero, so "1.2" equals "1.2.0". With equal numbers, a release
// is newer than its pre-release ("1.0" over "1.0-rc") but never the reverse, and two tags are
// ordered by comparePrerelease. A parse failure returns false with *err prefixed "latest:" or
// "current:".
bool isNewerVersion(const std::string& latest, const std::string& current, Err* err) {
  Err e;
  ParsedVersion l = parseVersion(latest, &e);
  if (e) {
    if (err) *err = makeError("latest: " + errText(e));
    return false;
  }
  ParsedVersion c = parseVersion(current, &e);
  if (e) {
    if (err) *err = makeError("current: " + errText(e));
    return false;
  }
  if (err) *err = nullptr;
  size_t n = std::max(l.numbers.size(), c.numbers.size());
  l.numbers.resize(n, 0);
  c.numbers.resize(n, 0);
  for (size_t i = 0; i < n; ++i)
    if (l.numbers[i] != c.numbers[i]) return l.numbers[i] > c.numbers[i];
  if (l.prerelease.empty()) return !c.prerelease.empty();
  if (c.prerelease.empty()) return false;
  return comparePrerelease(l.prerelease, c.prerelease) > 0;
}

std::string GetAppVersion() {
  std::string v = trimSpace(appVersion());
  return v.empty() ? "dev" : v;
}

// Tries the backend first, then the fallback document. notify reaches the page only for a manual
// check, so automatic failures and up-to-date results stay silent. Silent mode and the skip
// setting apply only to automatic checks, so a manual check always prompts for a newer version.
std::string CheckForUpdates(bool manual) {
  if (!hasWindowContext()) return "error";
  auto notify = [&](json payload) {
    if (manual) emitEvent("update:prompt", payload);
  };
  std::optional<updateInfo> info = loadUpdateInfoFromSupabase();
  if (!info) info = loadUpdateInfoFromURL();
  if (!info) {
    notify({{"kind", "network_error"}});
    return "error";
  }
  std::string latest = trimSpace(info->Version);
  // Uses the raw appVersion rather than GetAppVersion, so a blank build version fails as
  // invalid_version instead of being parsed as "dev".
  std::string current = trimSpace(appVersion());
  if (latest.empty() || current.empty()) {
    notify({{"kind", "invalid_version"}});
    return "error";
  }
  Err err;
  bool newer = isNewerVersion(latest, current, &err);
  if (err) {
    notify({{"kind", "unparsable_version"}});
    return "error";
  }
  if (!newer) {
    notify({{"kind", "up_to_date"}, {"current", current}});
    return "latest";
  }
  std::string mode = normalizeUpdateNotifyMode(*info);
  if (!manual) {
    if (mode == "silent") return "silent";
    // This is an exact text match, so a skipped version is honoured only while it is still the
    // newest one.
    if (trimSpace(database::GetConfig("skipUpdateVersion")) == latest) return "skipped";
  }
  // Only an absolute web address goes to the page, which hands it to the system browser.
  std::string url = selectDownloadURL(*info);
  if (!platform::isExternalLink(url)) url.clear();
  emitEvent("update:prompt", json{{"kind", mode == "force" ? "force_update" : "update_available"},
                                  {"current", current},
                                  {"latest", latest},
                                  {"notes", trimSpace(info->Notes)},
                                  {"notesZh", trimSpace(info->NotesZH)},
                                  {"notesEn", trimSpace(info->NotesEN)},
                                  {"downloadUrl", url},
                                  {"manual", manual}});
  return "prompted";
}

// Stores milliseconds. The start-up thread reads the value once, when it begins sleeping.
void setUpdateCheckDelay(std::chrono::milliseconds delay) { gDelayMs = delay.count(); }

FERRY_OPERATION(CheckForUpdates) { return CheckForUpdates(valueBool(argAt(args, 0))); }

FERRY_OPERATION(GetAppVersion) { return GetAppVersion(); }

// The action is trimmed only for matching; the unknown-action error quotes the untrimmed text.
// "quit" asks the window shell to quit when one exists, "skip" with a blank version saves nothing
// and still succeeds, and "later" does nothing.
FERRY_OPERATION(UpdatePromptAction) {
  const std::string action = valueText(argAt(args, 0));
  const std::string trimmed = trimSpace(action);
  if (trimmed == "quit") {
    if (auto shell = app().ctx()) shell->quit();
  } else if (trimmed == "skip") {
    std::string version = trimSpace(valueText(argAt(args, 1)));
    if (!version.empty()) {
      Err e = database::SaveConfig("skipUpdateVersion", version);
      // The second setting is written only when the first was saved; a failure of either becomes
      // success false with the error text.
      if (!e) e = database::SaveConfig("lastPromptedUpdateVersion", version);
      if (e) return json{{"success", false}, {"error", errText(e)}};
    }
  } else if (trimmed != "later") {
    return json{{"success", false}, {"error", "unknown action: " + action}};
  }
  return json{{"success", true}};
}

// The automatic check, a few seconds after the window is shown; its answer goes nowhere.
FERRY_STARTUP_STEP(120, delayedUpdateCheck) {
  // Detached, so start-up does not wait for it. The delay is read when the thread runs, and the
  // returned state is dropped.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(gDelayMs.load()));
    CheckForUpdates(false);
  }).detach();
}

}  // namespace ferry

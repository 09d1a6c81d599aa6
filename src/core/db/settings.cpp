#include "core/db/settings.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/db/db.h"
#include "core/db/models.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "core/i18nmsg/i18nmsg.h"
#include "platform/credentials.h"
#include "platform/folders.h"

namespace ferry::database {
namespace {

using json = nlohmann::json;
using platform::SecretKey;

constexpr const char* kProxy = "proxy";
constexpr const char* kSavedProxies = "saved_proxies";

// ---- proxy passwords -----------------------------------------------------------------------------

// Where the user information of an address stands: [start, at) with at = the last "@" of the
// authority. The address may carry a scheme ("socks5://u:p@h:1") or not ("u:p@h:1").
struct UserInfoSpan {
  size_t start = 0, at = std::string::npos, colon = std::string::npos;
};

UserInfoSpan userInfoSpan(const std::string& v) {
  UserInfoSpan s;
  size_t sep = v.find("://");
  size_t firstAt = v.find('@');
  if (sep != std::string::npos && (firstAt == std::string::npos || sep < firstAt)) s.start = sep + 3;
  size_t end = v.find_first_of("/?#", s.start);
  if (end == std::string::npos) end = v.size();
  size_t at = v.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < s.start || at >= end) return s;
  s.at = at;
  size_t colon = v.find(':', s.start);
  if (colon != std::string::npos && colon < at) s.colon = colon;
  return s;
}

// The address without its password, and the password ("" when it has none).
std::pair<std::string, std::string> splitPassword(const std::string& v) {
  UserInfoSpan s = userInfoSpan(v);
  if (s.at == std::string::npos || s.colon == std::string::npos || s.colon + 1 == s.at) return {v, ""};
  return {v.substr(0, s.colon) + v.substr(s.at), v.substr(s.colon + 1, s.at - s.colon - 1)};
}

bool hasUserInfo(const std::string& v) { return userInfoSpan(v).at != std::string::npos; }
bool carriesPassword(const std::string& v) { return !splitPassword(v).second.empty(); }

std::string putPassword(const std::string& stripped, const std::string& password) {
  UserInfoSpan s = userInfoSpan(stripped);
  if (s.at == std::string::npos || s.colon != std::string::npos) return stripped;
  return stripped.substr(0, s.at) + ":" + password + stripped.substr(s.at);
}

std::string textOf(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

SecretKey profileKey(const json& p) {
  std::string addr = textOf(p.value("type", json())) + "://" + textOf(p.value("user", json())) + "@" +
                     textOf(p.value("host", json())) + ":" + textOf(p.value("port", json()));
  return {kSavedProxies, addr, textOf(p.value("id", json()))};
}

bool emptyPass(const json& p) {
  return p.is_object() && p.contains("pass") && p["pass"].is_string() && p["pass"].get<std::string>().empty();
}

// Looked-up secrets, so that a read of `proxy` does not ask the store every time.
struct SecretCache {
  std::mutex mu;
  std::map<SecretKey, std::optional<std::string>> known;
};
SecretCache& cache() {
  static auto* c = new SecretCache();
  return *c;
}

// The secret of key (none when the store holds none). A failed lookup is asked once more and then
// reported in *failure; it is not remembered, so the next read asks the store again: a value is
// never handed on without its password as if it had none.
std::optional<std::string> lookupSecret(const SecretKey& key, Err* failure) {
  {
    std::lock_guard lock(cache().mu);
    auto it = cache().known.find(key);
    if (it != cache().known.end()) return it->second;
  }
  std::string secret;
  bool found = false;
  Err err;
  for (int attempt = 0; attempt < 2; attempt++) {
    found = false;
    err = platform::credentialStore()->lookup(key, secret, found);
    if (!err) break;
  }
  if (err) {
    log::warn("credential store: %s", errText(err).c_str());
    if (failure && !*failure) *failure = i18nmsg::Wrap("common:errors.proxy_password_unavailable", json::object(), err);
    return std::nullopt;
  }
  std::optional<std::string> result = found ? std::optional<std::string>(secret) : std::nullopt;
  std::lock_guard lock(cache().mu);
  cache().known[key] = result;
  return result;
}

void remember(const SecretKey& key, std::optional<std::string> secret) {
  std::lock_guard lock(cache().mu);
  cache().known[key] = std::move(secret);
}

// The key's secret is asked of the store again at its next read.
void forget(const SecretKey& key) {
  std::lock_guard lock(cache().mu);
  cache().known.erase(key);
}

// The stored form of a value and the secrets it refers to.
struct Split {
  std::string stored;
  std::map<SecretKey, std::string> secrets;  // to store
  std::set<SecretKey> referenced;            // keys the stored form may take a secret from
};

Split splitSecrets(const std::string& key, const std::string& value) {
  Split out{value, {}, {}};
  if (key == kProxy) {
    auto [stripped, password] = splitPassword(value);
    if (!hasUserInfo(stripped)) return out;
    SecretKey k{kProxy, gocompat::trimSpace(stripped), ""};
    out.referenced.insert(k);
    if (!password.empty()) {
      out.stored = stripped;
      out.secrets[k] = password;
    }
    return out;
  }
  if (key == kSavedProxies) {
    json list = json::parse(value, nullptr, false);
    if (!list.is_array()) return out;
    bool changed = false;
    for (auto& p : list) {
      if (!p.is_object()) continue;
      SecretKey k = profileKey(p);
      auto pass = p.find("pass");
      if (pass == p.end() || !pass->is_string()) continue;
      out.referenced.insert(k);
      if (pass->get<std::string>().empty()) continue;
      out.secrets[k] = pass->get<std::string>();
      *pass = "";
      changed = true;
    }
    if (changed) out.stored = list.dump();
  }
  return out;
}

// The stored form with its secrets put back; a secret the store could not give is reported in *failure.
std::string joinSecrets(const std::string& key, const std::string& stored, Err* failure) {
  if (key == kProxy) {
    if (!hasUserInfo(stored) || carriesPassword(stored)) return stored;
    auto secret = lookupSecret({kProxy, gocompat::trimSpace(stored), ""}, failure);
    return secret ? putPassword(stored, *secret) : stored;
  }
  if (key == kSavedProxies) {
    json list = json::parse(stored, nullptr, false);
    if (!list.is_array()) return stored;
    bool changed = false;
    for (auto& p : list) {
      if (!emptyPass(p)) continue;
      if (auto secret = lookupSecret(profileKey(p), failure)) {
        p["pass"] = *secret;
        changed = true;
      }
    }
    return changed ? list.dump() : stored;
  }
  return stored;
}

bool holdsSecrets(const std::string& key) { return key == kProxy || key == kSavedProxies; }

std::string readRaw(Db& db, const std::string& key, Err* err) {
  std::vector<Row> rows;
  Err e = db.query("SELECT value FROM app_configs WHERE key = ? ORDER BY id LIMIT 1", {key}, rows);
  if (err) *err = e;
  if (e || rows.empty()) return "";
  return rows[0].text("value");
}

Err upsert(Db& db, const std::string& key, const std::string& value) {
  std::string t = dbTime(now());
  return db.exec(
      "INSERT INTO app_configs (key, value, created_at, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {key, value, t, t});
}

Err seed(Db& db, const std::string& key, const std::string& value) {
  std::string t = dbTime(now());
  return db.exec(
      "INSERT INTO app_configs (key, value, created_at, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(key) DO NOTHING",
      {key, value, t, t});
}

std::string downloadsFolder() {
  std::string d = platform::downloadsDir();
  return d.empty() ? std::string("./Downloads") : d;
}

}  // namespace

std::string GetConfig(const std::string& key, Err* err) {
  auto db = handle();
  if (!db) {
    if (err) *err = notInitialized();
    return "";
  }
  Err e;
  std::string v = readRaw(*db, key, &e);
  if (err) *err = e;
  if (e) return "";
  return holdsSecrets(key) ? joinSecrets(key, v, err) : v;
}

Err SaveConfig(const std::string& key, const std::string& value, Err* passwordsNotKept) {
  auto db = handle();
  if (!db) return notInitialized();
  if (!holdsSecrets(key)) return upsert(*db, key, value);

  Split next = splitSecrets(key, value);
  Err readErr;
  Split prev = splitSecrets(key, readRaw(*db, key, &readErr));
  auto store = platform::credentialStore();
  Err notKept;
  for (const auto& [k, secret] : next.secrets) {
    if (Err e = store->store(k, secret)) {
      bool unreachable = findError<platform::CredentialStoreUnavailable>(e) != nullptr;
      if (!passwordsNotKept || !unreachable)
        return i18nmsg::Wrap("common:errors.credential_store_unavailable", json::object(), e);
      // The rest of the value is kept; the password is in no table and in no memory, so a run that
      // needs it asks the store (and says it cannot have it) rather than going without it.
      if (!notKept) notKept = i18nmsg::Wrap("common:errors.proxy_password_not_kept", json::object(), e);
      forget(k);
      continue;
    }
    remember(k, secret);
  }
  if (Err e = upsert(*db, key, next.stored)) return e;
  if (passwordsNotKept) *passwordsNotKept = notKept;
  // Secrets no longer referenced, and the one of an address now saved without a password, go.
  std::set<SecretKey> stale = prev.referenced;
  stale.insert(next.referenced.begin(), next.referenced.end());
  for (const auto& k : stale) {
    if (next.secrets.count(k)) continue;
    if (Err e = store->remove(k)) {
      log::warn("credential store: %s", errText(e).c_str());
    }
    remember(k, std::nullopt);
  }
  return nullptr;
}

std::map<std::string, std::string> GetAllConfig(Err* err) {
  std::map<std::string, std::string> out;
  auto db = handle();
  if (!db) {
    if (err) *err = notInitialized();
    return out;
  }
  Err e = db->each("SELECT key, value FROM app_configs ORDER BY id", {}, [&](const Row& r) {
    out.emplace(r.text("key"), r.text("value"));  // the first row of a key wins
  });
  if (err) *err = e;
  // The settings stay readable while the store is down; the values then lack their passwords.
  for (auto& [k, v] : out)
    if (holdsSecrets(k)) v = joinSecrets(k, v, nullptr);
  return out;
}

void forgetCachedSecrets() {
  std::lock_guard lock(cache().mu);
  cache().known.clear();
}

void initDefaultConfig() {
  auto db = handle();
  if (!db) return;
  std::string downloads = downloadsFolder();
  std::string newDefault = downloads + "/FerryHold";
  std::string oldDefault = downloads + "/ferryline";
  ignoreErr(seed(*db, "downloadPath", newDefault),
            "a database that cannot be written is reported by the start-up check");
  Err err;
  std::string current = readRaw(*db, "downloadPath", &err);
  if (!err && gocompat::trimSpace(current) == gocompat::trimSpace(oldDefault))
    ignoreErr(db->exec("UPDATE app_configs SET value = ?, updated_at = ? WHERE key = ?",
                       {newDefault, dbTime(now()), std::string("downloadPath")}),
              "a database that cannot be written is reported by the start-up check");
  static const std::pair<const char*, const char*> kDefaults[] = {
      {"maxConcurrentDownloads", "8"},
      {"maxDownloadThreads", "6"},
      {"fileTypes", "jpg,jpeg,png,gif,webp,mp4,mkv,avi,mov"},
      {"proxy", ""},
      {"reconnectTimeout", "45s"},
      {"noOutputTimeout", "3m"},
      {"debug", "false"},
      {"ntpServer", ""},
      {"language", "zh-CN"},
      {"supabaseUrl", ""},
      {"supabaseAnonKey", ""},
      {"updateCheckUrl", ""},
      {"skipUpdateVersion", ""},
      {"lastPromptedUpdateVersion", ""},
  };
  for (const auto& [k, v] : kDefaults)
    ignoreErr(seed(*db, k, v), "a database that cannot be written is reported by the start-up check");
}

}  // namespace ferry::database

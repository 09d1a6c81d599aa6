// Start-up steps of the data layer: the database, the journal entries of the start, the hosted
// backend's defaults, and the monitor rules' state left by the previous run.
#include <cstdio>
#include <cstdlib>

#include "app_startup_data.h"

#include "app_registry.h"
#include "http_helper.h"
#include "internal/database/db.h"
#include "internal/database/init.h"
#include "internal/database/journal.h"
#include "internal/database/models.h"
#include "internal/database/settings.h"
#include "internal/gocompat/gocompat.h"
#include "internal/gocompat/redact.h"

namespace ferry {
namespace {
// Whether InitDB succeeded: the journal entries and the backend defaults need a whole database.
bool& databaseReady() {
  // Starts false, so the journal and backend steps do nothing if they run before InitDB or after
  // it failed.
  static bool ready = false;
  return ready;
}
}  // namespace

void startupOpenDatabase() {
  Err err = database::InitDB();
  databaseReady() = !err;
  if (err) {
    // The error text passes through maskSecrets before printing, because it may contain configured
    // credentials.
    std::printf("[ERROR] database: %s\n", gocompat::maskSecrets(errText(err)).c_str());
    std::fflush(stdout);
  }
}

void startupJournal() {
  if (!databaseReady()) return;
  database::AppendLogI18n("info", "app_started", json::object(), "app");
  // Trimming means a proxy setting of only spaces counts as unset and is not logged.
  std::string proxy = gocompat::trimSpace(database::GetConfig("proxy"));
  if (!proxy.empty())
    database::AppendLogI18n("info", "proxy_enabled", {{"url", gocompat::sanitizeProxyForLog(proxy)}}, "app");
  // The lower-case names are listed separately because getenv matches names by case; each
  // non-blank variable gets its own journal entry.
  for (const char* name : {"TDL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy",
                           "all_proxy"}) {
    const char* raw = std::getenv(name);
    std::string value = gocompat::trimSpace(raw ? raw : "");
    if (value.empty()) continue;
    database::AppendLogI18n("info", "proxy_env_detected",
                            {{"key", name}, {"value", gocompat::sanitizeProxyForLog(value)}}, "app");
  }
}

void startupHostedBackend() {
  if (!databaseReady()) return;
  std::string url = gocompat::trimSpace(database::GetConfig("supabaseUrl"));
  std::string key = gocompat::trimSpace(database::GetConfig("supabaseAnonKey"));
  // Only when both values are non-blank is the stored configuration kept as it is.
  if (!url.empty() && !key.empty()) {
    std::printf("[INFO] hosted backend: %s\n", url.c_str());
    std::fflush(stdout);
    return;
  }
  std::printf("[INFO] hosted backend settings are blank; using the built-in defaults\n");
  std::fflush(stdout);
  SupabaseCfg builtin = builtinSupabaseCfg();
  // Only the blank value is replaced: a saved URL with an empty key keeps that URL and gets the
  // built-in key.
  if (url.empty()) database::SaveConfig("supabaseUrl", builtin.url);
  if (key.empty()) database::SaveConfig("supabaseAnonKey", builtin.key);
}

void startupMonitorRulesIdle() {
  auto db = database::handle();
  // These two steps check the handle, not databaseReady, so they still run on any database the
  // handle holds.
  if (!db) return;
  // `IS NOT` also matches a NULL status, which a plain `!=` would skip, so those rows become idle
  // too.
  db->exec("UPDATE monitor_configs SET status = 'idle', updated_at = ? WHERE status IS NOT 'idle'",
           {database::dbTime(database::now())});
}

void startupClearBaselines() {
  auto db = database::handle();
  if (!db) return;
  // Disabled rules keep their latest_message_id; only enabled ones lose it.
  db->exec("UPDATE monitor_configs SET latest_message_id = '', updated_at = ? WHERE enabled = 1",
           {database::dbTime(database::now())});
}

// The journal and backend steps read the flag this step sets, so it must come before theirs.
FERRY_STARTUP_STEP(20, initDatabase) { startupOpenDatabase(); }
FERRY_STARTUP_STEP(40, startJournal) { startupJournal(); }
FERRY_STARTUP_STEP(50, hostedBackendDefaults) { startupHostedBackend(); }
FERRY_STARTUP_STEP(61, monitorRulesIdle) { startupMonitorRulesIdle(); }
FERRY_STARTUP_STEP(62, monitorBaselinesCleared) { startupClearBaselines(); }

}  // namespace ferry

// Start-up steps of the data layer: the database, the journal entries of the start and the monitor
// rules' state left by the previous run.
#include <cstdlib>

#include "core/startup_data.h"

#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/init.h"
#include "core/db/journal.h"
#include "core/db/models.h"
#include "core/db/settings.h"
#include "core/db/rules_queries.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "support/redact.h"

namespace ferry {
namespace {
// Whether InitDB succeeded: the journal entries and the backend defaults need a whole database.
bool& databaseReadyFlag() {
  static bool ready = false;
  return ready;
}
}  // namespace

bool startupDatabaseReady() { return databaseReadyFlag(); }

void startupOpenDatabase() {
  Err err = database::InitDB();
  databaseReadyFlag() = !err;
  if (err) {
    log::error("database: %s", gocompat::maskSecrets(errText(err)).c_str());
  }
}

namespace {
// A start-up record of the journal; the start goes on without it when it cannot be written.
void journalStart(const std::string& key, const json& args) {
  ignoreErr(database::AppendLogI18n("info", key, args, "app"),
            "the journal only records the start; a database that cannot be written is reported by the start-up "
            "check");
}
}  // namespace

void startupJournal() {
  if (!startupDatabaseReady()) return;
  journalStart("app_started", json::object());
  std::string proxy = gocompat::trimSpace(database::GetConfig("proxy"));
  if (!proxy.empty()) journalStart("proxy_enabled", {{"url", gocompat::sanitizeProxyForLog(proxy)}});
  for (const char* name :
       {"TDL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    const char* raw = std::getenv(name);
    std::string value = gocompat::trimSpace(raw ? raw : "");
    if (value.empty()) continue;
    journalStart("proxy_env_detected", {{"key", name}, {"value", gocompat::sanitizeProxyForLog(value)}});
  }
}

void startupMonitorRulesIdle() {
  auto db = database::handle();
  if (!db) return;
  ignoreErr(database::setEveryRuleIdle(*db, database::dbTime(database::now())),
            "a database that cannot be written is reported by the start-up check");
}

void startupClearBaselines() {
  auto db = database::handle();
  if (!db) return;
  ignoreErr(database::clearEnabledRuleBaselines(*db, database::dbTime(database::now())),
            "a database that cannot be written is reported by the start-up check");
}

FERRY_STARTUP_STEP(20, initDatabase) { startupOpenDatabase(); }
FERRY_STARTUP_STEP(40, startJournal) { startupJournal(); }
FERRY_STARTUP_STEP(61, monitorRulesIdle) { startupMonitorRulesIdle(); }
FERRY_STARTUP_STEP(62, monitorBaselinesCleared) { startupClearBaselines(); }

}  // namespace ferry

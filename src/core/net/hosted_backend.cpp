// Start-up step 50: the hosted backend's address and access key take the build's values when blank.
#include "core/db/settings.h"
#include "core/net/http_client.h"
#include "core/registry.h"
#include "core/startup_data.h"
#include "support/gocompat.h"
#include "support/log.h"

namespace ferry {

// Does nothing until the database is ready. When both settings are set, it only logs the address;
// otherwise it saves the built-in value into each blank setting and leaves a set one alone.
void startupHostedBackend() {
  if (!startupDatabaseReady()) return;
  std::string url = gocompat::trimSpace(database::GetConfig("supabaseUrl"));
  std::string key = gocompat::trimSpace(database::GetConfig("supabaseAnonKey"));
  if (!url.empty() && !key.empty()) {
    log::info("hosted backend: %s", url.c_str());
    return;
  }
  log::info("hosted backend settings are blank; using the built-in defaults");
  SupabaseCfg builtin = builtinSupabaseCfg();
  // A failed save is ignored, since the setting stays blank and the next start tries again.
  const char* why = "blank settings are filled with the defaults again at the next start";
  if (url.empty()) ignoreErr(database::SaveConfig("supabaseUrl", builtin.url), why);
  if (key.empty()) ignoreErr(database::SaveConfig("supabaseAnonKey", builtin.key), why);
}

FERRY_STARTUP_STEP(50, hostedBackendDefaults) { startupHostedBackend(); }

}  // namespace ferry

// Settings operations of the page: all settings, one setting, the proxy status and the download folder.
#include "core/settings_ops.h"

#include "core/args.h"
#include "core/download_folder.h"
#include "core/registry.h"
#include "core/db/settings.h"
#include "support/gocompat.h"
#include "support/os.h"
#include "support/redact.h"
#include "core/i18nmsg/i18nmsg.h"

namespace ferry {

json proxyStatusPayload(const std::string& proxy) {
  std::string t = gocompat::trimSpace(proxy);
  if (t.empty()) return {{"success", true}, {"enabled", false}, {"display", ""}};
  std::string display;
  auto u = gocompat::parseURL(t);
  if (u && !u->host.empty()) {
    u->user.clear();
    u->password.clear();
    u->hasUser = u->hasPassword = false;
    display = u->String();
  } else {
    // Not an address with a host: whatever stands before its last "@" is masked all the same.
    display = t.find('@') == std::string::npos ? t : gocompat::sanitizeProxyForLog(t);
  }
  return {{"success", true}, {"enabled", true}, {"display", display}};
}

void emitProxyStatus() { emitEvent("settings:proxy", proxyStatusPayload(database::GetConfig("proxy"))); }

FERRY_OPERATION(GetConfig) {
  Err err;
  auto all = database::GetAllConfig(&err);
  if (err) return failure(errText(err));
  json config = json::object();
  for (const auto& [k, v] : all) config[k] = v;
  return success({{"config", config}});
}

FERRY_OPERATION(SetConfig) {
  const json& m = argMap(args);
  std::string key = gocompat::trimSpace(argText(m, "key"));
  std::string value = argText(m, "value");
  if (key.empty()) return failure(i18nmsg::Key("common:errors.key_required"));
  // The download folder takes the one door every download folder takes.
  if (key == "downloadPath") {
    if (Err err = storeDownloadFolder(value)) return failure(errText(err));
    return success();
  }
  // A proxy password the credential store cannot take (no keyring runs) is left out and the rest
  // kept: the answer is a success that says so (`warning`).
  Err notKept;
  if (Err err = database::SaveConfig(key, value, &notKept)) return failure(errText(err));
  if (key == "proxy") emitProxyStatus();
  if (notKept) return success({{"warning", errText(notKept)}});
  return success();
}

FERRY_OPERATION(GetProxyStatus) { return proxyStatusPayload(database::GetConfig("proxy")); }

FERRY_OPERATION(SetDownloadPath) {
  // Refused (blank, relative, a place the folder rule refuses): nothing is made or stored.
  if (Err err = storeDownloadFolder(argText(argMap(args), "path"))) return failure(errText(err));
  return success();
}

}  // namespace ferry

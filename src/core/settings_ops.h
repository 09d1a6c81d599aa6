// The settings operations' helpers that other parts of the application use.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace ferry {

// {success: true, enabled, display} for a proxy setting; `display` never shows a user name or a
// password (the address without its user information).
nlohmann::json proxyStatusPayload(const std::string& proxy);
// Sends `settings:proxy` with the current setting (dropped while no window context is stored).
void emitProxyStatus();

}  // namespace ferry

// Settings: string key/value rows in app_configs. A missing key reads as "".
#pragma once
#include <map>
#include <string>

#include "support/error.h"

namespace ferry::database {

// The value of a setting ("" when missing). Without a database: "" and "database not initialized".
std::string GetConfig(const std::string& key, Err* err = nullptr);
// Inserts or updates one setting in a single statement.
Err SaveConfig(const std::string& key, const std::string& value);
std::map<std::string, std::string> GetAllConfig(Err* err = nullptr);
// Seeds the default settings (called when the database is opened).
void initDefaultConfig();

// The password parts of `proxy` and of the profiles in `saved_proxies` live in the credential store
// (platform/credentials.h): SaveConfig writes the value without them to the table and them to the
// store (failing with common:errors.credential_store_unavailable, and writing nothing, when the store
// cannot be reached); GetConfig and GetAllConfig put them back. When the store cannot give a
// password back, GetConfig answers the value without it and sets *err to
// common:errors.proxy_password_unavailable (GetAllConfig, for the settings screen, answers the
// values without error). Looked-up secrets are remembered; this forgets them (after the store has
// been replaced).
void forgetCachedSecrets();

}  // namespace ferry::database

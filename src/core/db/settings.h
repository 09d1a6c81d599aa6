// Settings: string key/value rows in app_configs. A missing key reads as "".
#pragma once
#include <map>
#include <string>

#include "support/error.h"

namespace ferry::database {

// The value of a setting ("" when missing). Without a database: "" and "database not initialized".
std::string GetConfig(const std::string& key, Err* err = nullptr);
// Inserts or updates one setting in a single statement. For `proxy` and `saved_proxies` (below), a
// caller that gives passwordsNotKept accepts that the value is kept without a password the
// credential store cannot take because it cannot be reached: the rest is written, and
// *passwordsNotKept is common:errors.proxy_password_not_kept with the store's reason (else none).
// Without it such a value is not written at all.
Err SaveConfig(const std::string& key, const std::string& value, Err* passwordsNotKept = nullptr);
std::map<std::string, std::string> GetAllConfig(Err* err = nullptr);
// Seeds the default settings (called when the database is opened).
void initDefaultConfig();

// The password parts of `proxy` and of the profiles in `saved_proxies` live in the credential store
// (platform/credentials.h): SaveConfig writes the value without them to the table and them to the
// store (when the store cannot be reached: failing with common:errors.credential_store_unavailable
// and writing nothing, or, for a caller that accepts it, the value without them); GetConfig and
// GetAllConfig put them back. When the store cannot give a password back, GetConfig answers the
// value without it and sets *err to common:errors.proxy_password_unavailable (GetAllConfig, for the
// settings screen, answers the values without error). Looked-up secrets are remembered; this
// forgets them (after the store has been replaced).
void forgetCachedSecrets();

}  // namespace ferry::database

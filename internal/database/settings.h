// Settings: string key/value rows in app_configs. A missing key reads as "".
#pragma once
#include <map>
#include <string>

#include "internal/gocompat/error.h"

namespace ferry::database {

// The value of a setting ("" when missing). Without a database: "" and "database not initialized".
std::string GetConfig(const std::string& key, Err* err = nullptr);
// Inserts or updates one setting in a single statement.
Err SaveConfig(const std::string& key, const std::string& value);
std::map<std::string, std::string> GetAllConfig(Err* err = nullptr);
// Seeds the default settings (called when the database is opened).
void initDefaultConfig();

}  // namespace ferry::database

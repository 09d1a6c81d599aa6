// The journal: log entries for the page's Logs screen, trimmed to the newest 5000.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace ferry::database {

// Debug entries are stored only while the setting `debug` is "true".
Err AppendLog(const std::string& level, const std::string& message, const std::string& source);
// Stores the message-key JSON of key and args as the entry's message.
Err AppendLogI18n(const std::string& level, const std::string& key, const nlohmann::json& args,
                  const std::string& source);

}  // namespace ferry::database

// Lenient reading of the page's arguments and the shape of result maps.
// A missing or wrongly typed text reads as "", a number as 0, a boolean as false, a list as empty;
// ids and counts are cut toward zero.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ferry {

using json = nlohmann::json;

// The first argument of a call when it is a map, else an empty map.
const json& argMap(const json& args);
// The argument at position i of the call's argument array, or null.
const json& argAt(const json& args, size_t i);

std::string argText(const json& map, std::string_view key);
double argNumber(const json& map, std::string_view key);
int64_t argInt(const json& map, std::string_view key);
uint64_t argId(const json& map, std::string_view key);  // negative or non-number gives 0
bool argBool(const json& map, std::string_view key);
std::vector<std::string> argTextList(const json& map, std::string_view key);

// A plain value read the same way (for operations that take plain values).
std::string valueText(const json& v);
bool valueBool(const json& v);

// {"success": false, "message": message}
json failure(const std::string& message);
// {"success": true} plus the given members.
json success(json members = json::object());

}  // namespace ferry

/*
 * Reads the page's call arguments without ever failing. argAt and argMap pick out a position or
 * the leading map, and member looks up a key only inside an object. Each reader falls back to an
 * empty text, 0, false or an empty list when the value is missing or has another type. Returned
 * references point into the caller's json or into function-local statics. failure and success
 * build the result maps.
 */
#include "core/args.h"

#include <cmath>
#include <cstdint>

namespace ferry {
namespace {
// One shared null value, so the look-ups can return a reference even when nothing is found.
const json& nullJson() {
  static const json n;
  return n;
}
const json& member(const json& map, std::string_view key) {
  if (!map.is_object()) return nullJson();
  auto it = map.find(key);
  return it == map.end() ? nullJson() : *it;
}
}  // namespace

const json& argMap(const json& args) {
  static const json empty = json::object();
  const json& a = argAt(args, 0);
  return a.is_object() ? a : empty;
}

const json& argAt(const json& args, size_t i) {
  if (!args.is_array() || i >= args.size()) return nullJson();
  return args[i];
}

std::string valueText(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
bool valueBool(const json& v) { return v.is_boolean() && v.get<bool>(); }

std::string argText(const json& map, std::string_view key) { return valueText(member(map, key)); }

double argNumber(const json& map, std::string_view key) {
  const json& v = member(map, key);
  return v.is_number() ? v.get<double>() : 0.0;
}

int64_t argInt(const json& map, std::string_view key) {
  const json& v = member(map, key);
  // Unsigned values above INT64_MAX are clamped, so 2^64-1 gives INT64_MAX instead of wrapping to
  // -1.
  if (v.is_number_unsigned()) return v.get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : v.get<int64_t>();
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number()) return 0;
  // Cut toward zero: 3.9 gives 3 and -3.9 gives -3; NaN and infinities give 0, and magnitudes from
  // 9.2e18 saturate, keeping the cast inside the int64 range.
  double d = std::trunc(v.get<double>());
  if (!std::isfinite(d)) return 0;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

uint64_t argId(const json& map, std::string_view key) {
  int64_t v = argInt(map, key);
  // Built on argInt, so -5, a text or a missing key all give 0.
  return v > 0 ? static_cast<uint64_t>(v) : 0;
}

bool argBool(const json& map, std::string_view key) { return valueBool(member(map, key)); }

std::vector<std::string> argTextList(const json& map, std::string_view key) {
  std::vector<std::string> out;
  const json& v = member(map, key);
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

json failure(const std::string& message) { return json{{"success", false}, {"message", message}}; }

json success(json members) {
  // A non-object argument is dropped; "success" is set afterwards, so it overrides a member of
  // that name.
  json r = members.is_object() ? std::move(members) : json::object();
  r["success"] = true;
  return r;
}

}  // namespace ferry

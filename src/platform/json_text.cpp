#include "platform/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace ferry::platform {

// The library's number writer (its detail:: namespace) is not part of its public
// interface: it is used as this version has it, and another version is checked first.
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11 && NLOHMANN_JSON_VERSION_PATCH == 2,
              "nlohmann::detail:: is used as version 3.11.2 has it: check it before building with another version");

// Eight bytes at a time: a byte below 0x20, one of 0x7f and above, a quote or a backslash sets a
// high bit.
bool plainJsonText(std::string_view v) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  auto hasBelow = [](uint64_t x, uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, v.data() + i, 8);
    if (hasBelow(x, 0x20) | (((x + kOnes) | x) & kHighs) | hasBelow(x ^ (kOnes * '"'), 1) |
        hasBelow(x ^ (kOnes * '\\'), 1))
      return false;
  }
  return std::all_of(v.begin() + i, v.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

void JsonObjectText::put(std::string_view text) {
  size_t at = out_.size();
  out_.resize(at + text.size());
  if (!text.empty()) std::memcpy(out_.data() + at, text.data(), text.size());
}

void JsonObjectText::name(std::string_view key) {
  if (out_.empty()) out_.reserve(256);  // room for an event's members at once
  out_.push_back(out_.empty() ? '{' : ',');
  out_.push_back('"');
  put(key);
  put("\":");
}

JsonObjectText& JsonObjectText::add(std::string_view key, int64_t v) {
  name(key);
  char buf[24];
  put(std::string_view(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
  return *this;
}

JsonObjectText& JsonObjectText::add(std::string_view key, double v) {
  name(key);
  if (!std::isfinite(v)) {
    put("null");  // as the library writes a number JSON cannot hold
    return *this;
  }
  char buf[64];  // the library's own room for a number
  put(std::string_view(buf, static_cast<size_t>(nlohmann::detail::to_chars(buf, buf + sizeof buf, v) - buf)));
  return *this;
}

JsonObjectText& JsonObjectText::add(std::string_view key, std::string_view v) {
  name(key);
  if (plainJsonText(v)) {
    out_.push_back('"');
    put(v);
    out_.push_back('"');
  } else {
    put(nlohmann::json(std::string(v)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return *this;
}

JsonBytes JsonObjectText::take() {
  if (out_.empty()) out_.push_back('{');
  out_.push_back('}');
  JsonBytes done;
  done.swap(out_);
  return done;
}

}  // namespace ferry::platform

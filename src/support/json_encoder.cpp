/*
 * Encodes an nlohmann value into the bytes Go's encoding/json writes. appendValue recurses over
 * arrays and objects, sending strings to appendString and floats to appendFloat, all appending to
 * one buffer. A non-finite float makes appendFloat return false. Every enclosing appendValue
 * passes that false straight up, so tryMarshal can discard the partial output.
 */
#include "support/json_encoder.h"

#include <charconv>
#include <cmath>

#include "support/text.h"

namespace ferry::gocompat {
namespace {

void appendString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(char(c));
          }
      }
      ++i;
      continue;
    }
    auto [r, size] = decodeRune(s, i);
    if (r < 0)
      out += "\\ufffd";
    else if (r == 0x2028)
      out += "\\u2028";
    else if (r == 0x2029)
      out += "\\u2029";
    else
      out.append(s.substr(i, size));
    i += size;
  }
  out.push_back('"');
}

bool appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) return false;
  char buf[64];
  double a = std::fabs(f);
  // Zero and magnitudes in [1e-6, 1e21) use fixed notation: 1e20 is written as
  // 100000000000000000000, while 1e21 becomes 1e+21.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // Go writes e-07 as e-7.
    size_t n = s.size();
    // "1e-07" loses its padding zero and becomes "1e-7", as Go writes it.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
  return true;
}

bool appendValue(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; return true;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    // Integers are written without a fraction or exponent, in their full digits.
    case T::number_integer: out += std::to_string(v.get<int64_t>()); return true;
    case T::number_unsigned: out += std::to_string(v.get<uint64_t>()); return true;
    case T::number_float: return appendFloat(out, v.get<double>());
    case T::string: appendString(out, v.get_ref<const std::string&>()); return true;
    // Binary values have no JSON form and are written as null.
    case T::binary: out += "null"; return true;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendValue(out, e)) return false;
      }
      out.push_back(']');
      return true;
    }
    case T::object: {
      // nlohmann's object is an ordered std::map: its members already come sorted by name.
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, it.key());
        out.push_back(':');
        if (!appendValue(out, it.value())) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return true;
}

}  // namespace

bool tryMarshal(const nlohmann::json& value, std::string& out) {
  out.clear();
  if (!appendValue(out, value)) {
    out.clear();
    return false;
  }
  return true;
}

std::string marshal(const nlohmann::json& value) {
  std::string out;
  // A failed encoding yields the text "null".
  if (!tryMarshal(value, out)) return "null";
  return out;
}

}  // namespace ferry::gocompat

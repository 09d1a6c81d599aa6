/*
 * Implements the Go-compatible helpers. UTF-8 decoding and the Unicode space test feed trimming,
 * blank checks, Go-style quoting and the JSON encoder. escape, unescape and the host, authority
 * and scheme parsers work together so parseURL can fill a URL and URL::String can write it back.
 * parseURL splits off the fragment first; parseNoFragment then peels off scheme, query, authority
 * and path in that order, each step narrowing the remaining view. Failures return false at once
 * with a message in an out string, so the URL may be left partly filled.
 */
#include "support/gocompat.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include <re2/re2.h>

namespace ferry::gocompat {
namespace {

// ---- UTF-8 -------------------------------------------------------------------------------------

// Decodes one rune at s[i] as Go's utf8.DecodeRuneInString does; returns the rune and its size,
// or (-1, 1) for an invalid byte sequence.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // Bytes are read as unsigned so that comparisons against 0x80 and above hold whatever the
  // signedness of char.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // n counts the bytes left from i. A lead byte that needs more bytes than remain falls through to
  // the invalid result.
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms. For example, C3 A9
  // gives (0x03<<6)|0x29 = 0xE9 with size 2.
  if (c >= 0xC2 && c <= 0xDF) {
    if (n >= 2 && cont(i + 1)) return {((c & 0x1F) << 6) | (b(i + 1) & 0x3F), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (n >= 3 && cont(i + 1) && cont(i + 2)) {
      int32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
      // Rejects overlong three-byte forms (below 0x800) and the surrogate range D800–DFFF.
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (n >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      int32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
      // The lead-byte limit of F4 together with this range check rejects overlong forms and
      // anything above U+10FFFF.
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  // An invalid sequence consumes exactly one byte, so every caller advances and resynchronises on
  // the next byte.
  return {-1, 1};
}

// Go's unicode.IsSpace.
bool isSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // A single range test covers U+2000 through U+200A.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// ---- URLs --------------------------------------------------------------------------------------

enum class Enc { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decides per mode whether byte c must be percent-encoded. ASCII letters and digits never are. The
// checks run from the most general to the mode-specific ones, so the order of the switches decides
// the result.
bool shouldEscape(unsigned char c, Enc mode) {
  if (std::isalnum(c) && c < 0x80) return false;
  // Hosts and zones keep sub-delimiters, brackets, ':' and the bytes '<', '>' and '"' as they are.
  if (mode == Enc::Host || mode == Enc::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // Host and Zone reach the default branch here only for '/', '?' and '@', which are then
      // escaped by the final return.
      switch (mode) {
        case Enc::Path: return c == '?';
        case Enc::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Enc::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Enc::QueryComponent: return true;
        case Enc::Fragment: return false;
        default: break;
      }
  }
  // Fragments additionally keep '!', '(', ')' and '*' unescaped.
  if (mode == Enc::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
    }
  }
  return true;
}

// Uses uppercase hex. In QueryComponent mode a space becomes '+', so "a b/c" gives "a+b%2Fc".
std::string escape(std::string_view s, Enc mode) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out.push_back(char(c));
    } else if (c == ' ' && mode == Enc::QueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}


// A first pass validates the whole input and only a second pass decodes it, so out stays untouched
// when false is returned.
bool unescape(std::string_view s, Enc mode, std::string& out, std::string& err) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Each '%' needs two hex digits after it. The error quotes up to three bytes, so a trailing
      // "%4" is reported as "%4".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        err = "invalid URL escape " + quoteGo(bad);
        return false;
      }
      // In hosts, only escapes of bytes 0x80 and above, plus "%25", are accepted. "%41" fails
      // because its first digit 4 is below 8.
      if (mode == Enc::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        err = "invalid URL escape " + quoteGo(s.substr(i, 3));
        return false;
      }
      // In a zone, the decoded byte must be one a host would leave unescaped, a space, or the
      // "%25" itself.
      if (mode == Enc::Zone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Enc::Host)) {
          err = "invalid URL escape " + quoteGo(s.substr(i, 3));
          return false;
        }
      }
      i += 2;
    } else if ((mode == Enc::Host || mode == Enc::Zone) && c < 0x80 && shouldEscape(c, mode)) {
      err = "invalid character " + quoteGo(s.substr(i, 1)) + " in host name";
      return false;
    }
  }
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Indexing i+1 and i+2 is within range because the first pass checked that every '%' is
      // followed by two hex digits.
      out.push_back(char(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Enc::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return true;
}

// Accepts either nothing or ':' followed only by digits. ":" alone passes; ":8a" fails.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool parseHost(std::string_view host, std::string& out, std::string& err) {
  // For a bracketed literal, the port is whatever follows the last ']'.
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) {
      err = "missing ']' in host";
      return false;
    }
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      err = "invalid port " + quoteGo(colonPort) + " after host";
      return false;
    }
    // "%25" inside the brackets starts a zone with its own escape rules, so the host is unescaped
    // in three pieces. For "[fe80::1%25en0]:8080" these are "[fe80::1", "%25en0" → "%en0", and
    // "]:8080".
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      std::string h1, h2, h3;
      if (!unescape(host.substr(0, zone), Enc::Host, h1, err)) return false;
      if (!unescape(host.substr(zone, i - zone), Enc::Zone, h2, err)) return false;
      if (!unescape(host.substr(i), Enc::Host, h3, err)) return false;
      out = h1 + h2 + h3;
      return true;
    }
  } else {
    // Without brackets, the text after the last ':' must be a valid port.
    size_t i = host.rfind(':');
    if (i != std::string_view::npos) {
      std::string_view colonPort = host.substr(i);
      if (!validOptionalPort(colonPort)) {
        err = "invalid port " + quoteGo(colonPort) + " after host";
        return false;
      }
    }
  }
  // The whole host, port included, is unescaped into out; hostname() and port() split it later.
  return unescape(host, Enc::Host, out, err);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char r : s) {
    if (std::isalnum(r) && r < 0x80) continue;
    // The r != 0 check is needed because strchr also matches the terminating NUL when given 0.
    if (std::strchr("-._:~!$&'()*+,;=%@", r) && r != 0) continue;
    return false;
  }
  return true;
}

bool parseAuthority(std::string_view authority, URL& u, std::string& err) {
  // The last '@' ends the userinfo, so "a@b@h" gives userinfo "a@b". The host is parsed before the
  // userinfo is checked.
  size_t at = authority.rfind('@');
  std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!parseHost(hostPart, u.host, err)) return false;
  if (at == std::string_view::npos) return true;
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) {
    err = "net/url: invalid userinfo";
    return false;
  }
  u.hasUser = true;
  // The first ':' splits user from password, so "u:p:q" gives user "u" and password "p:q". A colon
  // with nothing after it still sets hasPassword.
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return unescape(userinfo, Enc::UserPassword, u.user, err);
  u.hasPassword = true;
  return unescape(userinfo.substr(0, colon), Enc::UserPassword, u.user, err) &&
         unescape(userinfo.substr(colon + 1), Enc::UserPassword, u.password, err);
}

bool parseNoFragment(std::string_view raw, URL& u, std::string& err) {
  // Control bytes are rejected before any other parsing takes place.
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) {
      err = "net/url: invalid control character in URL";
      return false;
    }
  if (raw.empty()) return true;
  if (raw == "*") {
    u.path = "*";
    return true;
  }
  // The scheme.
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        err = "missing protocol scheme";
        return false;
      }
      u.scheme = std::string(raw.substr(0, i));
      for (auto& ch : u.scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A scheme followed by a non-slash rest is opaque: "mailto:a@b" gives opaque "a@b". Without a
  // scheme, a colon in the first segment is an error, as in "1a:b".
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return true;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      err = "first path segment in URL cannot contain colon";
      return false;
    }
  }
  // An authority follows "//". Without a scheme, "///" is kept as a path instead.
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!parseAuthority(authority, u, err)) return false;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omitHost = true;
  }
  if (!unescape(rest, Enc::Path, u.path, err)) return false;
  // rawPath keeps the original spelling only when re-escaping differs. "/a%2Fb" decodes to "/a/b",
  // which escapes back to "/a/b", so rawPath is kept.
  if (escape(u.path, Enc::Path) != rest) u.rawPath = std::string(rest);
  return true;
}

// Sub-delimiters, brackets and '%' count as already encoded. Any other byte must be one the mode
// leaves unescaped.
bool validEncoded(std::string_view s, Enc mode) {
  for (unsigned char c : s) {
    if (std::strchr("!$&'()*+,;=:@[]%", c) && c != 0) continue;
    if (shouldEscape(c, mode)) return false;
  }
  return true;
}

// ---- JSON --------------------------------------------------------------------------------------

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
        case '<': case '>': case '&':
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
    if (r < 0) out += "\\ufffd";
    else if (r == 0x2028) out += "\\u2028";
    else if (r == 0x2029) out += "\\u2029";
    else out.append(s.substr(i, size));
    i += size;
  }
  out.push_back('"');
}

bool appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) return false;
  char buf[64];
  double a = std::fabs(f);
  // Fixed notation is used between 1e-6 and 1e21, and always for zero. Outside that range the
  // number is written in scientific form.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (sci) {
    // Go writes e-07 as e-7.
    size_t n = s.size();
    // Go writes a single-digit exponent without padding: "1e-07" becomes "1e-7".
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
  return true;
}

bool appendValue(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    // Discarded and binary values are both written as null.
    case T::null: case T::discarded: out += "null"; return true;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case T::number_integer: out += std::to_string(v.get<int64_t>()); return true;
    case T::number_unsigned: out += std::to_string(v.get<uint64_t>()); return true;
    case T::number_float: return appendFloat(out, v.get<double>());
    case T::string: appendString(out, v.get_ref<const std::string&>()); return true;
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

// ---- public ------------------------------------------------------------------------------------

std::string trimSpace(std::string_view s) { return std::string(trimSpaceView(s)); }

std::string_view trimSpaceView(std::string_view s) {
  // Most texts begin and end with a visible ASCII character: nothing to trim.
  if (!s.empty() && static_cast<unsigned char>(s.front()) > 0x20 && static_cast<unsigned char>(s.front()) < 0x7f &&
      static_cast<unsigned char>(s.back()) > 0x20 && static_cast<unsigned char>(s.back()) < 0x7f)
    return s;
  // Invalid bytes decode to -1, which is no space, so they stop the leading trim.
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = decodeRune(s, start);
    if (!isSpace(r)) break;
    start += n;
  }
  // A last byte that is ASCII and no space ends the text as it stands (no byte below 0x80 is part
  // of a longer sequence).
  if (start < s.size() && static_cast<unsigned char>(s.back()) < 0x80 && !isSpace(s.back())) return s.substr(start);
  // UTF-8 cannot be decoded backwards here, so the loop scans forward and records where the last
  // non-space rune ends. For "a" followed by C2 A0, end is 1.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    i += n;
    if (!isSpace(r)) end = i;
  }
  return s.substr(start, end - start);
}

// Empty text counts as blank. Invalid bytes make the text not blank.
bool isBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (!isSpace(r)) return false;
    i += n;
  }
  return true;
}

// Accepts an optional sign followed only by digits, with no spaces. "", "+" and "1_0" give
// nullopt.
std::optional<int64_t> atoi(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  uint64_t v = 0;
  constexpr uint64_t kMaxNeg = uint64_t(1) << 63;  // Go's 1<<63
  // Negative numbers may reach 2^63, so "-9223372036854775808" parses while the positive value one
  // higher fails.
  const uint64_t limit = neg ? kMaxNeg : kMaxNeg - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests for overflow before multiplying: v may grow only while v*10+d stays within the limit.
    if (v > (limit - uint64_t(c - '0')) / 10) return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  // 0 - v wraps modulo 2^64, which turns 2^63 into INT64_MIN.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::string quoteGo(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  // Go's unicode.IsPrint beyond ASCII: letters, marks, numbers, punctuation and symbols.
  static const RE2 printable("[\\pL\\pM\\pN\\pP\\pS]");
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = decodeRune(s, i);
    // Bytes that do not start a valid rune are written as \x escapes, so 0xFF becomes "\xff".
    if (r < 0) {  // a byte that starts no rune
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      i += 1;
      continue;
    }
    std::string_view rune = s.substr(i, size);
    i += size;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(char(r));
    } else if (r < 0x80 ? (r >= 0x20 && r < 0x7f) : RE2::FullMatch(rune, printable)) {
      out.append(rune);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          int width = r < 0x80 ? 2 : r < 0x10000 ? 4 : 8;
          out += width == 2 ? "\\x" : width == 4 ? "\\u" : "\\U";
          for (int k = width - 1; k >= 0; --k) out.push_back(hex[(r >> (4 * k)) & 15]);
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

// Removes a valid port, then the brackets: "[::1]:80" gives "::1". For "[::1]", the text after the
// last ':' is not a valid port, so only the brackets are removed.
std::string URL::hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// "[::1]" gives "" because ":1]" is not a valid port.
std::string URL::port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) return std::string(h.substr(colon + 1));
  return "";
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) buf += scheme + ":";
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      // omitHost with neither host nor user suppresses "//", so "file:/x" round-trips unchanged.
      if (!(omitHost && host.empty() && !hasUser)) {
        if (!host.empty() || !path.empty() || hasUser) buf += "//";
        if (hasUser) {
          buf += escape(user, Enc::UserPassword);
          if (hasPassword) buf += ":" + escape(password, Enc::UserPassword);
          buf += "@";
        }
        if (!host.empty()) buf += escape(host, Enc::Host);
      }
    }
    std::string p;
    std::string decoded, ignored;
    // rawPath is used only while it is validly encoded and still decodes to the current path. Once
    // path changes, the path is re-escaped instead.
    if (!rawPath.empty() && validEncoded(rawPath, Enc::Path) && unescape(rawPath, Enc::Path, decoded, ignored) &&
        decoded == path)
      p = rawPath;
    else
      p = path == "*" ? path : escape(path, Enc::Path);
    // Inserts a '/' between the host and a path that does not start with one.
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += "/";
    // With no scheme or authority written, "./" keeps a colon in the first segment from reading as
    // a scheme: "a:b" becomes "./a:b".
    if (buf.empty()) {
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (forceQuery || !rawQuery.empty()) buf += "?" + rawQuery;
  if (!fragment.empty()) buf += "#" + escape(fragment, Enc::Fragment);
  return buf;
}

// Splits at the first '#'. error may be null; on success it is cleared. Messages follow Go's form:
// parse "<text>": <reason>.
std::optional<URL> parseURL(std::string_view raw, std::string* error) {
  URL u;
  std::string err;
  std::string_view main = raw, frag;
  bool hasFrag = false;
  if (size_t h = raw.find('#'); h != std::string_view::npos) {
    main = raw.substr(0, h);
    frag = raw.substr(h + 1);
    hasFrag = true;
  }
  if (!parseNoFragment(main, u, err)) {
    // Errors before the fragment quote only the part before '#', while fragment errors quote the
    // whole input.
    if (error) *error = "parse " + quoteGo(main) + ": " + err;
    return std::nullopt;
  }
  if (hasFrag && !unescape(frag, Enc::Fragment, u.fragment, err)) {
    if (error) *error = "parse " + quoteGo(raw) + ": " + err;
    return std::nullopt;
  }
  if (error) error->clear();
  return u;
}

bool tryMarshal(const nlohmann::json& value, std::string& out) {
  // out is cleared again on failure, so a partial encoding never reaches the caller.
  out.clear();
  if (!appendValue(out, value)) {
    out.clear();
    return false;
  }
  return true;
}

std::string marshal(const nlohmann::json& value) {
  std::string out;
  // Falls back to the text "null" when a non-finite float stops the encoding.
  if (!tryMarshal(value, out)) return "null";
  return out;
}

}  // namespace ferry::gocompat

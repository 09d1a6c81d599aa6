// Behaviour that must match the Go world of the engine and of the stored formats.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ferry::gocompat {

using Nanos = std::chrono::nanoseconds;

// Go's time.ParseDuration ("45s", "1m30s", "500ms", "-1.5h"); nullopt on a malformed text.
std::optional<Nanos> parseDuration(std::string_view text);
// Go's Duration.String ("1m30s", "500ms", "0s").
std::string formatDuration(Nanos d);

// Go's strings.TrimSpace: trims Unicode white space from both ends (UTF-8).
std::string trimSpace(std::string_view s);
// Whether trimSpace(s) is empty (nothing but Unicode white space), without making the copy.
bool isBlank(std::string_view s);
// The same as a part of `s` (no copy).
std::string_view trimSpaceView(std::string_view s);
// Go's strconv.Atoi: optional sign and decimal digits only; nullopt otherwise or on overflow.
std::optional<int64_t> atoi(std::string_view s);

// RFC 3339 with the local zone offset and fractional seconds only when non-zero
// (trailing zeros dropped), as Go's time.RFC3339Nano.
std::string formatRFC3339(std::chrono::system_clock::time_point t);
// The same for many times one after another (a long list): the local date, clock and offset of
// the seconds seen last are kept, so the zone is read once per second (as it stands then).
class RFC3339Formatter {
 public:
  std::string format(std::chrono::system_clock::time_point t);
  void append(std::chrono::system_clock::time_point t, std::string& out);

 private:
  struct Second {
    int64_t secs = 0;
    uint8_t clockLen = 0, zoneLen = 0;  // 0: not seen yet
    char clock[32];                     // "2006-01-02T15:04:05"
    char zone[8];                       // "Z" or "+08:00"
  };
  std::array<Second, 16> seen_;
};
// Parses RFC 3339 (with or without fractional seconds); nullopt when malformed.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

// Go's net/url parse result (the parts the program needs).
struct URL {
  std::string scheme, user, password, host, path, rawQuery, fragment;
  bool hasUser = false, hasPassword = false;
  std::string opaque;       // "mailto:x" style remainder after the scheme
  bool forceQuery = false;  // a trailing "?" with an empty query
  bool omitHost = false;    // "scheme:///path": empty authority
  std::string rawPath;      // the path as written, when it differs from the default encoding of `path`
  std::string hostname() const;  // host without port (brackets of IPv6 removed)
  std::string port() const;
  std::string String() const;    // written back in Go's standard form (user info percent-encoded)
};
// `error` receives Go's text, e.g. `parse "x:y": first path segment in URL cannot contain colon`.
std::optional<URL> parseURL(std::string_view raw, std::string* error = nullptr);

// The one JSON encoder for texts that are compared byte for byte: sorted keys, no spaces,
// <, >, &, U+2028 and U+2029 escaped as \u003c..., invalid UTF-8 replaced by U+FFFD.
// Numbers as Go writes them: integers without a fraction, floats in their shortest exact form.
std::string marshal(const nlohmann::json& value);
// The same, failing (false) where Go's encoder fails: NaN or infinite numbers.
bool tryMarshal(const nlohmann::json& value, std::string& out);

}  // namespace ferry::gocompat

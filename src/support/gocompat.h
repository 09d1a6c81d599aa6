// Behaviour that must match the Go world of the engine and of the stored formats.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/times.h"

namespace ferry::gocompat {

// Go's strings.TrimSpace: trims Unicode white space from both ends (UTF-8).
std::string trimSpace(std::string_view s);
// Whether trimSpace(s) is empty (nothing but Unicode white space), without making the copy.
bool isBlank(std::string_view s);
// The same as a part of `s` (no copy).
std::string_view trimSpaceView(std::string_view s);
// Go's strconv.Atoi: optional sign and decimal digits only; nullopt otherwise or on overflow.
std::optional<int64_t> atoi(std::string_view s);

// Go's strconv.Quote (fmt's %q of a text): double quotes, \" and \\, the short escapes \a \b \f \n
// \r \t \v, \xNN for other control bytes and bytes of invalid UTF-8, \uNNNN or \UNNNNNNNN for runes
// that are not printable; printable runes as they are.
std::string quoteGo(std::string_view s);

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

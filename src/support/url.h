// URLs parsed and written back as Go's net/url does, with Go's error texts.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace ferry::gocompat {

// Go's net/url parse result (the parts the program needs).
struct URL {
  std::string scheme, user, password, host, path, rawQuery, fragment;
  bool hasUser = false, hasPassword = false;
  std::string opaque;            // "mailto:x" style remainder after the scheme
  bool forceQuery = false;       // a trailing "?" with an empty query
  bool omitHost = false;         // "scheme:///path": empty authority
  std::string rawPath;           // the path as written, when it differs from the default encoding of `path`
  std::string hostname() const;  // host without port (brackets of IPv6 removed)
  std::string port() const;
  std::string String() const;  // written back in Go's standard form (user info percent-encoded)
};
// `error` receives Go's text, e.g. `parse "x:y": first path segment in URL cannot contain colon`.
std::optional<URL> parseURL(std::string_view raw, std::string* error = nullptr);

}  // namespace ferry::gocompat

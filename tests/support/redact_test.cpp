#include "support/redact.h"

#include <gtest/gtest.h>

using namespace ferry::gocompat;

TEST(SanitizeProxyForLog, MasksAllUserInformation) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"   ", ""},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {" socks5://h:1080 ", "socks5://h:1080"},
      {"HTTP://Proxy:3128", "http://Proxy:3128"},  // standard form: scheme in lower case
      {"127.0.0.1:1080", "127.0.0.1:1080"},        // no scheme, nothing secret
      {"http://alice:s3cret@127.0.0.1:8080", "http://%2A%2A%2A@127.0.0.1:8080"},
      {"socks5://alice@h:1080", "socks5://%2A%2A%2A@h:1080"},
      {"socks5://al%40ce:p%40ss@h:1080", "socks5://%2A%2A%2A@h:1080"},
      {"http://u:p@ss@h:1", "http://%2A%2A%2A@h:1"},          // the last "@" ends the user information
      {"alice:s3cret@127.0.0.1:1080", "***@127.0.0.1:1080"},  // no scheme: Go reads "alice" as one
      {"alice@host", "***@host"},
      {"socks5://al ce:pw@h:1", "socks5://***@h:1"},  // unparsable: masked all the same
      {"http://u:p@h:bad", "http://***@h:bad"},
      {"socks5:alice:pw@h", "***@h"},
      {"http://h:8080/path@x", "http://h:8080/path@x"},  // an "@" in the path is no user information
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitizeProxyForLog(in), out) << in;
}

TEST(MaskSecrets, MasksCredentialsInsideText) {
  const std::pair<const char*, const char*> cases[] = {
      {"dial socks5://alice:pw@127.0.0.1:1080: connection refused",
       "dial socks5://***@127.0.0.1:1080: connection refused"},
      {R"(parse "http://u:p@ss@h:1": invalid)", R"(parse "http://***@h:1": invalid)"},
      {"proxy=alice:pw@127.0.0.1:1080 failed", "proxy=***@127.0.0.1:1080 failed"},
      {"two http://a:b@x and https://c@y", "two http://***@x and https://***@y"},
      {"mail me at bob@example.com", "mail me at bob@example.com"},
      {"no secrets here: 127.0.0.1:1080", "no secrets here: 127.0.0.1:1080"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(maskSecrets(in), out) << in;
}

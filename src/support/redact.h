// Masking of proxy credentials before a text reaches a journal entry, a diagnostic line or the page.
#pragma once
#include <string>
#include <string_view>

namespace ferry::gocompat {

// A proxy address for a journal entry: the user information (everything up to the last "@" of the
// address) is masked, whatever the form. A parsable URL with a scheme comes back in its standard form
// ("socks5://alice:pw@h:1080" -> "socks5://%2A%2A%2A@h:1080"); any other address with an "@" keeps
// only what follows the last "@" ("alice:pw@h:1080" -> "***@h:1080"); one without "@" is returned
// trimmed (in standard form when it parses with a scheme). "" for a blank text.
std::string sanitizeProxyForLog(std::string_view url);

// Masks proxy credentials wherever they stand inside a free text (an engine's error line, an error
// text that quotes a URL): "scheme://user:pass@" becomes "scheme://***@", and a bare "user:pass@host"
// becomes "***@host".
std::string maskSecrets(std::string_view text);

}  // namespace ferry::gocompat

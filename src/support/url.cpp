/*
 * Parses and prints URLs after Go's net/url. parseURL splits off the fragment, then
 * parseNoFragment takes the scheme, the query, and then the opaque part or the authority and path,
 * in that order; host and userinfo are validated and percent-decoded into URL fields. String
 * re-escapes those decoded fields component by component. shouldEscape is the single table of what
 * each component escapes, and escaping, unescaping and validation all share it.
 */
#include "support/url.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "support/text.h"

namespace ferry::gocompat {
namespace {

// The URL component a byte is escaped or unescaped for; each mode changes which characters stay
// literal.
enum class Enc { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool shouldEscape(unsigned char c, Enc mode) {
  if (std::isalnum(c) && c < 0x80) return false;
  // Host and zone keep sub-delimiters, colons, brackets and a few quoting characters literal, so
  // "[::1]:80" passes through unchanged.
  if (mode == Enc::Host || mode == Enc::Zone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // Among reserved characters, paths escape only '?', and segments also escape '/', ';' and
      // ','; userinfo escapes '@', '/', '?' and ':'; query components escape them all, and
      // fragments none.
      switch (mode) {
        case Enc::Path: return c == '?';
        case Enc::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Enc::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Enc::QueryComponent: return true;
        case Enc::Fragment: return false;
        default: break;
      }
  }
  if (mode == Enc::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*': return false;
    }
  }
  return true;
}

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

bool unescape(std::string_view s, Enc mode, std::string& out, std::string& err) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // A first pass validates every escape before anything is decoded, so out is left untouched
      // on failure; '%' needs two hex digits, and "%4" at the end fails with that text quoted.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        err = "invalid URL escape " + quoteGo(bad);
        return false;
      }
      // In a host, only escapes of bytes 0x80 and above, or "%25", are accepted, so "%41" fails.
      if (mode == Enc::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        err = "invalid URL escape " + quoteGo(s.substr(i, 3));
        return false;
      }
      if (mode == Enc::Zone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // In a zone, an escape must decode to a space or to a byte that a host keeps literal,
        // unless it is "%25".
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
  // The second pass reads i+1 and i+2 without checks because the first pass proved that every '%'
  // has two hex digits after it.
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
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

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool parseHost(std::string_view host, std::string& out, std::string& err) {
  // For a bracketed literal, the port is whatever follows the last ']'; an escaped zone "%25..."
  // inside is decoded in three parts, and the zone part follows its own rules.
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
    size_t i = host.rfind(':');
    if (i != std::string_view::npos) {
      std::string_view colonPort = host.substr(i);
      if (!validOptionalPort(colonPort)) {
        err = "invalid port " + quoteGo(colonPort) + " after host";
        return false;
      }
    }
  }
  return unescape(host, Enc::Host, out, err);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char r : s) {
    if (std::isalnum(r) && r < 0x80) continue;
    if (std::strchr("-._:~!$&'()*+,;=%@", r) && r != 0) continue;
    return false;
  }
  return true;
}

bool parseAuthority(std::string_view authority, URL& u, std::string& err) {
  // The last '@' ends the userinfo, so in "a@b@h" the userinfo is "a@b"; the host is parsed first,
  // so its error wins over a userinfo error.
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
  // The first ':' splits the user from the password, so "u:p:q" gives the password "p:q".
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return unescape(userinfo, Enc::UserPassword, u.user, err);
  u.hasPassword = true;
  return unescape(userinfo.substr(0, colon), Enc::UserPassword, u.user, err) &&
         unescape(userinfo.substr(colon + 1), Enc::UserPassword, u.password, err);
}

bool parseNoFragment(std::string_view raw, URL& u, std::string& err) {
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
  // A scheme is a letter followed by letters, digits, '+', '-' or '.' up to a ':'; a leading digit
  // or any other character ends the scan with no scheme.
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
  // A single '?' at the very end sets forceQuery, so String writes it back; otherwise the text
  // after the first '?' becomes the raw query.
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme, a rest that does not start with '/' is opaque ("mailto:x"); without one, a
  // colon in the first segment is refused because it would read as a scheme.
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
  // "//" begins an authority that runs up to the next '/'; without a scheme, "///" is a plain
  // path.
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!parseAuthority(authority, u, err)) return false;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    // "scheme:/path" has no authority, and omitHost keeps String from writing "//".
    u.omitHost = true;
  }
  if (!unescape(rest, Enc::Path, u.path, err)) return false;
  // rawPath keeps the original spelling when re-escaping differs: "/a%2Fb" decodes to "/a/b",
  // which escapes back as "/a/b", so rawPath stays "/a%2Fb".
  if (escape(u.path, Enc::Path) != rest) u.rawPath = std::string(rest);
  return true;
}

bool validEncoded(std::string_view s, Enc mode) {
  for (unsigned char c : s) {
    if (std::strchr("!$&'()*+,;=:@[]%", c) && c != 0) continue;
    if (shouldEscape(c, mode)) return false;
  }
  return true;
}

}  // namespace

std::string URL::hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  // A trailing ":digits" is dropped first, then the brackets, so "[::1]:80" gives "::1".
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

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
    // An authority is written for a scheme, a host or a user, except for an omitHost URL with no
    // host and no user; "//" is skipped when host, path and user are all empty.
    if (!scheme.empty() || !host.empty() || hasUser) {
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
    // The raw path is used only when it is validly encoded and decodes to the current path, so a
    // path changed after parsing is escaped afresh.
    if (!rawPath.empty() && validEncoded(rawPath, Enc::Path) && unescape(rawPath, Enc::Path, decoded, ignored) &&
        decoded == path)
      p = rawPath;
    else
      p = path == "*" ? path : escape(path, Enc::Path);
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += "/";
    // When nothing has been written before the path, a colon in its first segment would parse back
    // as a scheme, so "./" is put in front.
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

std::optional<URL> parseURL(std::string_view raw, std::string* error) {
  URL u;
  std::string err;
  std::string_view main = raw, frag;
  bool hasFrag = false;
  // The fragment starts at the first '#' and is unescaped with fragment rules only after the rest
  // has parsed.
  if (size_t h = raw.find('#'); h != std::string_view::npos) {
    main = raw.substr(0, h);
    frag = raw.substr(h + 1);
    hasFrag = true;
  }
  if (!parseNoFragment(main, u, err)) {
    // The error reads "parse", the quoted text and the reason; it may be null, and it is cleared
    // on success.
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

}  // namespace ferry::gocompat

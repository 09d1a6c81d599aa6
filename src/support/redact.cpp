#include "support/redact.h"

#include <re2/re2.h>

#include "support/gocompat.h"

namespace ferry::gocompat {

std::string sanitizeProxyForLog(std::string_view raw) {
  std::string t = trimSpace(raw);
  if (t.empty()) return "";
  size_t at = t.rfind('@');
  auto u = parseURL(t);
  bool standard = u && !isBlank(u->scheme) && u->opaque.empty();
  if (at == std::string::npos) return standard ? u->String() : t;
  if (standard && u->hasUser) {
    u->user = "***";
    u->password.clear();
    u->hasPassword = false;
    return u->String();
  }
  if (standard) return u->String();  // the "@" stands in the path or query, not in the authority
  size_t sep = t.find("://");
  if (sep != std::string::npos && sep < at) return t.substr(0, sep + 3) + "***" + t.substr(at);
  return "***" + t.substr(at);
}

std::string maskSecrets(std::string_view text) {
  // scheme://userinfo@  (userinfo up to the last "@" before the end of the authority)
  static const RE2 withScheme(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s/?#"'<>\x60]*@)");
  // user:password@host without a scheme, standing at the start of a word.
  static const RE2 bare(R"((^|[\s"'=(<\[,;\x60])[^\s/?#"'<>\[\]()\x60@:=,;]*:[^\s/?#"'<>\[\]()\x60]*@)");
  std::string out(text);
  RE2::GlobalReplace(&out, withScheme, R"(\1***@)");
  RE2::GlobalReplace(&out, bare, R"(\1***@)");
  return out;
}

}  // namespace ferry::gocompat

#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace ferry::platform {
namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
// XDG variables count only when they hold an absolute path.
std::string xdg(const char* name, const char* fallbackUnderHome) {
  std::string v = env(name);
  if (!v.empty() && v[0] == '/') return v;
  std::string home = homeDir();
  return home.empty() ? std::string() : home + "/" + fallbackUnderHome;
}
}  // namespace

std::string homeDir() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw, *res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "";
}

std::string cacheDir() { return xdg("XDG_CACHE_HOME", ".cache"); }
std::string appSupportDir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::string downloadsDir() { return xdg("XDG_DOWNLOAD_DIR", "Downloads"); }

std::string tempDir() {
  std::string t = env("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

}  // namespace ferry::platform

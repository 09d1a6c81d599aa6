#include "platform/folders.h"

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/os.h"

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

// True when the group is this user's own: the user's primary group, of the user's name, with no
// other member (the private group of "user private group" systems).
bool ownPrivateGroup(gid_t gid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> pbuf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw, *pres = nullptr;
  if (getpwuid_r(geteuid(), &pw, pbuf.data(), pbuf.size(), &pres) != 0 || !pres || pw.pw_gid != gid) return false;
  long gsize = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> gbuf(gsize > 0 ? static_cast<size_t>(gsize) : 16384);
  struct group gr, *gres = nullptr;
  if (getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &gres) != 0 || !gres) return false;
  if (std::string(gr.gr_name) != pw.pw_name) return false;
  for (char** m = gr.gr_mem; m && *m; ++m)
    if (std::string(*m) != pw.pw_name) return false;
  return true;
}

std::string modeText(mode_t m) {
  char b[8];
  std::snprintf(b, sizeof b, "%04o", static_cast<unsigned>(m & 07777));
  return b;
}

bool othersMayWrite(const struct stat& st) {
  return (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !ownPrivateGroup(st.st_gid));
}

// Why one folder of the chain is unsafe ("" when it is not). `ours`: the folder the program keeps
// its files in (or makes them in); above it, a folder of root may hold it, and a sticky one keeps
// others from moving it away.
std::string folderProblem(const std::string& path, const struct stat& st, bool ours) {
  if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
  bool mine = st.st_uid == geteuid();
  if (!mine && (ours || st.st_uid != 0))
    return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if (othersMayWrite(st) && (ours || !(st.st_mode & S_ISVTX)))
    return path + " is writable by other users (mode " + modeText(st.st_mode) + ")";
  return "";
}

std::string parentOf(const std::string& p) {
  size_t s = p.rfind('/');
  return s == 0 || s == std::string::npos ? std::string("/") : p.substr(0, s);
}

// The folder itself (or the nearest existing folder it will be made in), then every folder above.
std::string chainProblem(const std::string& dir) {
  std::string p = dir;
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return errText(gocompat::errnoError("stat " + p, errno));
    if (p == "/") return "/ cannot be examined";
    p = parentOf(p);
  }
  // Symbolic links resolved: the folders that really hold it are the ones checked.
  char real[PATH_MAX];
  if (!::realpath(p.c_str(), real)) return errText(gocompat::errnoError("resolve " + p, errno));
  std::string shown = p;
  for (std::string at = real;; at = parentOf(at)) {
    if (::stat(at.c_str(), &st) != 0) return errText(gocompat::errnoError("stat " + at, errno));
    if (std::string why = folderProblem(at == real ? shown : at, st, at == real); !why.empty()) return why;
    if (at == "/") return "";
  }
}

}  // namespace

Err checkUserFolders(const std::vector<std::string>& own) {
  std::string home = env("HOME");
  if (home.empty()) return makeError("HOME is not set; Ferryline keeps its data in the home folder and needs it");
  if (home[0] != '/') return makeError("HOME (" + home + ") is not an absolute path");
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0) return gocompat::errnoError("HOME " + home, errno);
  std::vector<std::string> all = {home};
  all.insert(all.end(), own.begin(), own.end());
  for (const auto& dir : all) {
    if (dir.empty() || dir[0] != '/') return makeError("the folder \"" + dir + "\" is not an absolute path");
    if (std::string why = chainProblem(dir); !why.empty()) return makeError(why);
  }
  return nullptr;
}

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

std::string dataDir() {
  std::string home = homeDir();
  return home.empty() ? std::string() : home + "/.ferry";
}

std::string engineHomeDir() {
  std::string home = homeDir();
  return home.empty() ? std::string() : home + "/.tdl";
}

std::string engineInstallDir() {
  std::string base = appSupportDir();
  return (base.empty() ? std::string("./.local/share") : base) + "/Ferry/bin";
}

std::string nearestExistingFolder(const std::string& folder) {
  std::string path = folder;
  if (path.empty() || path[0] != '/') {
    std::string home = homeDir();
    if (home.empty() || home[0] != '/') return "";
    path = home + "/" + path;
  }
  path = std::filesystem::path(path).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (path == "/") return "";
    path = parentOf(path);
  }
  return path;
}

namespace {
// A folder of this user's alone at path: made when missing (0700), refused when it is a link or
// another user's, its mode tightened when others may enter it.
Err ownPrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return gocompat::errnoError("mkdir " + path, errno);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return gocompat::errnoError("lstat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return makeError(path + " is not a folder");
  if (st.st_uid != geteuid())
    return makeError(path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return gocompat::errnoError("chmod " + path, errno);
  return nullptr;
}
}  // namespace

std::string programTempDir(Err* err) {
  if (err) *err = nullptr;
  std::string data = dataDir();
  Err e = data.empty() ? makeError("the home folder is unknown") : ownPrivateFolder(data);
  std::string dir = data + "/tmp";
  if (!e) e = ownPrivateFolder(dir);
  if (e) {
    if (err) *err = e;
    return "";
  }
  return dir;
}

}  // namespace ferry::platform

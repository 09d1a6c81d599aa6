#include "core/download_folder.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/app.h"
#include "core/db/settings.h"
#include "core/i18nmsg/i18nmsg.h"
#include "platform/folders.h"
#include "support/gocompat.h"
#include "support/os.h"

namespace ferry {

namespace {

namespace fs = std::filesystem;

// The path lexically normal, without a trailing separator.
fs::path clean(const fs::path& p) {
  fs::path c = p.lexically_normal();
  if (c.has_relative_path() && c.filename().empty()) c = c.parent_path();
  return c;
}

// Whether path (absolute and normal) is root or lies below it.
bool within(const fs::path& path, const fs::path& root) {
  if (root.empty()) return false;
  fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// The path with the links of its longest existing part followed; the rest is kept as written. A link
// whose target is missing (a drive that is not mounted) is followed all the same, to where it points.
fs::path followExisting(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    fs::path existing = p, rest;
    struct stat st {};
    while (::lstat(existing.c_str(), &st) != 0 && existing.has_relative_path()) {
      rest = existing.filename() / rest;
      existing = existing.parent_path();
    }
    if (char* real = ::realpath(existing.c_str(), nullptr)) {
      fs::path out(real);
      ::free(real);
      return clean(rest.empty() ? out : out / rest);
    }
    if (errno != ENOENT || !S_ISLNK(st.st_mode)) return {};
    char target[PATH_MAX];
    ssize_t n = ::readlink(existing.c_str(), target, sizeof target - 1);
    char* parent = n > 0 ? ::realpath(existing.parent_path().c_str(), nullptr) : nullptr;
    if (!parent) return {};
    fs::path to(std::string(target, size_t(n)));
    p = clean((to.is_absolute() ? to : fs::path(parent) / to) / rest);
    ::free(parent);
  }
  return {};  // a loop of links
}

// A folder as written and where it leads (both absolute and normal); `real` is empty when it cannot
// be resolved.
struct Place {
  fs::path written, real;
};

Place placeOf(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return {};
  fs::path w = clean(folder);
  return {w, followExisting(w)};
}

bool inPlace(const Place& p, const Place& root) {
  for (const fs::path* path : {&p.written, &p.real})
    for (const fs::path* r : {&root.written, &root.real})
      if (within(*path, *r)) return true;
  return false;
}

// Whether p lies in a hidden folder directly in the home folder (or is one).
bool inHiddenHomeFolder(const Place& p, const Place& home) {
  for (const fs::path* path : {&p.written, &p.real})
    for (const fs::path* h : {&home.written, &home.real}) {
      if (h->empty() || *h == "/" || !within(*path, *h)) continue;
      fs::path rel = path->lexically_relative(*h);
      if (rel != "." && rel.begin()->string().rfind('.', 0) == 0) return true;
    }
  return false;
}

// The program's own folders and the engine's.
std::vector<Place> ownFolders() {
  std::string lock = userLockFileLocation().path;
  std::vector<Place> out;
  for (const std::string& dir :
       {platform::dataDir(), platform::engineHomeDir(), platform::engineInstallDir(), lock.substr(0, lock.rfind('/'))})
    if (Place p = placeOf(dir); !p.written.empty()) out.push_back(p);
  return out;
}

// Whether the real path p (absolute and normal) lies in one of the system's own trees.
bool systemTree(const fs::path& p) {
  auto step = p.begin();
  if (step == p.end() || ++step == p.end()) return true;  // the root itself
  std::string top = step->string();
  for (std::string_view tree : {"etc", "usr", "bin", "sbin", "boot", "proc", "sys", "dev"})
    if (top == tree) return true;
  if (top.rfind("lib", 0) == 0) return true;
  // Drives and shares that desktops mount for the user, there and where ostree systems keep /mnt,
  // /media and /srv.
  if (top == "run") return !within(p, "/run/media") && !within(p, "/run/user/" + std::to_string(::geteuid()) + "/gvfs");
  if (top == "var") return !within(p, "/var/mnt") && !within(p, "/var/media") && !within(p, "/var/srv");
  return false;
}

}  // namespace

std::string resolveDownloadFolder(const std::string& folder) {
  if (folder.empty() || folder[0] == '/') return folder;
  std::string home = platform::homeDir();
  if (home.empty()) return folder;
  return (fs::path(home) / folder).lexically_normal().string();
}

Err checkDownloadFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return i18nmsg::New("common:errors.download_path_relative");
  Err refused = i18nmsg::New("common:errors.download_path_refused", {{"path", folder}});
  for (const fs::path& step : fs::path(folder))
    if (step == "..") return refused;
  Place p = placeOf(folder);
  if (p.real.empty()) return refused;
  for (const Place& own : ownFolders())
    if (inPlace(p, own)) return refused;
  Place home = placeOf(platform::homeDir());
  if (inHiddenHomeFolder(p, home)) return refused;
  // The home folder and the Downloads folder are the user's wherever they lie; elsewhere neither the
  // path as written nor where it leads may be in a system tree.
  Place downloads = placeOf(platform::downloadsDir());
  auto allowed = [&](const fs::path& path) {
    for (const Place* mine : {&home, &downloads})
      if (mine->written != "/" && mine->real != "/" && inPlace({path, path}, *mine)) return true;
    return !systemTree(path);
  };
  return allowed(p.written) && allowed(p.real) ? nullptr : refused;
}

Err prepareDownloadFolder(const std::string& folder) {
  if (Err refused = checkDownloadFolder(folder)) return refused;
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure is for the run to meet
  return nullptr;
}

Err storeDownloadFolder(const std::string& folder) {
  std::string path = gocompat::trimSpace(folder);
  if (path.empty()) return i18nmsg::New("common:errors.download_path_required");
  if (Err refused = checkDownloadFolder(path)) return refused;
  if (Err err = gocompat::mkdirAll(path, 0755)) return err;
  return database::SaveConfig("downloadPath", path);
}

}  // namespace ferry

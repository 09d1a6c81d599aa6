#include "core/download_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "core/i18nmsg/i18nmsg.h"
#include "platform/folders.h"

namespace ferry {

namespace {

namespace fs = std::filesystem;

// Whether path (absolute and normal) is root or lies below it.
bool within(const fs::path& path, const fs::path& root) {
  fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// The path with the links of its longest existing part followed; the rest is kept as written.
fs::path followExisting(const fs::path& path) {
  fs::path existing = path, rest;
  std::error_code ec;
  while (!fs::exists(existing, ec) && existing.has_relative_path()) {
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  char* real = ::realpath(existing.c_str(), nullptr);
  if (!real) return {};
  fs::path out(real);
  ::free(real);
  return rest.empty() ? out : (out / rest).lexically_normal();
}

}  // namespace

std::string resolveDownloadFolder(const std::string& folder) {
  if (folder.empty() || folder[0] == '/') return folder;
  std::string home = platform::homeDir();
  if (home.empty()) return folder;
  return (fs::path(home) / folder).lexically_normal().string();
}

Err checkDownloadFolder(const std::string& folder) {
  Err refused = i18nmsg::New("common:errors.download_path_outside", {{"path", folder}});
  for (const fs::path& step : fs::path(folder))
    if (step == "..") return refused;
  std::string resolved = resolveDownloadFolder(folder);
  if (resolved.empty() || resolved[0] != '/') return refused;
  fs::path path = fs::path(resolved).lexically_normal(), real = followExisting(path);
  if (real.empty()) return refused;
  for (const std::string& root : {platform::homeDir(), platform::downloadsDir()}) {
    if (root.empty() || root[0] != '/') continue;
    fs::path r = fs::path(root).lexically_normal(), realRoot = followExisting(r);
    if (within(path, r) && !realRoot.empty() && within(real, realRoot)) return nullptr;
  }
  return refused;
}

}  // namespace ferry

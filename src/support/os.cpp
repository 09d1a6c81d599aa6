/*
 * Words errno values as Go does and creates folder trees like os.MkdirAll, making each missing
 * parent by recursion before the folder itself.
 */
#include "support/os.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace ferry::gocompat {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Err errnoError(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += errnoText(err);
  return makeError(std::move(text));
}

Err mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return errnoError("mkdir " + path, ENOTDIR);
  }
  // The parent first (trailing slashes and the last element removed).
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "/a/b/", end is 4 and the slash found is at 2, so "/a" is made first; a slash at 0 means
  // the parent is the root, which is not created.
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Err e = mkdirAll(path.substr(0, slash), mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // A folder that appeared after the first stat counts as success; otherwise the errno saved
    // from mkdir is reported.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return errnoError("mkdir " + path, err);
  }
  return nullptr;
}

}  // namespace ferry::gocompat

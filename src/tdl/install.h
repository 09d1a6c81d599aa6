// Installation and location of the engine executable carried gzip-compressed inside the program.
// The installed engine is checked by its content at start-up and, with one lstat, before every run;
// a file that is missing, damaged, not executable, not this user's or writable by others is put back.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace ferry::tdl {

// What an installation works from; defaults are the running program and its embedded engine.
struct InstallSource {
  std::string executable;     // the running program (fingerprint, bundle candidate)
  std::string_view embedded;  // the gzip stream; empty: none
  std::string dir;            // install folder U
  std::string contentSha256;  // SHA-256 (hex) of the unpacked engine; "": worked out from `embedded`
};
InstallSource defaultInstallSource();

// U: the Application Support folder (XDG data home), then "Ferry/bin".
std::string userTDLInstallDir();
std::vector<std::string> userTDLCandidates(const std::string& dir);
// The executable's folder, then "../Resources".
std::string appTDLInstallDir(const std::string& executable);
std::vector<std::string> appTDLCandidates(const std::string& executable);

// "tdl-" and 12 hexadecimal digits of the SHA-256 of the compressed bytes; "" without data.
std::string embeddedTDLName(std::string_view embedded);
// "<size>-<mtime in Unix nanoseconds>" of the executable; "" when it cannot be examined.
std::string currentBinaryFingerprint(const std::string& executable);
// SHA-256 (hex) of what the gzip stream unpacks to; "" when it does not unpack.
std::string unpackedSha256(std::string_view embedded);

// What one lstat tells of a file. Equal stamps: the file was not written, replaced, moved or given
// other rights in between (every such change moves its change time or its inode).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNS = 0;
  int64_t ctimeNS = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of path itself (a symbolic link is not followed); false when it cannot be examined.
bool fileStamp(const std::string& path, FileStamp* out);

// True when path is the engine: a regular file (not a link) of this user, mode 0755, whose content
// has the SHA-256 `sha256Hex`. `stamp` receives the stamp of the file that was read.
bool engineIntact(const std::string& path, const std::string& sha256Hex, FileStamp* stamp = nullptr);

// The embedded engine as it stands installed: its path ("" when none could be installed) and the
// stamp of the file whose content was checked.
struct InstalledEngine {
  std::string path;
  FileStamp stamp;
};

// The start-up check: the embedded engine is kept when its content is intact, else installed
// afresh; without embedded data the application bundle's engine is copied into U. The fingerprint
// file records an install; it decides nothing.
InstalledEngine ensureLatestTDL(const InstallSource& src);
// Checks U/<name> and writes it afresh when it is not intact; `installed` (when given) receives it.
std::string installEmbeddedTDL(const std::string& dir, std::string_view embedded, const std::string& sha256Hex = "",
                               InstalledEngine* installed = nullptr);
void cleanupOldEmbeddedTDL(const std::string& dir, const std::string& keep);
std::string findTDLPath(const InstallSource& src);
Err copyFile(const std::string& src, const std::string& dst);

// Keeps the installed engine as it was checked at start-up: before a run one lstat compares the
// file with its stamp; when they differ the content is checked again and, when it is not intact,
// the engine is installed afresh. Runs that check at once wait for one repair.
class EngineGuard {
 public:
  EngineGuard(InstallSource src, InstalledEngine installed);
  void beforeRun();

 private:
  std::mutex mu_;
  InstallSource src_;
  InstalledEngine installed_;
};

}  // namespace ferry::tdl

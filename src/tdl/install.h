// Installation and location of the engine executable carried gzip-compressed inside the program.
#pragma once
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

// Installs when the fingerprint does not match or the installed engine is gone.
void ensureLatestTDL(const InstallSource& src);
std::string installEmbeddedTDL(const std::string& dir, std::string_view embedded);
void cleanupOldEmbeddedTDL(const std::string& dir, const std::string& keep);
std::string findTDLPath(const InstallSource& src);
Err copyFile(const std::string& src, const std::string& dst);

}  // namespace ferry::tdl

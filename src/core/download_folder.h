// Download folders: where a relative one lies, and the one rule for a folder a caller names for
// downloads (the download folder setting, a manual download's folder).
#pragma once
#include <string>

#include "support/error.h"

namespace ferry {

// A download folder as the engine gets it: an absolute one as it is, a relative one (from an older
// database, or the "./downloads" fall-back) inside the home folder, never the process's working folder.
std::string resolveDownloadFolder(const std::string& folder);

// The rule for a folder a caller names for downloads: no ".." step, and (a relative one resolved as
// resolveDownloadFolder does) inside the home folder or the Downloads folder, also once the links of
// the part that exists are followed. The stored download folder never widens it. Nothing is created
// or changed. nullptr when the folder may be used, else "common:errors.download_path_outside" {path}.
Err checkDownloadFolder(const std::string& folder);

}  // namespace ferry

// The user's folders, mapped once from the macOS layout to the Linux (XDG) one. Every path derives
// from HOME and the XDG variables, so a test isolates itself by setting HOME to a fresh folder.
#pragma once
#include <string>
#include <vector>

#include "support/error.h"

namespace ferry::platform {

std::string homeDir();        // $HOME, else the password database; "" when unknown
std::string cacheDir();       // $XDG_CACHE_HOME, else ~/.cache; "" when unknown
std::string appSupportDir();  // $XDG_DATA_HOME, else ~/.local/share; "" when unknown
std::string downloadsDir();   // $XDG_DOWNLOAD_DIR, else ~/Downloads; "" when unknown
std::string tempDir();        // $TMPDIR, else /tmp

// The check of the start, before anything is written: HOME must be set to an absolute path of an
// existing folder. HOME and each folder of `own` must be owned by this user and writable by no one
// else; a folder of `own` that does not exist yet counts as the folder it will be made in. Every
// folder above them must belong to this user or to root and let no one else replace what it holds
// (a shared sticky folder such as /tmp does not). Group write counts as no one else's only when the
// group is the user's own private group. The error says which folder and why.
Err checkUserFolders(const std::vector<std::string>& own);

}  // namespace ferry::platform

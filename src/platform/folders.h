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
std::string tempDir();        // $TMPDIR, else /tmp (shared with other users and programs)
std::string dataDir();        // ~/.ferry: the database and the program's own files; "" when HOME is unknown
std::string engineHomeDir();  // ~/.tdl: the engine's own folder (its session storage); "" when HOME is unknown
// <appSupportDir>/Ferry/bin: where the engine is unpacked ("./.local/share/Ferry/bin" when unknown).
std::string engineInstallDir();

// The folder itself when it is there, else the nearest folder above it that is (a relative one taken
// inside the home folder); "" when none is.
std::string nearestExistingFolder(const std::string& folder);

// The program's own temporary folder, <dataDir>/tmp: its export files, comment exports and recovery
// lists live here, never in the shared temporary folder, so no other user or copy of the program
// sees or removes them. Made on first use (mode 0700, with the data folder); one that is not a folder
// of this user's (a link, another owner) is refused, and a looser mode is tightened to 0700. Its
// path, or "" with the reason in err.
std::string programTempDir(Err* err = nullptr);

// The check of the start, before anything is written: HOME must be set to an absolute path of an
// existing folder. HOME and each folder of `own` must be owned by this user and writable by no one
// else; a folder of `own` that does not exist yet counts as the folder it will be made in. Every
// folder above them must belong to this user or to root and let no one else replace what it holds
// (a shared sticky folder such as /tmp does not). Group write counts as no one else's only when the
// group is the user's own private group. The error says which folder and why.
Err checkUserFolders(const std::vector<std::string>& own);

}  // namespace ferry::platform

// The user's folders, mapped once from the macOS layout to the Linux (XDG) one. Every path derives
// from HOME and the XDG variables, so a test isolates itself by setting HOME to a fresh folder.
#pragma once
#include <string>

namespace ferry::platform {

std::string homeDir();        // $HOME, else the password database; "" when unknown
std::string cacheDir();       // $XDG_CACHE_HOME, else ~/.cache; "" when unknown
std::string appSupportDir();  // $XDG_DATA_HOME, else ~/.local/share; "" when unknown
std::string downloadsDir();   // $XDG_DOWNLOAD_DIR, else ~/Downloads; "" when unknown
std::string tempDir();        // $TMPDIR, else /tmp

}  // namespace ferry::platform

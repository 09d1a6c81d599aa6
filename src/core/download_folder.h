// Download folders: where a relative one lies, and the one rule for every download folder, wherever
// it comes from (the download folder setting, a manual download's folder, a task's stored folder).
#pragma once
#include <string>

#include "support/error.h"

namespace ferry {

// A download folder as the engine gets it: an absolute one as it is, a relative one (from an older
// database, or the "./downloads" fall-back) inside the home folder, never the process's working folder.
std::string resolveDownloadFolder(const std::string& folder);

// The rule for a download folder: an absolute path without ".." steps, anywhere on the machine's
// disks (the home folder, another disk, a mounted drive or share), except
// - the system's own trees: /, /etc, /usr, /bin, /sbin, /lib*, /boot, /proc, /sys, /dev, and /run and
//   /var outside their mounts of user media (/run/media, /run/user/<uid>/gvfs, /var/mnt, /var/media,
//   /var/srv); they never reach into the home folder or the Downloads folder;
// - the program's own folders and the engine's (~/.ferry, ~/.tdl, the engine's install folder, the
//   lock's folder), and everything in them;
// - hidden folders directly in the home folder (~/.config, ~/.ssh, ~/.local ...), and everything in them.
// The rule holds for the path as written and for where it leads once the links of the part that
// exists are followed. Nothing is created or changed. nullptr when the folder may be used; else
// "common:errors.download_path_relative" for a relative path, "common:errors.download_path_refused"
// {path} otherwise.
Err checkDownloadFolder(const std::string& folder);

// The folder made, with its missing parents (mode 0755), only when the rule allows it: the rule's
// refusal, or nullptr. A folder that cannot be made is no error here: the run that writes there finds
// it and says so.
Err prepareDownloadFolder(const std::string& folder);

// A folder the user names as the download folder (SetDownloadPath, and SetConfig for the key
// "downloadPath"): trimmed, blank refused ("common:errors.download_path_required"), the rule applied,
// made with its parents, then stored. Nothing is made or stored when it is refused.
Err storeDownloadFolder(const std::string& folder);

}  // namespace ferry

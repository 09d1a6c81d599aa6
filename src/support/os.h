// System-call failures as Go words them ("mkdir /a/b: permission denied"), and file-system calls
// that fail that way.
#pragma once
#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/error.h"

namespace ferry::gocompat {

// Go's os.MkdirAll: creates the folder and its parents with `mode` (before the umask); no error when
// the folder already exists; "mkdir PATH: not a directory" when a file stands in the way.
Err mkdirAll(const std::string& path, mode_t mode);
// The text of an errno value as Go prints it (lower case: "permission denied").
std::string errnoText(int err);
// The error of a failed system call: "what: permission denied". `what` names the call and, where
// there is one, its path ("open /a/b", "fork/exec /usr/bin/tdl").
Err errnoError(std::string_view what, int err);

}  // namespace ferry::gocompat

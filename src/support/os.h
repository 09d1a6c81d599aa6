// File-system calls with Go's error texts ("mkdir /a/b: permission denied").
#pragma once
#include <sys/types.h>

#include <string>

#include "support/error.h"

namespace ferry::gocompat {

// Go's os.MkdirAll: creates the folder and its parents with `mode` (before the umask); no error when
// the folder already exists; "mkdir PATH: not a directory" when a file stands in the way.
Err mkdirAll(const std::string& path, mode_t mode);
// The text of an errno value as Go prints it (lower case: "permission denied").
std::string errnoText(int err);

}  // namespace ferry::gocompat

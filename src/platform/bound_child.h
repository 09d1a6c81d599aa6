// Starting a child program that ends with the application.
//
// Every child is forked on one thread that lives as long as the process. On Linux the child asks
// for a parent-death signal (SIGTERM) right after the fork and then checks that its parent is still
// the process that forked it, so a child never outlives the application however the application
// ends (a crash, SIGKILL): the engine saves what it must and exits. The kernel sends that signal
// when the forking *thread* ends, hence the one long-lived thread. Elsewhere the child learns of the
// end from its pipes.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/error.h"

namespace ferry::platform {

// Forks, prepares the child and executes path with args (argv[0] is path) and the whole
// environment env. In the child, after every signal is set back to its default and unblocked,
// `setup` runs (descriptors, session): it must use async-signal-safe calls only. Every descriptor
// above 2 is closed on exec. Returns the child's id, or -1 with the reason in *err
// ("fork: ..." or "fork/exec <path>: ..."); a child that failed to execute has been reaped.
pid_t startBoundChild(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::function<void()>& setup, Err* err);

}  // namespace ferry::platform

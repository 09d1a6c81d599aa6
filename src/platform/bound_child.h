// Starting a child program that ends with the application.
//
// Every child is started on one thread that lives as long as the process. It shares the
// application's memory until it executes (clone with CLONE_VM | CLONE_VFORK, as posix_spawn does), so
// a start costs the same however much the application holds: nothing is copied or marked
// copy-on-write. On Linux the child asks for a parent-death signal (SIGTERM) before it executes and
// then checks that its parent is still the process that started it, so a child never outlives the
// application however the application ends (a crash, SIGKILL): the engine saves what it must and
// exits. The kernel sends that signal when the starting *thread* ends, hence the one long-lived
// thread. Elsewhere the child learns of the end from its pipes.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/error.h"

namespace ferry::platform {

// Starts a child, prepares it and executes path with args (argv[0] is path) and the whole
// environment env. In the child, after every signal is set back to its default and unblocked,
// `setup` runs (descriptors, session). It runs in the application's memory: it may only make system
// calls (async-signal-safe ones, no allocation, no lock) and change nothing but the child's own
// descriptors and session. Every descriptor above 2 is closed on exec. Returns the child's id, or -1
// with the reason in *err ("fork: ..." or "fork/exec <path>: ..."); a child that failed to execute
// has been reaped.
pid_t startBoundChild(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::function<void()>& setup, Err* err);

}  // namespace ferry::platform

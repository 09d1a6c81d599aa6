// Thread starts that never end the program: a start the system refuses (EAGAIN at the process's
// thread limit, ENOMEM) is an error value for the caller to act on, never an exception that ends a
// detached thread and with it the process.
#pragma once
#include <functional>
#include <thread>

#include "support/error.h"

namespace ferry::platform {

// Runs fn on a detached thread of its own; "start thread: resource temporarily unavailable" (or the
// system's other reason) when the thread cannot be started, and fn is then dropped unrun.
Err startThread(std::function<void()> fn);
// The same for a thread the caller joins: *out holds it once started.
Err startThread(std::thread* out, std::function<void()> fn);

// For tests: asked before every start; an errno other than 0 refuses that start as the system would
// (EAGAIN, ENOMEM). Null: every start goes to the system.
void setThreadStartRefusal(std::function<int()> refuse);

}  // namespace ferry::platform

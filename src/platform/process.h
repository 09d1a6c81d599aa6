// Child processes driven through argument vectors: close-on-exec pipes, no shell; every child ends
// with the application (platform/bound_child.h).
//
// A child's readers and its waiter run on threads of their own that share ownership of the child's
// state, so a caller that gives up waiting (a time-out) can return while they finish on their own.
// Signals reach a child only while it has not been reaped (through its pidfd where the kernel has
// one), so a signal can never hit an unrelated process that reuses the id.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace ferry::platform {

// Anything that the engine client can keep in its registry and kill: a piped child or a child on a
// pseudo-terminal.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual pid_t pid() const = 0;
  // Sends sig while the child has not been reaped; "os: process already finished" afterwards.
  virtual Err signal(int sig) = 0;
  Err kill();  // SIGKILL
};

// The error of a failed exit: "exit status N", or "signal: killed", "signal: interrupt",
// "signal: terminated", ... as the engine's world words them.
class ExitError final : public ErrorValue {
 public:
  ExitError(int code, int sig) : code_(code), signal_(sig) {}
  std::string text() const override;
  int exitCode() const { return code_; }        // -1 when ended by a signal
  int signalNumber() const { return signal_; }  // 0 when it exited

 private:
  int code_;
  int signal_;
};

// The error for a wait status (empty for exit status 0).
Err exitErrorFromStatus(int waitStatus);
// Go's names of signals ("killed", "interrupt", "terminated", ...).
std::string signalName(int sig);

struct SpawnRequest {
  std::string path;                  // executable; argv[0] is this path
  std::vector<std::string> args;     // arguments after argv[0]
  std::vector<std::string> env;      // the whole environment, "NAME=value" each
  std::optional<std::string> input;  // standard input bytes; none: /dev/null
  // When set, standard output and standard error share one pipe and every piece read from it is
  // handed to this function on the reader thread, in the child's own write order. Otherwise the
  // two streams are collected into separate buffers.
  std::function<void(std::string_view)> onOutput;
};

class Child final : public ProcessHandle {
 public:
  // nullptr and *err on failure.
  static std::shared_ptr<Child> spawn(SpawnRequest req, Err* err);
  ~Child() override;

  pid_t pid() const override;
  Err signal(int sig) override;

  // Waits until the child has been reaped and its output drained; the exit error (empty for 0).
  Err wait();
  // Like wait, but gives up after d; false on time-out (the child keeps running).
  bool waitFor(std::chrono::nanoseconds d, Err* exitErr = nullptr);
  bool done() const;

  // Collected output (only when no onOutput was given); safe to call at any time.
  std::string stdoutText() const;
  std::string stderrText() const;

  struct State;

 private:
  explicit Child(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// What every child of the program starts with ("NAME=value" each): the process's environment without
// the program's own FERRYLINE_* variables (the loopback transport's token among them), which are for
// this process alone. Every child the program starts (the engine, xdg-open) is given this or a
// variant of it.
std::vector<std::string> childEnvironment();
// Removes the program's own FERRYLINE_* variables from the process's environment itself, for a
// process that reads none of them (the window, whose web processes inherit the environment as it is).
// Only before any thread has started.
void dropOwnVariables();

}  // namespace ferry::platform

// What one engine run knows and keeps: the world, its arguments, the namespace's storage (lock,
// session, pending code request), the simulation's counters, injected failures and the record file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "world.h"

namespace tdlsim {

struct Context {
  World world;
  Args args;
  std::vector<std::string> argv;
  Controls noControls;
  bool controlsApply = true;

  const Controls& controls() const { return controlsApply ? world.controls : noControls; }
};

std::string storageDir(const std::string& ns);  // ~/.tdl/data/<ns>
std::string simDir();                           // ~/.tdl/sim
void validateNamespace(const std::string& ns);  // throws Failure

std::string storageBusyText(const std::string& ns);

// Exclusive lock on the namespace's storage, held until destruction.
class StorageLock {
 public:
  StorageLock() = default;
  StorageLock(StorageLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StorageLock& operator=(StorageLock&& o) noexcept;
  ~StorageLock();
  static StorageLock acquire(const Context& ctx, const std::string& command);  // throws when busy

 private:
  int fd_ = -1;
};

struct Session {
  std::string account;
  int64_t userId = 0;
};
std::optional<Session> loadSession(const std::string& ns);
void saveSession(const std::string& ns, const Account& a, const std::string& method);
void removeSession(const std::string& ns);
// The signed-in account of the namespace; throws "not authorized" without one.
const Account& requireAccount(const Context& ctx);

// Raises a named counter of the simulation and returns its new value (across processes).
int64_t bumpCounter(const std::string& key);

// The first injected failure that matches and still has uses left (it is counted).
// chat 0 and msg 0 ask for command-level rules, chat only for chat-level rules.
const FailureRule* takeFailure(const Context& ctx, const std::string& command, int64_t chat, int64_t msg);
std::string failureText(const Context& ctx, const FailureRule& r, int64_t chat, int64_t msg);
// Throws the failure as the command's end.
[[noreturn]] void throwFailure(const Context& ctx, const FailureRule& r, int64_t chat, int64_t msg);

void recordCommand(const std::string& path, const std::vector<std::string>& argv);

}  // namespace tdlsim

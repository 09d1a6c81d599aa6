// Child processes on a pseudo-terminal.
//
// A PtyProcess owns one terminal (its controlling side) and one child process. Ownership rules:
// - the terminal is closed exactly once, by closeTerminal() or by the destructor, never while a
//   read or a write is inside the kernel (a waiting one is woken first), so a closed descriptor
//   number can never be reused under a late read or write;
// - no lock is held while a read or a write waits: a write that the child does not take waits at
//   most its limit, and the reader drains the terminal's echo meanwhile;
// - after closeTerminal() every write fails and every read reports end of file;
// - the child is reaped exactly once (wait()); kill() after the reap does nothing, so a signal never
//   reaches a process that merely inherited the id.
// Every descriptor is opened close-on-exec; the child gets the terminal as standard input, output
// and error, a new session and the terminal as its controlling terminal.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "platform/process.h"

namespace ferry::platform {

class PtyProcess final : public ProcessHandle {
 public:
  // Starts `path` with argv (argv[0] is added as `path`) and the full environment `env` (K=V
  // entries) on a new pseudo-terminal of default size. The start fails (with the reason) when the
  // terminal cannot be made or the program cannot be executed.
  static std::shared_ptr<PtyProcess> start(const std::string& path, const std::vector<std::string>& args,
                                           const std::vector<std::string>& env, Err* err);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const override { return pid_; }

  // Blocks until output arrives; returns the number of bytes read, or 0 at the end (the child side
  // closed (EIO), the terminal was closed, or an error).
  size_t read(char* buf, size_t cap);
  // Writes all bytes within `limit`; false when the terminal is closed (also while it waits), the
  // write fails, or the terminal has not taken every byte by then (its child does not read).
  bool write(std::string_view data, std::chrono::milliseconds limit);
  // Closes the terminal once (later calls do nothing) and wakes a blocked reader.
  void closeTerminal();
  bool terminalClosed() const;

  // Sends a signal while the child has not been reaped; "os: process already finished" after.
  Err signal(int sig) override;
  // Waits for the child to end and reaps it (once; later calls give the same result): the exit
  // error, empty for exit status 0.
  Err wait();
  // True once wait() has reaped the child.
  bool reaped() const;

 private:
  PtyProcess(pid_t pid, int master, int wakeRead, int wakeWrite);
  void closeLocked();
  // Takes the descriptors for a read or a write outside the lock; false once the terminal is closed.
  bool enter(int* fd, int* wake);
  // The read or write is over; true when the terminal was closed meanwhile (the last one out closes it).
  bool leave();

  pid_t pid_;
  mutable std::mutex ioMu_;  // guards the descriptors and the count of reads and writes under way
  int master_;               // non-blocking: reads and writes wait in poll, woken by the wake pipe
  int wakeRead_, wakeWrite_;
  bool closed_ = false;
  int users_ = 0;

  mutable std::mutex procMu_;  // guards the reap state
  std::condition_variable procCv_;
  bool waiting_ = false;
  bool reaped_ = false;
  Err result_;
};

}  // namespace ferry::platform

/*
 * Starts a program on a new pseudo-terminal and shares its controlling side among threads. Reads
 * and writes register through enter() under ioMu_, wait in poll outside the lock on the terminal
 * and the wake pipe, then call leave(); closeTerminal() marks the terminal closed and wakes them,
 * so the last one out closes the descriptors. Reaping runs apart under procMu_, done by one wait()
 * caller or else by the destructor.
 */
#include "platform/pty.h"

#include "platform/bound_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/os.h"

namespace ferry::platform {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

std::shared_ptr<PtyProcess> PtyProcess::start(const std::string& path, const std::vector<std::string>& args,
                                              const std::vector<std::string>& env, Err* err) {
  auto fail = [&](Err e) {
    if (err) *err = std::move(e);
    return std::shared_ptr<PtyProcess>();
  };
  if (err) *err = nullptr;
  if (path.empty()) return fail(makeError("fork/exec: no executable path"));

  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return fail(gocompat::errnoError("open pseudo-terminal", errno));
  char name[256];
  // The slave can only be opened once grantpt and unlockpt have succeeded; ptsname_r yields the
  // path used by the open below.
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    int e = errno;
    ::close(master);
    return fail(gocompat::errnoError("prepare pseudo-terminal", e));
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int e = errno;
    ::close(master);
    return fail(gocompat::errnoError("open terminal", e));
  }
  // Non-blocking, so the single wake byte written by closeTerminal() while it holds ioMu_ can
  // never stall that lock.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(master);
    ::close(slave);
    return fail(gocompat::errnoError("pipe", e));
  }

  Err startErr;
  // In the child, setsid() must precede TIOCSCTTY, which only attaches a controlling terminal to a
  // session leader; the slave then becomes descriptors 0, 1 and 2.
  pid_t pid = startBoundChild(
      path, args, env,
      [&] {
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
      },
      &startErr);
  ::close(slave);
  if (pid < 0) {
    for (int fd : {master, wake[0], wake[1]}) ::close(fd);
    return fail(startErr);
  }
  return std::shared_ptr<PtyProcess>(new PtyProcess(pid, master, wake[0], wake[1]));
}

PtyProcess::~PtyProcess() {
  {
    std::lock_guard<std::mutex> l(ioMu_);
    closed_ = true;
    closeLocked();
  }
  std::lock_guard<std::mutex> l(procMu_);
  // Skipped when wait() has reaped or is reaping; otherwise the blocking waitpid keeps destruction
  // from returning before the child is gone.
  if (!reaped_ && !waiting_) {
    // Nobody will wait any more: end the child and reap it so that no zombie stays behind.
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
}

void PtyProcess::closeLocked() {
  closeFd(master_);
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
}

PtyProcess::PtyProcess(pid_t pid, int master, int wakeRead, int wakeWrite)
    : pid_(pid), master_(master), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

// Counting the user under the same lock that closeTerminal() takes is what keeps the descriptor
// numbers open until that user leaves.
bool PtyProcess::enter(int* fd, int* wake) {
  std::lock_guard<std::mutex> l(ioMu_);
  if (closed_ || master_ < 0) return false;
  ++users_;
  *fd = master_;
  *wake = wakeRead_;
  return true;
}

// Every leaver after the close gets true, but only the one that brings users_ to zero closes the
// descriptors.
bool PtyProcess::leave() {
  std::lock_guard<std::mutex> l(ioMu_);
  --users_;
  if (!closed_) return false;
  if (users_ == 0) closeLocked();
  return true;
}

size_t PtyProcess::read(char* buf, size_t cap) {
  int fd, wk;
  if (!enter(&fd, &wk)) return 0;
  ssize_t n = 0;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wk, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      n = 0;
      break;
    }
    // The wake byte is never read out, so every read and write still inside sees it, not just the
    // first.
    if (p[1].revents) {
      n = 0;
      break;
    }
    n = ::read(fd, buf, cap);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) n = 0;  // EIO: the child side is gone
    break;
  }
  if (leave()) return 0;
  return static_cast<size_t>(n);
}

bool PtyProcess::write(std::string_view data, std::chrono::milliseconds limit) {
  int fd, wk;
  if (!enter(&fd, &wk)) return false;
  // One deadline covers the whole call: a first wait of 400 ms under a 500 ms limit leaves 100 ms
  // for the next.
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool ok = true;
  while (ok && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      ok = false;
      break;
    }
    // The terminal is full: wait for room, for the close, or for the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {wk, POLLIN, 0}};
    int r = ::poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) ok = false;
    // An interrupted poll only retries the write; a wake, or an error flag on the terminal, ends
    // it as failed.
    if (r > 0 && (p[1].revents || (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)))) ok = false;
  }
  leave();  // a close after the last byte went out does not undo the write
  return ok;
}

void PtyProcess::closeTerminal() {
  std::lock_guard<std::mutex> l(ioMu_);
  if (closed_) return;
  closed_ = true;
  if (users_ > 0) {
    // The last read or write to leave closes the descriptors; wake them now.
    ssize_t w = ::write(wakeWrite_, "x", 1);
    (void)w;
    return;
  }
  closeLocked();
}

bool PtyProcess::terminalClosed() const {
  std::lock_guard<std::mutex> l(ioMu_);
  return closed_;
}

Err PtyProcess::signal(int sig) {
  std::lock_guard<std::mutex> l(procMu_);
  if (reaped_) return makeError("os: process already finished");
  if (::kill(pid_, sig) != 0) return gocompat::errnoError("os: signal", errno);
  return nullptr;
}

bool PtyProcess::reaped() const {
  std::lock_guard<std::mutex> l(procMu_);
  return reaped_;
}

Err PtyProcess::wait() {
  std::unique_lock<std::mutex> l(procMu_);
  procCv_.wait(l, [&] { return reaped_ || !waiting_; });
  if (reaped_) return result_;
  waiting_ = true;
  // procMu_ is let go during the blocking waitid so signal() and reaped() stay usable while the
  // child runs.
  l.unlock();
  // Wait without reaping, so the id stays ours until the reap below happens under the lock that
  // kill() takes.
  siginfo_t si;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  l.lock();
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  // Any failed waitpid is reported as ECHILD, whatever errno it set.
  result_ = r == pid_ ? exitErrorFromStatus(st) : gocompat::errnoError("wait", ECHILD);
  reaped_ = true;
  waiting_ = false;
  procCv_.notify_all();
  return result_;
}

}  // namespace ferry::platform

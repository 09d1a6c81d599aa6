#include "platform/process.h"

#include "platform/bound_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/threads.h"
#include "support/os.h"

extern char** environ;

namespace ferry::platform {
namespace {

void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

int sendPidfdSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Err ProcessHandle::kill() { return signal(SIGKILL); }

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

std::string ExitError::text() const {
  if (signal_ != 0) return "signal: " + signalName(signal_);
  return "exit status " + std::to_string(code_);
}

Err exitErrorFromStatus(int st) {
  if (WIFEXITED(st)) {
    int code = WEXITSTATUS(st);
    return code == 0 ? nullptr : std::make_shared<ExitError>(code, 0);
  }
  if (WIFSIGNALED(st)) return std::make_shared<ExitError>(-1, WTERMSIG(st));
  return std::make_shared<ExitError>(-1, 0);
}

namespace {
bool ownVariable(const char* entry) { return std::strncmp(entry, "FERRYLINE_", 10) == 0; }
}  // namespace

std::vector<std::string> childEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e)
    if (!ownVariable(*e)) out.emplace_back(*e);
  return out;
}

void dropOwnVariables() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e)
    if (ownVariable(*e)) names.emplace_back(*e, std::strcspn(*e, "="));
  for (const auto& n : names) ::unsetenv(n.c_str());
}

struct Child::State {
  pid_t pid = -1;
  int pidfd = -1;
  std::mutex mu;  // guards everything below and the reaping itself
  std::condition_variable cv;
  bool reaped = false;
  int openReaders = 0;
  Err exitErr;
  std::string out, err;
  std::function<void(std::string_view)> onOutput;

  bool finishedLocked() const { return reaped && openReaders == 0; }
};

namespace {

void readerLoop(std::shared_ptr<Child::State> s, int fd, bool isErr) {
  char buf[64 * 1024];
  for (;;) {
    // A descendant that inherited the pipe may keep it open after the child is gone: once the
    // child has been reaped, the reader stops at the first quiet moment instead of waiting for it.
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, 100);
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) {
      {
        std::lock_guard<std::mutex> lk(s->mu);
        if (!s->reaped) continue;
      }
      // The child may have written its last output and ended after the quiet poll above: what it
      // left in the pipe is read before the reader stops.
      pollfd last{fd, POLLIN, 0};
      if (::poll(&last, 1, 0) > 0) continue;
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (s->onOutput) {
      s->onOutput(std::string_view(buf, static_cast<size_t>(n)));
    } else {
      std::lock_guard<std::mutex> lk(s->mu);
      (isErr ? s->err : s->out).append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // The output callback is let go once no output can come: whatever it holds (a run's line handler
  // and buffers) goes with the run, even while someone still keeps the child.
  std::function<void(std::string_view)> spent;
  std::lock_guard<std::mutex> lk(s->mu);
  if (--s->openReaders == 0) spent = std::move(s->onOutput);
  s->cv.notify_all();
}

void writerLoop(int fd, std::string data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child closed its input (EPIPE; SIGPIPE is ignored)
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

void waiterLoop(std::shared_ptr<Child::State> s) {
  // Wait without reaping, then reap under the lock, so that signal() never races the reaping.
  siginfo_t info{};
  for (;;) {
    int rc = ::waitid(P_PID, static_cast<id_t>(s->pid), &info, WEXITED | WNOWAIT);
    if (rc == 0 || errno != EINTR) break;
  }
  std::lock_guard<std::mutex> lk(s->mu);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(s->pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  s->exitErr = r < 0 ? gocompat::errnoError("wait", errno) : exitErrorFromStatus(st);
  s->reaped = true;
  if (s->pidfd >= 0) closeFd(s->pidfd);
  s->cv.notify_all();
}

// The threads of a started child: its readers, its input's writer, its waiter. A thread the system
// refuses (the process's thread limit) ends the child: what was started goes on until the child's
// end has been read and reaped, a reader or writer not started has its descriptor closed, and a
// waiter not started is done here, so nothing of the child is left behind.
Err startChildThreads(const std::shared_ptr<Child::State>& s, int outFd, int errFd, int inFd,
                      std::optional<std::string> input) {
  Err refused;
  auto reader = [&](int fd, bool isErr) {
    if (fd < 0) return;
    Err e = refused ? refused : startThread([s, fd, isErr] { readerLoop(s, fd, isErr); });
    if (!e) return;
    refused = e;
    closeFd(fd);
    std::lock_guard<std::mutex> lk(s->mu);
    if (--s->openReaders == 0) s->onOutput = nullptr;
    s->cv.notify_all();
  };
  reader(outFd, false);
  reader(errFd, true);
  if (input) {
    Err e = refused ? refused
                    : startThread([inFd, data = std::move(*input)]() mutable { writerLoop(inFd, std::move(data)); });
    if (e) refused = e, closeFd(inFd);
  }
  if (refused) ::kill(s->pid, SIGKILL);
  if (Err e = startThread([s] { waiterLoop(s); })) {
    if (!refused) ::kill(s->pid, SIGKILL), refused = e;
    waiterLoop(s);  // reaps the child killed above
  }
  return refused;
}

}  // namespace

std::shared_ptr<Child> Child::spawn(SpawnRequest req, Err* err) {
  ignoreSigpipeOnce();
  auto fail = [&](Err e) -> std::shared_ptr<Child> {
    if (err) *err = std::move(e);
    return nullptr;
  };
  if (req.path.empty()) return fail(makeError("exec: no command"));

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {outPipe, errPipe, inPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  bool merged = static_cast<bool>(req.onOutput);
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || (!merged && ::pipe2(errPipe, O_CLOEXEC) != 0) ||
      (req.input && ::pipe2(inPipe, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAll();
    return fail(gocompat::errnoError("pipe", e));
  }

  // A larger pipe lets a chatty child run ahead of its reader instead of blocking on every line.
  ::fcntl(outPipe[0], F_SETPIPE_SZ, 1 << 20);

  // Without input the child reads /dev/null, opened here: the child itself only moves descriptors.
  int nullFd = req.input ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int inFd = req.input ? inPipe[0] : nullFd, outFd = outPipe[1], errFd = merged ? outPipe[1] : errPipe[1];
  Err startErr;
  pid_t pid = startBoundChild(
      req.path, req.args, req.env,
      [&] {
        // A descriptor already in its place keeps it across the exec.
        auto place = [](int fd, int target) {
          if (fd == target)
            ::fcntl(fd, F_SETFD, 0);
          else
            ::dup2(fd, target);
        };
        if (inFd >= 0) place(inFd, 0);
        place(outFd, 1);
        place(errFd, 2);
      },
      &startErr);
  closeFd(nullFd);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(inPipe[0]);
  if (pid < 0) {
    closeAll();
    return fail(startErr);
  }

  auto s = std::make_shared<State>();
  s->pid = pid;
  s->pidfd = openPidfd(pid);
  s->onOutput = std::move(req.onOutput);
  s->openReaders = merged ? 1 : 2;
  if (Err e = startChildThreads(s, outPipe[0], merged ? -1 : errPipe[0], inPipe[1], std::move(req.input)))
    return fail(e);
  return std::shared_ptr<Child>(new Child(std::move(s)));
}

Child::~Child() = default;

pid_t Child::pid() const { return s_->pid; }

Err Child::signal(int sig) {
  std::lock_guard<std::mutex> lk(s_->mu);
  if (s_->reaped) return makeError("os: process already finished");
  int rc = s_->pidfd >= 0 ? sendPidfdSignal(s_->pidfd, sig) : ::kill(s_->pid, sig);
  if (rc != 0 && s_->pidfd >= 0 && errno == ENOSYS) rc = ::kill(s_->pid, sig);
  if (rc != 0) return gocompat::errnoError("os: signal", errno);
  return nullptr;
}

Err Child::wait() {
  std::unique_lock<std::mutex> lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->finishedLocked(); });
  return s_->exitErr;
}

bool Child::waitFor(std::chrono::nanoseconds d, Err* exitErr) {
  std::unique_lock<std::mutex> lk(s_->mu);
  if (!s_->cv.wait_for(lk, d, [&] { return s_->finishedLocked(); })) return false;
  if (exitErr) *exitErr = s_->exitErr;
  return true;
}

bool Child::done() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->finishedLocked();
}

std::string Child::stdoutText() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->out;
}

std::string Child::stderrText() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->err;
}

}  // namespace ferry::platform

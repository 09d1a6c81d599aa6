#include "platform/bound_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "support/os.h"

namespace ferry::platform {
namespace {

// One fork request, owned by the caller, who waits until the spawn thread has forked.
struct ForkJob {
  const std::function<void()>* inChild = nullptr;
  pid_t pid = -1;
  int forkErrno = 0;
  bool done = false;
};

// The thread every child is forked from; it is never destroyed.
class SpawnThread {
 public:
  SpawnThread() {
    std::thread([this] { loop(); }).detach();
  }

  void run(ForkJob& job) {
    std::unique_lock lk(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lk, [&] { return job.done; });
  }

 private:
  void loop() {
    // Signals meant for the process go to other threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      ForkJob* job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      pid_t pid = ::fork();
      if (pid == 0) {
        (*job->inChild)();
        ::_exit(127);
      }
      std::lock_guard lk(mu_);
      job->pid = pid;
      job->forkErrno = pid < 0 ? errno : 0;
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ForkJob*> queue_;
};

SpawnThread& spawnThread() {
  static auto* t = new SpawnThread();
  return *t;
}

// Marks every descriptor from `from` on close-on-exec (async-signal-safe).
void cloexecFrom(int from, int maxFd) {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (::syscall(SYS_close_range, from, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = from; fd < maxFd; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

pid_t startBoundChild(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::function<void()>& setup, Err* err) {
  if (err) *err = nullptr;
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    if (err) *err = gocompat::errnoError("pipe", errno);
    return -1;
  }
  // Everything the child touches is prepared before the fork: after it only async-signal-safe calls.
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  struct rlimit rl {};
  int maxFd = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536
                  ? static_cast<int>(rl.rlim_cur)
                  : 65536;
  pid_t parent = ::getpid();
  int reportFd = errPipe[1];

  std::function<void()> inChild = [&] {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
#ifdef __linux__
    // The application may have ended between the fork and this call: then nobody would send it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
#endif
    setup();
    cloexecFrom(3, maxFd);
    ::execve(path.c_str(), argv.data(), envp.data());
    int e = errno;
    ssize_t w = ::write(reportFd, &e, sizeof e);
    (void)w;
    ::_exit(127);
  };
  ForkJob job;
  job.inChild = &inChild;
  spawnThread().run(job);
  ::close(errPipe[1]);
  if (job.pid < 0) {
    ::close(errPipe[0]);
    if (err) *err = gocompat::errnoError("fork", job.forkErrno);
    return -1;
  }
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int st;
    while (::waitpid(job.pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (err) *err = gocompat::errnoError("fork/exec " + path, childErr);
    return -1;
  }
  return job.pid;
}

}  // namespace ferry::platform

#include "platform/bound_child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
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

// What the child reads and writes until it executes, prepared before it starts: it runs in the
// application's own memory, so it only reads these and calls the kernel (no allocation, no lock).
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const std::function<void()>* setup = nullptr;
  pid_t parent = -1;
  int maxFd = 0;
  int execErrno = 0;  // written by a child whose exec failed, read once it has ended
};

// One start request, owned by the caller, who waits until the spawn thread has started the child.
struct SpawnJob {
  ChildPlan* plan = nullptr;
  pid_t pid = -1;
  int startErrno = 0;
  bool done = false;
};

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

// A signal that the C library keeps for itself (on Linux its threads' 32 and 33), which its
// sigaction refuses: set back to the default through the kernel, so that one the application was
// started with ignored (as GNU make starts its commands) is not ignored in the child either.
void resetReserved(int s) {
#ifdef __linux__
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } action{SIG_DFL, 0, nullptr, 0};
  ::syscall(SYS_rt_sigaction, s, &action, nullptr, sizeof action.mask);
#else
  (void)s;
#endif
}

// The child, on a stack of its own in the application's memory, every signal blocked (the spawn
// thread's mask). The handlers are set back to their defaults before any signal is let in: a handler
// of the application must never run here.
int childMain(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (::sigaction(s, &dfl, nullptr) != 0) resetReserved(s);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
#ifdef __linux__
  // The application may have ended between the start and this call: then nobody would send it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != plan->parent) ::_exit(127);
#endif
  (*plan->setup)();
  cloexecFrom(3, plan->maxFd);
  ::execve(plan->path, plan->argv, plan->envp);
  // Read by the spawn thread's caller once this child has ended: a store the compiler must keep.
  *static_cast<volatile int*>(&plan->execErrno) = errno ? errno : ENOEXEC;
  ::_exit(127);
}

// The thread every child is started from; it is never destroyed. A child shares the application's
// memory until it executes (the thread waits meanwhile), so starting one costs the same whatever the
// application holds: nothing of its memory is copied or marked copy-on-write.
class SpawnThread {
 public:
  SpawnThread() {
    // One stack serves every child: the thread starts one at a time and waits until it has executed.
    // Below it a page that nobody may touch, so a child that ran over it would fault, not write into
    // the application's memory.
    void* m =
        ::mmap(nullptr, kGuard + kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m != MAP_FAILED && ::mprotect(m, kGuard, PROT_NONE) == 0) stack_ = static_cast<char*>(m) + kGuard;
    std::thread([this] { loop(); }).detach();
  }

  void run(SpawnJob& job) {
    std::unique_lock lk(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lk, [&] { return job.done; });
  }

 private:
  static constexpr size_t kGuard = 64 * 1024;  // a multiple of every page size in use
  static constexpr size_t kStackSize = 256 * 1024;

  void loop() {
    // Signals meant for the process go to other threads; the children start with none let in.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      SpawnJob* job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      pid_t pid = -1;
      int e = ENOMEM;
      if (stack_) {
        // CLONE_VFORK: this thread goes on once the child has executed or ended.
        pid = ::clone(childMain, stack_ + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, job->plan);
        e = errno;
      }
      std::lock_guard lk(mu_);
      job->pid = pid;
      job->startErrno = pid < 0 ? e : 0;
      job->done = true;
      cv_.notify_all();
    }
  }

  char* stack_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpawnJob*> queue_;
};

SpawnThread& spawnThread() {
  static auto* t = new SpawnThread();
  return *t;
}

}  // namespace

pid_t startBoundChild(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::function<void()>& setup, Err* err) {
  if (err) *err = nullptr;
  // Everything the child touches is prepared here: after the start only async-signal-safe calls.
  std::vector<char*> argv, envp;
  argv.reserve(args.size() + 2);
  envp.reserve(env.size() + 1);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  struct rlimit rl {};
  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.setup = &setup;
  plan.parent = ::getpid();
  plan.maxFd = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536
                   ? static_cast<int>(rl.rlim_cur)
                   : 65536;
  SpawnJob job;
  job.plan = &plan;
  spawnThread().run(job);
  if (job.pid < 0) {
    if (err) *err = gocompat::errnoError("fork", job.startErrno);
    return -1;
  }
  if (plan.execErrno != 0) {
    int st;
    while (::waitpid(job.pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (err) *err = gocompat::errnoError("fork/exec " + path, plan.execErrno);
    return -1;
  }
  return job.pid;
}

}  // namespace ferry::platform

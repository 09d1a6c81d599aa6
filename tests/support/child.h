// A helper program a test starts (a driver, a proxy, the test program itself): it ends with the test
// process however that ends, and its guard kills and reaps it on every way out of the test.
//
// The child asks for the parent-death signal (SIGKILL) right after the fork and then checks that its
// parent is still the test, so a test that crashes or is killed by CTest leaves nothing behind that
// could hold CTest's output pipe. The kernel sends that signal when the forking *thread* ends: start
// children from the test's own thread. What the child starts in turn (the engines of a driver) ends
// with it by the program's own parent-death signal.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace ferry::testing {

class TestChild {
 public:
  TestChild() = default;
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;
  TestChild(TestChild&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  TestChild& operator=(TestChild&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
  }
  ~TestChild() { stop(); }

  // Starts argv[0] with argv and env (the test's environment when empty); quiet: standard output
  // and error go to /dev/null. False when it could not be started.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, bool quiet = false) {
    stop();
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    char* const* envp = env.empty() ? environ : ev.data();
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (quiet) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
          ::dup2(null, 1);
          ::dup2(null, 2);
        }
      }
      ::execve(av[0], av.data(), envp);
      ::_exit(127);
    }
    pid_ = pid;
    return pid_ > 0;
  }

  pid_t pid() const { return pid_; }

  // Whether the child still runs (one that has ended is reaped here).
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }

  // Waits for the child's end and reaps it; its wait status (-1 when there is no child).
  int wait() {
    if (pid_ <= 0) return -1;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return st;
  }

  // Sends sig and reaps the child; its wait status (-1 when there is no child).
  int kill(int sig = SIGKILL) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    return wait();
  }

 private:
  void stop() {
    if (pid_ > 0) kill(SIGKILL);
  }

  pid_t pid_ = -1;
};

}  // namespace ferry::testing

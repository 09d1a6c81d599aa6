// Child processes: exit texts, output modes, standard input, descriptors, signals after reaping,
// what a child starts with (group, session, terminal, signals, descriptors), children started from
// many threads at once, and children that end with the application.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "platform/pty.h"
#include "platform/threads.h"
#include "tests/support/child.h"
#include "tests/support/wait.h"
#include "tests/support/temp_dir.h"

extern char** environ;

using namespace ferry;
using namespace ferry::platform;
using ferry::testing::kHangLimit;
using ferry::testing::TestChild;
using ferry::testing::waitUntil;

namespace {

SpawnRequest sh(const std::string& script) {
  SpawnRequest r;
  r.path = "/bin/sh";
  r.args = {"-c", script};
  r.env = childEnvironment();
  return r;
}

std::shared_ptr<Child> start(SpawnRequest r) {
  Err err;
  auto c = Child::spawn(std::move(r), &err);
  EXPECT_TRUE(c) << errText(err);
  return c;
}

}  // namespace

TEST(Process, ExitTexts) {
  struct Case {
    const char* script;
    int signal;  // sent after start (0: none)
    const char* text;
  } cases[] = {
      {"exit 0", 0, ""},
      {"exit 3", 0, "exit status 3"},
      {"exec sleep 30", SIGKILL, "signal: killed"},
      {"exec sleep 30", SIGINT, "signal: interrupt"},
      {"exec sleep 30", SIGTERM, "signal: terminated"},
  };
  for (auto& c : cases) {
    auto child = start(sh(c.script));
    if (c.signal) {
      // Whenever it arrives (even before the shell runs) the signal's default action ends the child.
      EXPECT_FALSE(child->signal(c.signal));
    }
    EXPECT_EQ(errText(child->wait()), c.text) << c.script;
  }
}

TEST(Process, SeparateAndMergedOutput) {
  auto sep = start(sh("echo out; echo err >&2; exit 1"));
  EXPECT_EQ(errText(sep->wait()), "exit status 1");
  EXPECT_EQ(sep->stdoutText(), "out\n");
  EXPECT_EQ(sep->stderrText(), "err\n");

  std::mutex mu;
  std::string seen;
  auto r = sh("echo a; echo b >&2; echo c");
  r.onOutput = [&](std::string_view b) {
    std::lock_guard<std::mutex> lk(mu);
    seen.append(b);
  };
  auto merged = start(std::move(r));
  EXPECT_FALSE(merged->wait());
  EXPECT_EQ(seen, "a\nb\nc\n");  // one pipe: the child's own write order
  EXPECT_EQ(merged->stdoutText(), "");
}

TEST(Process, InputAndNullInputAndNoLeakedDescriptors) {
  auto r = sh("cat");
  r.input = std::string("hello\n");
  auto withInput = start(std::move(r));
  ignoreErr(withInput->wait(), "only the output is checked here, not the exit status");
  EXPECT_EQ(withInput->stdoutText(), "hello\n");

  auto noInput = start(sh("cat; echo end"));  // /dev/null: cat ends at once
  ignoreErr(noInput->wait(), "only the output is checked here, not the exit status");
  EXPECT_EQ(noInput->stdoutText(), "end\n");

  int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(fd, 0);
  auto probe = start(sh("test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked || echo closed"));
  ignoreErr(probe->wait(), "only the output is checked here, not the exit status");
  ::close(fd);
  EXPECT_EQ(probe->stdoutText(), "closed\n");
}

TEST(Process, SignalsOnlyBeforeReapAndTimeouts) {
  auto c = start(sh("exec sleep 30"));
  Err exitErr;
  EXPECT_FALSE(c->waitFor(std::chrono::milliseconds(50), &exitErr));
  EXPECT_FALSE(c->done());
  EXPECT_FALSE(c->kill());
  EXPECT_TRUE(c->waitFor(kHangLimit, &exitErr));
  EXPECT_EQ(errText(exitErr), "signal: killed");
  Err late = c->kill();
  ASSERT_TRUE(late);
  EXPECT_EQ(errText(late), "os: process already finished");

  // A descendant that keeps the pipe open, longer than the hang limit, does not hold the wait once
  // the child is gone.
  auto parent = start(sh("sleep 600 & echo started $!"));
  EXPECT_TRUE(parent->waitFor(kHangLimit, &exitErr));
  std::string said = parent->stdoutText();
  EXPECT_EQ(said.rfind("started ", 0), 0u) << said;
  pid_t descendant = said.size() > 8 ? static_cast<pid_t>(std::atoi(said.c_str() + 8)) : 0;
  if (descendant > 0) ::kill(descendant, SIGKILL);

  Err err;
  SpawnRequest missing;
  missing.path = "/nonexistent/tdl";
  EXPECT_FALSE(Child::spawn(missing, &err));
  EXPECT_NE(errText(err).find("fork/exec /nonexistent/tdl"), std::string::npos);
}

namespace {

// What a child was given, read from /proc by the program it executed (grep reads its own files).
struct ChildState {
  pid_t pid = 0, group = 0, session = 0;
  long tty = 0;                  // its controlling terminal's device number, 0 without one
  std::string blocked, ignored;  // SigBlk and SigIgn of /proc/PID/status
  std::set<int> fds;             // the descriptors of another child of its kind, ls's own among them
};

// Parses "PID (grep) S PPID PGRP SESSION TTY ..." and the status lines, then the descriptor numbers
// that follow the line "fds:".
ChildState parseState(const std::string& out) {
  ChildState st;
  size_t close = out.find(')');
  if (close == std::string::npos) return st;
  st.pid = std::atoi(out.c_str());
  std::istringstream stat(out.substr(close + 2));
  std::string state, ppid;
  stat >> state >> ppid >> st.group >> st.session >> st.tty;
  std::istringstream lines(out);
  bool inFds = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("SigBlk:", 0) == 0) st.blocked = line.substr(line.find_first_not_of(" \t", 7));
    if (line.rfind("SigIgn:", 0) == 0) st.ignored = line.substr(line.find_first_not_of(" \t", 7));
    if (inFds && !line.empty()) st.fds.insert(std::atoi(line.c_str()));
    if (line == "fds:") inFds = true;
  }
  return st;
}

// The stat and status lines of the program the child executes, then its descriptors (ls's own
// directory among them) as another child lists them.
const char* kReportState = "exec grep -h -E '^[0-9]+ |^Sig(Blk|Ign)' /proc/self/stat /proc/self/status";
const char* kReportFds = "echo fds:; exec ls -1 /proc/self/fd";

}  // namespace

// A child starts with every signal let in and at its default action, whatever the application blocks
// or ignores, and with no descriptor beyond its standard three; a piped child stays in the
// application's process group and session, a child on a terminal leads a session of its own with that
// terminal as its controlling terminal.
TEST(Process, WhatAChildStartsWith) {
  // Ignored here and blocked on this thread: neither reaches the child.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGUSR1, &ign, &old);
  sigset_t usr2, oldMask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &oldMask);
  // An inheritable descriptor of the application, far from those the child opens itself.
  int open = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(open, 0);
  ASSERT_EQ(::dup2(open, 57), 57);
  ::close(open);

  // Each kind of child twice: one reports its state, one its descriptors.
  auto piped = [](const char* script) {
    Err err;
    SpawnRequest r;
    r.path = "/bin/sh";
    r.args = {"-c", script};
    r.env = childEnvironment();
    auto c = Child::spawn(std::move(r), &err);
    EXPECT_TRUE(c) << errText(err);
    if (!c) return std::make_pair(pid_t(0), std::string());
    EXPECT_FALSE(c->wait());
    return std::make_pair(c->pid(), c->stdoutText());
  };
  auto onTerminal = [](const char* script) {
    Err err;
    auto p = PtyProcess::start("/bin/sh", {"-c", script}, childEnvironment(), &err);
    EXPECT_TRUE(p) << errText(err);
    if (!p) return std::make_pair(pid_t(0), std::string());
    std::string out;
    char buf[4096];
    while (size_t n = p->read(buf, sizeof buf)) out.append(buf, n);
    EXPECT_FALSE(p->wait());
    return std::make_pair(p->pid(), out);
  };
  auto pipedState = piped(kReportState), pipedFds = piped(kReportFds);
  auto terminalState = onTerminal(kReportState), terminalFds = onTerminal(kReportFds);

  ::close(57);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &old, nullptr);

  struct Case {
    const char* kind;
    std::pair<pid_t, std::string> state, fds;
    bool ownSession;
  } cases[] = {{"pipe", pipedState, pipedFds, false}, {"terminal", terminalState, terminalFds, true}};
  for (const auto& c : cases) {
    ChildState st = parseState(c.state.second + c.fds.second);
    pid_t pid = c.state.first;
    EXPECT_EQ(st.pid, pid) << c.kind << ": " << c.state.second;
    if (c.ownSession) {
      EXPECT_EQ(st.group, pid) << c.kind;
      EXPECT_EQ(st.session, pid) << c.kind;
      EXPECT_NE(st.tty, 0) << c.kind;
    } else {
      EXPECT_EQ(st.group, ::getpgrp()) << c.kind;
      EXPECT_EQ(st.session, ::getsid(0)) << c.kind;
    }
    EXPECT_EQ(st.blocked, "0000000000000000") << c.kind;
    EXPECT_EQ(st.ignored, "0000000000000000") << c.kind;
    // The standard three and ls's directory.
    EXPECT_EQ(st.fds, (std::set<int>{0, 1, 2, 3})) << c.kind << ": " << c.fds.second;
  }
}

// Children started from many threads at once each run their own command with their own output.
TEST(Process, ManyThreadsStartChildrenAtOnce) {
  constexpr int kThreads = 12, kEach = 8;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> wrong;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mu, &wrong] {
      for (int i = 0; i < kEach; ++i) {
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        Err err;
        SpawnRequest r;
        r.path = "/bin/echo";
        r.args = {word};
        r.env = {"PATH=/usr/bin:/bin"};
        auto c = Child::spawn(std::move(r), &err);
        std::string got = c ? (c->wait() ? "failed" : c->stdoutText()) : "not started: " + errText(err);
        if (got != word + "\n") {
          std::lock_guard<std::mutex> lk(mu);
          wrong.push_back(word + " -> " + got);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

namespace {

// A shell that records a SIGTERM in dir/got and ignores the hang-up of a lost terminal.
std::vector<std::string> termRecorder(const std::string& dir) {
  return {"-c", "trap '' HUP; trap 'echo term > " + dir + "/got; exit 0' TERM; echo $$ > " + dir + "/pid.tmp; mv " +
                    dir + "/pid.tmp " + dir + "/pid; while :; do sleep 0.05; done"};
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gone, or a zombie nobody has reaped yet.
bool processGone(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

// The application is killed (SIGKILL): its children, piped or on a terminal, receive SIGTERM at
// once. The "application" is this test program run again as a helper.
TEST(Process, ChildrenEndWithTheApplication) {
  if (const char* dir = std::getenv("FERRY_BOUND_HELPER_DIR")) {
    std::string kind = std::getenv("FERRY_BOUND_HELPER_KIND");
    Err err;
    std::shared_ptr<ProcessHandle> child;
    if (kind == "pty") {
      child = PtyProcess::start("/bin/sh", termRecorder(dir), childEnvironment(), &err);
    } else {
      SpawnRequest r;
      r.path = "/bin/sh";
      r.args = termRecorder(dir);
      r.env = childEnvironment();
      child = Child::spawn(std::move(r), &err);
    }
    if (!child) _exit(3);
    for (;;) pause();
  }
  for (std::string kind : {"pipe", "pty"}) {
    std::string dir = ferry::testing::makeTempDir("ferry-bound-");
    std::string filter = "--gtest_filter=Process.ChildrenEndWithTheApplication";
    std::vector<std::string> args = {"/proc/self/exe", filter};
    std::vector<std::string> env = childEnvironment();
    env.push_back("FERRY_BOUND_HELPER_DIR=" + dir);
    env.push_back("FERRY_BOUND_HELPER_KIND=" + kind);
    TestChild helper;
    ASSERT_TRUE(helper.start(args, env));
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir + "/pid"); })) << kind;
    pid_t grandchild = std::atoi(slurp(dir + "/pid").c_str());
    ASSERT_GT(grandchild, 0);
    helper.kill();
    EXPECT_TRUE(waitUntil([&] { return slurp(dir + "/got") == "term\n"; })) << kind;
    EXPECT_TRUE(waitUntil([&] { return processGone(grandchild); })) << kind;
    if (!processGone(grandchild)) ::kill(grandchild, SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// The parent-death signal follows the thread that forks: a child started from a thread that has
// ended since keeps running.
TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  std::shared_ptr<Child> c;
  std::thread([&] { c = start(sh("exec sleep 30")); }).join();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->waitFor(std::chrono::milliseconds(300)));
  EXPECT_FALSE(c->kill());
  EXPECT_EQ(errText(c->wait()), "signal: killed");
}

// A thread the system refuses while a child starts (the process's thread limit): the start answers
// the refusal, the child that was started is killed and reaped (no process is left, running or
// dead), and the next start, with the limit gone, runs as ever. Each of the child's threads in turn:
// the readers of both streams, the input's writer, the waiter.
TEST(Process, ARefusedThreadEndsTheStartNotTheProgram) {
  for (int refusedStart : {1, 2, 3, 4}) {
    SCOPED_TRACE(refusedStart);
    int starts = 0;
    setThreadStartRefusal([&] { return ++starts == refusedStart ? EAGAIN : 0; });
    SpawnRequest r = sh("exec sleep 30");
    r.input = std::string("x");
    Err err;
    auto c = Child::spawn(std::move(r), &err);
    setThreadStartRefusal(nullptr);
    EXPECT_FALSE(c);
    EXPECT_EQ(errText(err), "start thread: resource temporarily unavailable");
    // Killed and reaped: nothing is left to wait for (a live child would answer 0, a dead one its id).
    EXPECT_TRUE(waitUntil([] {
      siginfo_t info{};
      return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
    }));
    auto next = start(sh("echo fine"));
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->wait());
  }
}

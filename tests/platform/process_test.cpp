// Child processes: exit texts, output modes, standard input, descriptors, signals after reaping.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "platform/process.h"

using namespace ferry;
using namespace ferry::platform;

namespace {

SpawnRequest sh(const std::string& script) {
  SpawnRequest r;
  r.path = "/bin/sh";
  r.args = {"-c", script};
  r.env = currentEnvironment();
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
      usleep(50000);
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
  withInput->wait();
  EXPECT_EQ(withInput->stdoutText(), "hello\n");

  auto noInput = start(sh("cat; echo end"));  // /dev/null: cat ends at once
  noInput->wait();
  EXPECT_EQ(noInput->stdoutText(), "end\n");

  int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(fd, 0);
  auto probe = start(sh("test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked || echo closed"));
  probe->wait();
  ::close(fd);
  EXPECT_EQ(probe->stdoutText(), "closed\n");
}

TEST(Process, SignalsOnlyBeforeReapAndTimeouts) {
  auto c = start(sh("exec sleep 30"));
  Err exitErr;
  EXPECT_FALSE(c->waitFor(std::chrono::milliseconds(50), &exitErr));
  EXPECT_FALSE(c->done());
  EXPECT_FALSE(c->kill());
  EXPECT_TRUE(c->waitFor(std::chrono::seconds(5), &exitErr));
  EXPECT_EQ(errText(exitErr), "signal: killed");
  Err late = c->kill();
  ASSERT_TRUE(late);
  EXPECT_EQ(errText(late), "os: process already finished");

  // A descendant that keeps the pipe open does not hold the wait once the child is gone.
  auto parent = start(sh("sleep 2 & echo started"));
  EXPECT_TRUE(parent->waitFor(std::chrono::seconds(5), &exitErr));
  EXPECT_EQ(parent->stdoutText(), "started\n");

  Err err;
  SpawnRequest missing;
  missing.path = "/nonexistent/tdl";
  EXPECT_FALSE(Child::spawn(missing, &err));
  EXPECT_NE(errText(err).find("fork/exec /nonexistent/tdl"), std::string::npos);
}

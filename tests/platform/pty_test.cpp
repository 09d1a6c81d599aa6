#include "platform/pty.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process.h"

using ferry::platform::PtyProcess;

namespace {

std::shared_ptr<PtyProcess> sh(const std::string& script) {
  ferry::Err err;
  auto p = PtyProcess::start("/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}, &err);
  EXPECT_TRUE(p) << ferry::errText(err);
  return p;
}

std::string readAll(PtyProcess& p) {
  std::string out;
  char buf[256];
  while (size_t n = p.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

}  // namespace

TEST(Pty, OutputEndsAtChildExitAndExitStatusIsReported) {
  auto p = sh("printf 'hello\\n'; [ -t 0 ] && [ -t 1 ] && echo tty; exit 3");
  std::string out = readAll(*p);
  EXPECT_NE(out.find("hello"), std::string::npos);
  EXPECT_NE(out.find("tty"), std::string::npos);
  EXPECT_EQ(ferry::errText(p->wait()), "exit status 3");
  EXPECT_EQ(ferry::errText(p->wait()), "exit status 3");  // reaped once, same answer later
  EXPECT_EQ(ferry::errText(p->kill()), "os: process already finished");
}

TEST(Pty, InputReachesChildAndOnlyTerminalDescriptorsAreInherited) {
  auto p = sh("read line; echo \"got:$line\"; ls /proc/self/fd | tr '\\n' ' '; echo");
  ASSERT_TRUE(p->write("abc\n", std::chrono::seconds(30)));
  std::string out = readAll(*p);
  EXPECT_NE(out.find("got:abc"), std::string::npos) << out;
  // Beyond what the test runner itself left inheritable, the child holds only ls's own directory
  // descriptor: no terminal or pipe of ours leaked.
  std::set<std::string> inheritable = {"0", "1", "2"};
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.insert(std::to_string(fd));
  }
  std::istringstream fds(out.substr(out.find("got:abc") + 9));
  std::vector<std::string> extra;
  for (std::string fd; fds >> fd;)
    if (!inheritable.count(fd)) extra.push_back(fd);
  EXPECT_LE(extra.size(), 1u) << ::testing::PrintToString(extra);
  EXPECT_FALSE(p->wait());
}

TEST(Pty, CloseTerminalWakesBlockedReaderAndRefusesLaterUse) {
  auto p = sh("sleep 30");
  std::thread reader([p] { EXPECT_EQ(readAll(*p), ""); });
  // Most likely blocked in its read by then; a close that comes first ends the read all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p->closeTerminal();
  reader.join();
  p->closeTerminal();  // a second close does nothing
  EXPECT_FALSE(p->write("x", std::chrono::seconds(30)));
  char c;
  EXPECT_EQ(p->read(&c, 1), 0u);
  ignoreErr(p->kill(), "a child ended on purpose; how it ended is not what is checked");
  EXPECT_TRUE(p->wait());  // hung up or killed
}

// A child that never reads its terminal: a write of more than the terminal holds (1 MiB in lines of
// 1 KiB) gives up at its
// limit, and while it waits the reader still drains the terminal's echo and a close ends the write at
// once (the write holds no lock while it waits).
TEST(Pty, AWriteTheChildNeverTakesHoldsNothingAndEndsAtItsLimitOrTheClose) {
  auto p = sh("sleep 60");
  const std::string lines = [] {
    std::string t;
    for (int i = 0; i < 1024; ++i) t += std::string(1023, 'a' + i % 26) + "\n";
    return t;
  }();
  std::thread reader([p] { readAll(*p); });                       // takes the echo until the close
  EXPECT_FALSE(p->write(lines, std::chrono::milliseconds(100)));  // the limit: the terminal stays full
  auto writing = std::make_shared<std::atomic<bool>>(true);
  std::thread writer([p, lines, writing] {
    EXPECT_FALSE(p->write(lines, std::chrono::hours(1)));  // only the close can end it
    *writing = false;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely waiting by then
  p->closeTerminal();
  writer.join();
  reader.join();
  EXPECT_FALSE(*writing);
  ignoreErr(p->kill(), "a child ended on purpose; how it ended is not what is checked");
  EXPECT_TRUE(p->wait());
}

TEST(Pty, StartFailureIsReported) {
  ferry::Err err;
  auto p = PtyProcess::start("/nonexistent/engine", {}, {}, &err);
  EXPECT_FALSE(p);
  EXPECT_NE(ferry::errText(err).find("no such file"), std::string::npos) << ferry::errText(err);
}

// The real program, started twice with one HOME: the second start is refused while the first runs, and
// the lock comes back after a normal end and after a crash.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/process.h"
#include "tests/support/wait.h"

using namespace ferry;
using namespace ferry::platform;
using ferry::testing::kHangLimit;
namespace fs = std::filesystem;

namespace {

struct Instance {
  std::shared_ptr<Child> child;
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();

  // The start line's port, or 0 when it did not come in time.
  int waitListening() {
    std::unique_lock lock(*m);
    std::string prefix = "listening on http://127.0.0.1:";
    cv->wait_for(lock, std::chrono::seconds(60), [&] {
      return out->find('\n', out->find(prefix)) != std::string::npos && out->find(prefix) != std::string::npos;
    });
    size_t at = out->find(prefix);
    return at == std::string::npos ? 0 : std::atoi(out->c_str() + at + prefix.size());
  }
};

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "ferry-instance-XXXXXX").string();
    home = mkdtemp(t.data());
    for (const auto& e : currentEnvironment())
      if (e.rfind("HOME=", 0) != 0 && e.rfind("XDG_", 0) != 0 && e.rfind("FERRYLINE_TOKEN=", 0) != 0) env.push_back(e);
    env.push_back("HOME=" + home);
    env.push_back("FERRYLINE_TOKEN=instance-test-token-0123456789abcdef");
  }
  void TearDown() override { fs::remove_all(home); }

  Instance startStreaming() {
    Instance in;
    auto out = in.out;
    auto m = in.m;
    auto cv = in.cv;
    Err err;
    in.child = Child::spawn({FERRY_BIN,
                             {"--listen", "127.0.0.1:0"},
                             env,
                             std::nullopt,
                             [out, m, cv](std::string_view piece) {
                               std::lock_guard lock(*m);
                               out->append(piece);
                               cv->notify_all();
                             }},
                            &err);
    EXPECT_TRUE(in.child) << errText(err);
    return in;
  }
  std::shared_ptr<Child> startCollected(std::vector<std::string> args) {
    Err err;
    auto c = Child::spawn({FERRY_BIN, std::move(args), env, std::nullopt, nullptr}, &err);
    EXPECT_TRUE(c) << errText(err);
    return c;
  }

  std::string home;
  std::vector<std::string> env;
};

}  // namespace

TEST_F(InstanceTest, SecondStartIsRefusedWhileTheFirstRuns) {
  Instance first = startStreaming();
  ASSERT_TRUE(first.child);
  int port = first.waitListening();
  ASSERT_GT(port, 0) << *first.out;

  // Both transports are refused the same way, before anything else starts.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--listen", "127.0.0.1:0"}, std::vector<std::string>{}}) {
    auto second = startCollected(args);
    ASSERT_TRUE(second);
    Err exitErr;
    ASSERT_TRUE(second->waitFor(kHangLimit, &exitErr));
    EXPECT_EQ(errText(exitErr), "exit status 1");
    EXPECT_EQ(second->stdoutText(), "应用已在运行中，请勿重复打开\n");
  }

  // The first runs on undisturbed and answers.
  EXPECT_FALSE(first.child->done());
  httplib::Client client("127.0.0.1", port);
  auto res = client.Post("/call/Greet", {{"X-Ferry-Token", "instance-test-token-0123456789abcdef"}}, R"(["Ann"])",
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"result":"Hello Ann, It's show time!"})");

  // A normal end releases the lock.
  ignoreErr(first.child->signal(SIGTERM), "the check below reads how the child ended");
  Err exitErr;
  ASSERT_TRUE(first.child->waitFor(kHangLimit, &exitErr));
  EXPECT_EQ(errText(exitErr), "");

  // So does a crash: the lock dies with the process; the file left behind does no harm.
  Instance again = startStreaming();
  ASSERT_GT(again.waitListening(), 0) << *again.out;
  ignoreErr(again.child->kill(), "a child ended on purpose; how it ended is not what is checked");
  ignoreErr(again.child->wait(), "only the output is checked here, not the exit status");
  Instance afterCrash = startStreaming();
  ASSERT_GT(afterCrash.waitListening(), 0) << *afterCrash.out;
  // Stopped right after its start line: the stop is not lost while the server is still starting.
  ignoreErr(afterCrash.child->signal(SIGTERM), "the check below reads how the child ended");
  ASSERT_TRUE(afterCrash.child->waitFor(kHangLimit, &exitErr));
  EXPECT_EQ(errText(exitErr), "");
  EXPECT_TRUE(fs::exists(home + "/.cache/Ferryline/app.lock"));
}

// Another program home on a port already served: the second server does not start, and says why.
TEST_F(InstanceTest, SecondServerOnTheSamePortFailsToStart) {
  Instance first = startStreaming();
  ASSERT_TRUE(first.child);
  int port = first.waitListening();
  ASSERT_GT(port, 0) << *first.out;
  std::string other = home + "/other";
  fs::create_directories(other);
  for (auto& e : env)
    if (e.rfind("HOME=", 0) == 0) e = "HOME=" + other;
  auto second = startCollected({"--listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(second);
  Err exitErr;
  ASSERT_TRUE(second->waitFor(kHangLimit, &exitErr));
  EXPECT_EQ(errText(exitErr), "exit status 1");
  EXPECT_EQ(second->stderrText(), "cannot listen on 127.0.0.1:" + std::to_string(port) +
                                      ": the port is already in use (is another ferryline --listen running on it?)\n");
  ignoreErr(first.child->signal(SIGTERM), "the check below reads how the child ended");
  ASSERT_TRUE(first.child->waitFor(kHangLimit, &exitErr));
}

// A token short enough to guess is refused before anything starts, with the reason on stderr.
TEST_F(InstanceTest, AShortTokenIsRefusedAtStart) {
  for (auto& e : env)
    if (e.rfind("FERRYLINE_TOKEN=", 0) == 0) e = "FERRYLINE_TOKEN=t";
  auto server = startCollected({"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(server);
  Err exitErr;
  ASSERT_TRUE(server->waitFor(kHangLimit, &exitErr));
  EXPECT_NE(errText(exitErr), "");
  EXPECT_NE(server->stderrText().find("FERRYLINE_TOKEN is too short"), std::string::npos) << server->stderrText();
  EXPECT_EQ(server->stdoutText().find("listening on"), std::string::npos);
}

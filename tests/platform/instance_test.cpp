// The real program, started twice with one HOME: the second start is refused while the first runs, and
// the lock comes back after a normal end and after a crash.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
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
    cv->wait_for(lock, kHangLimit, [&] {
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
    for (const auto& e : childEnvironment())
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

// Folders another user could write to, or that are not this user's, stop the program before it writes
// anything: the reason on stderr, exit status 1, no lock, no database, no engine.
TEST_F(InstanceTest, UnsafeFoldersAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const std::string& home)> prepare;  // home: a fresh folder of this user
    std::vector<std::string> envChanges;                   // "NAME=value" ("NAME=" removes it); $H: home
    std::string wantReason;
  };
  auto mode = [](const std::string& p, fs::perms m) { fs::permissions(p, m); };
  std::vector<Case> cases = {
      {"HOME unset", nullptr, {"HOME="}, "HOME is not set"},
      {"HOME relative", nullptr, {"HOME=some/where"}, "is not an absolute path"},
      {"HOME missing", nullptr, {"HOME=$H/missing"}, "no such file or directory"},
      {"HOME writable by others",
       [&](const std::string& h) { mode(h, fs::perms::all); },
       {},
       "$H is writable by other users (mode 0777)"},
      {"HOME a sticky shared folder",
       [&](const std::string& h) { mode(h, fs::perms::all | fs::perms::sticky_bit); },
       {},
       "$H is writable by other users (mode 1777)"},
      {"engine folder writable by others",
       [&](const std::string& h) {
         fs::create_directories(h + "/.local/share/Ferry/bin");
         mode(h + "/.local/share/Ferry/bin", fs::perms::all);
       },
       {},
       "$H/.local/share/Ferry/bin is writable by other users (mode 0777)"},
      {"a folder above the engine folder writable by others",
       [&](const std::string& h) {
         fs::create_directories(h + "/.local/share/Ferry/bin");
         mode(h + "/.local", fs::perms::all);
       },
       {},
       "$H/.local is writable by other users (mode 0777)"},
      {"engine folder to be made in a shared folder",
       [&](const std::string& h) {
         fs::create_directories(h + "/shared");
         mode(h + "/shared", fs::perms::all | fs::perms::sticky_bit);
       },
       {"XDG_DATA_HOME=$H/shared"},
       "$H/shared is writable by other users (mode 1777)"},
      {"data folder writable by others",
       [&](const std::string& h) {
         fs::create_directories(h + "/.ferry");
         mode(h + "/.ferry", fs::perms::all);
       },
       {},
       "$H/.ferry is writable by other users (mode 0777)"},
      {"engine's session folder writable by others",
       [&](const std::string& h) {
         fs::create_directories(h + "/.tdl/data");
         mode(h + "/.tdl", fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec);
       },
       {},
       "$H/.tdl is writable by other users (mode 0703)"},
      {"lock folder writable by others",
       [&](const std::string& h) {
         fs::create_directories(h + "/.cache/Ferryline");
         mode(h + "/.cache/Ferryline", fs::perms::all);
       },
       {},
       "$H/.cache/Ferryline is writable by other users (mode 0777)"},
      {"lock folder in a shared temporary folder",
       [&](const std::string& h) {
         fs::create_directories(h + "/tmp");
         mode(h + "/tmp", fs::perms::all | fs::perms::sticky_bit);
       },
       {"XDG_CACHE_HOME=$H/tmp"},
       "$H/tmp is writable by other users (mode 1777)"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"HOME of another user",
                     [](const std::string& h) { ASSERT_EQ(::chown(h.c_str(), 65534, 65534), 0); },
                     {},
                     "$H belongs to another user (uid 65534)"});
    cases.push_back({"engine folder of another user",
                     [](const std::string& h) {
                       fs::create_directories(h + "/.local/share/Ferry/bin");
                       ASSERT_EQ(::chown((h + "/.local/share/Ferry/bin").c_str(), 65534, 65534), 0);
                     },
                     {},
                     "$H/.local/share/Ferry/bin belongs to another user (uid 65534)"});
    for (auto [name, own] : {std::pair{"data folder of another user", ".ferry"},
                             std::pair{"engine's session folder of another user", ".tdl"}})
      cases.push_back({name,
                       [own](const std::string& h) {
                         fs::create_directories(h + "/" + own);
                         ASSERT_EQ(::chown((h + "/" + own).c_str(), 65534, 65534), 0);
                       },
                       {},
                       "$H/" + std::string(own) + " belongs to another user (uid 65534)"});
  }
  auto expand = [](std::string s, const std::string& h) {
    for (size_t p; (p = s.find("$H")) != std::string::npos;) s.replace(p, 2, h);
    return s;
  };
  auto tree = [](const std::string& h) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(h, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
      out.push_back(it->path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> base = env;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string h = home + "/case" + std::to_string(++n);
    fs::create_directory(h);
    fs::permissions(h, fs::perms::owner_all);
    if (c.prepare) c.prepare(h);
    env.clear();
    for (const auto& e : base)
      if (e.rfind("HOME=", 0) != 0) env.push_back(e);
    env.push_back("HOME=" + h);
    for (const auto& change : c.envChanges) {
      std::string name = change.substr(0, change.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      if (change.size() > name.size()) env.push_back(expand(change, h));
    }
    std::vector<std::string> before = tree(h);
    auto server = startCollected({"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(server);
    Err exitErr;
    ASSERT_TRUE(server->waitFor(kHangLimit, &exitErr));
    EXPECT_EQ(errText(exitErr), "exit status 1");
    std::string err = server->stderrText();
    EXPECT_EQ(err.rfind("Ferryline will not start: ", 0), 0u) << err;
    EXPECT_NE(err.find(expand(c.wantReason, h)), std::string::npos) << err;
    EXPECT_EQ(server->stdoutText(), "");
    EXPECT_EQ(tree(h), before) << "the refused start wrote into HOME";
    fs::permissions(h, fs::perms::owner_all);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(h.c_str(), 0, 0), 0);
    }
  }
  env = base;
}

// A database fixture with the stand-in engine: a world file, a signed-in namespace, short delays,
// and the helpers that call operations and wait for tasks.
#pragma once
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "downloads/task_helpers.h"
#include "tests/downloads/fixture.h"
#include "core/db/settings.h"
#include "tdl/nslock.h"
#include "tdl/client.h"
#include "platform/dispatcher.h"
#include "tests/support/expect_ok.h"
#include "tests/support/wait.h"

namespace ferry::testing {

using namespace std::chrono_literals;

// Byte i of the stand-in's file of chat c and message m.
inline uint8_t engineByte(int64_t c, int64_t m, uint64_t i) {
  uint64_t k = uint64_t(c) * 1000003ull + uint64_t(m);
  uint64_t x = (k + i) * 0x9E3779B97F4A7C15ull;
  return uint8_t(x >> 56);
}

// Whether path holds exactly the stand-in's bytes for that chat and message, size bytes long.
inline bool hasEngineBytes(const std::string& path, int64_t c, int64_t m, uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() != size) return false;
  for (uint64_t i = 0; i < size; i++)
    if (uint8_t(data[i]) != engineByte(c, m, i)) return false;
  return true;
}

class EngineFixture : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    nslock::setTimings({20ms, 5min, 10min});
    setDownloadTimings({kHangLimit, 5ms});  // a worker waits for the lock until its holder is done
    enginePath = FERRY_TEST_ENGINE;
    useEngine(enginePath);
    EXPECT_OK(database::SaveConfig("downloadPath", home_ + "/dl"));
    EXPECT_OK(database::SaveConfig("createChatFolders", "false"));
  }
  void TearDown() override {
    // Nothing of a case outlives it: the engines still running are ended, and every worker has
    // returned before the handle goes (a late write would land in the next case's database).
    if (auto c = tdl::ExistingClient()) c->Shutdown();
    EXPECT_TRUE(workersDone()) << "a download worker is still running";
    EXPECT_TRUE(waitFor([&] { return enginesOfHome().empty(); })) << "an engine is still running";
    tdl::setClientForTest(nullptr);
    DbFixture::TearDown();
  }

  void useEngine(const std::string& path) { tdl::setClientForTest(std::make_shared<tdl::Client>(path)); }

  void world(json w) {
    std::string path = home_ + "/world.json";
    if (!w.contains("accounts"))
      w["accounts"] = json::array({{{"key", "alice"},
                                    {"phone", "+1 555 0100"},
                                    {"code", "12345"},
                                    {"user_id", 7012345601},
                                    {"username", "alice"}}});
    if (!w.contains("speed")) w["speed"] = "unlimited";
    std::ofstream(path) << w.dump();
    setenv("FERRY_SIM_WORLD", path.c_str(), 1);
  }

  // An account row and an engine session for ns.
  int64_t signIn(const std::string& ns) {
    auto c = tdl::NewClient();
    auto a = c->Run({"login", "-n", ns, "-T", "code", "--phone", "+1 555 0100"}, nullptr);
    auto b = c->Run({"login", "-n", ns, "-T", "code", "--code", "12345"}, nullptr);
    EXPECT_FALSE(a.err) << errText(a.err) << a.text;
    EXPECT_FALSE(b.err) << errText(b.err) << b.text;
    return account(ns);
  }

  // The answer as the page reads it (through its text).
  json call(const std::string& name, const json& argMap) {
    auto op = findOperation(name);
    EXPECT_TRUE(op) << name;
    return op ? json::parse(platform::toJsonText((*op)(json::array({argMap})))) : json();
  }

  // Waits until the task leaves the working states; its final status. What the worker writes after
  // the status (its journal entry, its events) may not be there yet: see waitDone.
  std::string waitFinal(const std::string& taskId) {
    std::string s;
    waitFor([&] {
      s = taskCol(taskId, "status");
      return s != "preparing" && s != "downloading" && s != "checking_comments" && s != "pending";
    });
    return s;
  }

  // Waits until every download worker has returned: what a worker writes last (after its task's
  // final status: the journal entry, the events, the release of the namespace lock) is written.
  bool workersDone() { return waitForDownloadWorkers(kHangLimit); }

  // Waits until the task has its final status and every worker has returned; that status. For a
  // case whose other workers all end by themselves.
  std::string waitDone(const std::string& taskId) {
    std::string s = waitFinal(taskId);
    EXPECT_TRUE(workersDone()) << "a download worker is still running";
    return s;
  }

  bool waitFor(const std::function<bool()>& cond) { return waitUntil(cond); }

  // Ids of the running stand-in engine processes whose HOME is this test's (zombies excluded).
  std::vector<pid_t> enginesOfHome() {
    std::vector<pid_t> out;
    std::error_code ec;
    std::filesystem::path engine = std::filesystem::canonical(enginePath, ec);
    std::string home = "HOME=" + home_;
    for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code le;
      if (std::filesystem::read_symlink(e.path() / "exe", le) != engine || le) continue;
      std::ifstream in(e.path() / "environ", std::ios::binary);
      std::string env = std::string(1, '\0') + std::string(std::istreambuf_iterator<char>(in), {}) + '\0';
      if (env.find('\0' + home + '\0') != std::string::npos) out.push_back(pid_t(std::stoi(name)));
    }
    return out;
  }

  int64_t journal(const std::string& key) {
    return count("SELECT COUNT(*) FROM log_entries WHERE message LIKE ?", {"%\"key\":\"" + key + "\"%"});
  }

  std::string enginePath;
};

}  // namespace ferry::testing

// The program is killed (SIGKILL) in the middle of a batch and started again: the task and its
// running items are paused with the restart message, no item is lost and no partial file stands
// under a final name.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "tests/downloads/engine_fixture.h"
#include "tests/support/expect_ok.h"

using namespace ferry;
using namespace ferry::testing;
namespace fs = std::filesystem;

extern char** environ;

namespace {

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace

using CrashRestart = EngineFixture;

TEST_F(CrashRestart, KilledMidBatchResumesAsPaused) {
  constexpr int64_t kChat = 1700000101;
  constexpr int kFiles = 24, kSize = 64 * 1024;
  std::string record = home_ + "/record.jsonl";
  world({{"speed", "512KB/s"},
         {"chats",
          {{{"id", kChat},
            {"title", "Harbor"},
            {"type", "group"},
            {"generate", {{"count", kFiles}, {"first_id", 1}, {"size", kSize}, {"name", "f_{id}.bin"}}}}}},
         {"controls", {{"record_file", record}}}});
  int64_t a = signIn("ns1");

  pid_t driver = spawn({FERRY_TEST_DRIVER, "start", enginePath, std::to_string(a), "1700000101"});
  ASSERT_GT(driver, 0);
  std::string taskId;
  ASSERT_TRUE(waitFor(
      [&] {
        taskId = text("SELECT task_id FROM download_tasks LIMIT 1", {});
        return !taskId.empty() &&
               count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'completed'", {taskId}) >= 3;
      },
      20000ms));
  kill(driver, SIGKILL);
  waitExit(driver);
  // The engine child ends with the killed program.
  EXPECT_TRUE(waitFor([&] { return enginesOfHome().empty(); }, 5000ms));
  EXPECT_EQ(taskCol(taskId, "status"), "downloading");
  EXPECT_LT(count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'completed'", {taskId}), kFiles);
  int64_t downloading =
      count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'downloading'", {taskId});

  pid_t again = spawn({FERRY_TEST_DRIVER, "restart"});
  ASSERT_EQ(WEXITSTATUS(waitExit(again)), 0);
  EXPECT_EQ(taskCol(taskId, "status"), "paused");
  EXPECT_EQ(taskCol(taskId, "error"), R"({"args":{},"key":"common:status.interrupted_by_restart"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = ?", {taskId}), kFiles);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'downloading'", {taskId}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'paused'", {taskId}),
            downloading);
  int64_t completed = count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'completed'", {taskId});
  EXPECT_GE(completed, 3);
  EXPECT_EQ(taskCol(taskId, "downloaded_files"), std::to_string(completed));  // the counters follow the items

  // Every file under a final name is whole.
  std::string folder = taskCol(taskId, "download_path");
  int whole = 0;
  for (auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name[0] == '.') continue;  // an engine's partial file
    int64_t msg = std::stoll(name.substr(name.find('_') + 1));
    EXPECT_TRUE(hasEngineBytes(e.path().string(), kChat, msg, kSize)) << name;
    whole++;
  }
  EXPECT_GE(whole, 3);
}

// Killed at several moments of a fast batch (many records per read, one transaction per read): an
// item is never "completed" or "exists" without its whole file under the path it names.
TEST_F(CrashRestart, KilledAtAnyMomentNeverClaimsAMissingFile) {
  constexpr int64_t kChat = 1700000101;
  constexpr int kFiles = 3000, kSize = 512;
  world({{"speed", "unlimited"},
         {"chats",
          {{{"id", kChat},
            {"title", "Harbor"},
            {"type", "group"},
            {"generate", {{"count", kFiles}, {"first_id", 1}, {"size", kSize}, {"name", "f_{id}.bin"}}}}}}});
  int64_t a = signIn("ns1");
  int checked = 0;
  for (int after : {1, 200, 1200}) {
    ASSERT_EQ(WEXITSTATUS(waitExit(spawn({FERRY_TEST_DRIVER, "restart"}))), 0);  // earlier rounds' tasks paused
    EXPECT_OK(db->exec("DELETE FROM download_items"));
    EXPECT_OK(db->exec("DELETE FROM download_tasks"));
    pid_t driver = spawn({FERRY_TEST_DRIVER, "start", enginePath, std::to_string(a), std::to_string(kChat)});
    ASSERT_GT(driver, 0);
    waitFor(
        [&] { return count("SELECT COUNT(*) FROM download_items WHERE status IN ('completed', 'exists')") >= after; },
        20000ms);
    kill(driver, SIGKILL);
    waitExit(driver);
    ASSERT_TRUE(waitFor([&] { return enginesOfHome().empty(); }, 5000ms));  // the engine ends with it
    EXPECT_OK(db->each("SELECT message_id, saved_path FROM download_items WHERE status IN ('completed', 'exists')", {},
                       [&](const database::Row& r) {
                         std::string path = r.text("saved_path");
                         EXPECT_TRUE(hasEngineBytes(path, kChat, r.integer("message_id"), kSize)) << path;
                         checked++;
                       }));
  }
  EXPECT_GE(checked, 1 + 200 + 1200);
}

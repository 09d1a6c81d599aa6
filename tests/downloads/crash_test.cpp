// The program is killed (SIGKILL) in the middle of a batch and started again: the task and its
// running items are paused with the restart message, no item is lost and no partial file stands
// under a final name.
#include <filesystem>

#include "tests/downloads/engine_fixture.h"
#include "tests/support/child.h"
#include "tests/support/expect_ok.h"

using namespace ferry;
using namespace ferry::testing;
namespace fs = std::filesystem;

namespace {

// The driver's exit status after a run to its end ("restart"); -1 when it did not end by itself.
int runToEnd(const std::vector<std::string>& argv) {
  TestChild c;
  if (!c.start(argv)) return -1;
  int st = c.wait();
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

using CrashRestart = EngineFixture;

TEST_F(CrashRestart, KilledMidBatchResumesAsPaused) {
  constexpr int64_t kChat = 1700000101;
  constexpr int kFiles = 24, kSize = 64 * 1024;
  // The engine stops after its third file, the others part-written, and waits there until killed.
  world({{"speed", "512KB/s"},
         {"chats",
          {{{"id", kChat},
            {"title", "Harbor"},
            {"type", "group"},
            {"generate", {{"count", kFiles}, {"first_id", 1}, {"size", kSize}, {"name", "f_{id}.bin"}}}}}},
         {"controls", {{"gate_after", 3}, {"gate_file", home_ + "/gate"}}}});
  int64_t a = signIn("ns1");

  TestChild driver;
  ASSERT_TRUE(driver.start({FERRY_TEST_DRIVER, "start", enginePath, std::to_string(a), "1700000101"}));
  std::string taskId;
  ASSERT_TRUE(waitFor([&] {
    taskId = text("SELECT task_id FROM download_tasks LIMIT 1", {});
    return !taskId.empty() &&
           count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'completed'", {taskId}) == 3;
  }));
  ASSERT_FALSE(enginesOfHome().empty());
  driver.kill();
  // The engine child ends with the killed program.
  EXPECT_TRUE(waitFor([&] { return enginesOfHome().empty(); }));
  EXPECT_EQ(taskCol(taskId, "status"), "downloading");
  EXPECT_LT(count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'completed'", {taskId}), kFiles);
  int64_t downloading =
      count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'downloading'", {taskId});

  ASSERT_EQ(runToEnd({FERRY_TEST_DRIVER, "restart"}), 0);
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
  for (int after : {1, 10, 40}) {
    ASSERT_EQ(runToEnd({FERRY_TEST_DRIVER, "restart"}), 0);  // earlier rounds' tasks paused
    EXPECT_OK(db->exec("DELETE FROM download_items"));
    EXPECT_OK(db->exec("DELETE FROM download_tasks"));
    TestChild driver;
    ASSERT_TRUE(driver.start({FERRY_TEST_DRIVER, "start", enginePath, std::to_string(a), std::to_string(kChat)}));
    ASSERT_TRUE(waitFor(
        [&] { return count("SELECT COUNT(*) FROM download_items WHERE status IN ('completed', 'exists')") >= after; }));
    driver.kill();
    ASSERT_TRUE(waitFor([&] { return enginesOfHome().empty(); }));  // the engine ends with it
    EXPECT_OK(db->each("SELECT message_id, saved_path FROM download_items WHERE status IN ('completed', 'exists')", {},
                       [&](const database::Row& r) {
                         std::string path = r.text("saved_path");
                         EXPECT_TRUE(hasEngineBytes(path, kChat, r.integer("message_id"), kSize)) << path;
                         checked++;
                       }));
  }
  EXPECT_GE(checked, 1 + 10 + 40);
}

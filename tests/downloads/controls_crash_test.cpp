// The program is killed (SIGKILL) in the middle of a batch: its engine ends with it. Started again,
// resuming all recovers every file. Killed again during the recovery and started again, a second
// recovery finishes the rest: nothing is lost and the items keep their first task's id.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/downloads/ctl_fixture.h"

using namespace ferry;
using namespace ferry::testing;

extern char** environ;

namespace {

class CrashRecovery : public CtlFixture {
 protected:
  pid_t drive(const std::string& op, const json& args) {
    std::string a = args.dump();
    std::vector<std::string> argv = {FERRY_TEST_DRIVER, enginePath, op, a};
    std::vector<char*> p;
    for (auto& s : argv) p.push_back(s.data());
    p.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, p[0], nullptr, nullptr, p.data(), environ);
    return pid;
  }
  // Kills the driver as a crash would; the engine runs it started end with it within 5 s.
  void crash(pid_t driver) {
    kill(driver, SIGKILL);
    int st = 0;
    waitpid(driver, &st, 0);
    EXPECT_TRUE(waitFor([&] { return enginesOfHome().empty(); }, 5000ms)) << enginesOfHome().size() << " left";
  }
  std::string recoveryTask(int nth) {
    return text("SELECT task_id FROM download_tasks WHERE type = 'recovery' ORDER BY id LIMIT 1 OFFSET ?", {nth});
  }
  int64_t completedOf(const std::string& taskId) { return countStatus(taskId, "completed"); }
  // Starts a batch of n files at the given speed and crashes the program once 3 are done; the batch's id.
  std::string crashMidBatch(int n, const std::string& speed) {
    genWorld(n, json::object(), {{"speed", speed}});
    int64_t a = signIn("ns1");
    pid_t p = drive("StartBatchDownload", {{"accountId", a}, {"chatId", std::to_string(kChat)}});
    std::string batch;
    EXPECT_TRUE(waitFor(
        [&] {
          batch = text("SELECT task_id FROM download_tasks WHERE type = 'batch'", {});
          return !batch.empty() && completedOf(batch) >= 3;
        },
        20000ms));
    EXPECT_FALSE(enginesOfHome().empty());
    crash(p);
    EXPECT_LT(completedOf(batch), n);
    return batch;
  }
};

}  // namespace

TEST_F(CrashRecovery, KilledTwiceLosesNothing) {
  constexpr int kFiles = 30;
  std::string batch = crashMidBatch(kFiles, "16KB/s");
  ASSERT_FALSE(HasFailure());

  pid_t p2 = drive("ResumeAllDownloads", json::object());
  std::string r1;
  ASSERT_TRUE(waitFor(
      [&] {
        r1 = recoveryTask(0);
        return !r1.empty() && completedOf(r1) >= 3;
      },
      20000ms));
  crash(p2);
  EXPECT_EQ(taskCol(batch, "status"), "superseded");
  ASSERT_LT(completedOf(r1), kFiles - completedOf(batch));

  pid_t p3 = drive("ResumeAllDownloads", json::object());
  std::string r2;
  ASSERT_TRUE(waitFor(
      [&] {
        r2 = recoveryTask(1);
        return !r2.empty() && taskCol(r2, "status") == "completed";
      },
      30000ms));
  crash(p3);

  EXPECT_EQ(taskCol(r1, "status"), "superseded");
  EXPECT_EQ(taskCol(r2, "source_task_ids"), "[\"" + batch + "\"]");
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items"), kFiles);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status = 'completed'"), kFiles);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id <> ? AND source_task_id <> ?", {batch, batch}), 0);
  for (int m = 1; m <= kFiles; m++) {
    std::string saved = text("SELECT saved_path FROM download_items WHERE message_id = ?", {m});
    EXPECT_TRUE(hasEngineBytes(saved, kChat, m, kSize)) << m << " " << saved;
  }
}

// The engine of a killed program ends within 5 s; resuming all right after the restart fails
// nothing and finishes every file.
TEST_F(CrashRecovery, EngineEndsWithTheProgramAndResumeAllFinishesEverything) {
  constexpr int kFiles = 40;
  crashMidBatch(kFiles, "32KB/s");
  ASSERT_FALSE(HasFailure());

  // Started again, the program resumes all at once.
  pid_t p2 = drive("ResumeAllDownloads", json::object());
  std::string r;
  ASSERT_TRUE(waitFor(
      [&] {
        r = recoveryTask(0);
        return !r.empty() && taskCol(r, "status") == "completed";
      },
      60000ms))
      << taskCol(r, "status");
  crash(p2);

  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status = 'failed'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status IN ('completed', 'exists')"), kFiles);
  for (int m = 1; m <= kFiles; m++) {
    std::string saved = text("SELECT saved_path FROM download_items WHERE message_id = ?", {m});
    EXPECT_TRUE(hasEngineBytes(saved, kChat, m, kSize)) << m << " " << saved;
  }
}

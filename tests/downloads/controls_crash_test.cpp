// The program is killed (SIGKILL) in the middle of a batch: its engine ends with it. Started again,
// resuming all recovers every file. Killed again during the recovery and started again, resuming all
// finishes the rest in that same recovery task: nothing is lost, no second recovery task holds the
// items, and they keep their first task's id.
#include "tests/downloads/ctl_fixture.h"
#include "tests/support/child.h"

using namespace ferry;
using namespace ferry::testing;

namespace {

class CrashRecovery : public CtlFixture {
 protected:
  // The driver running op with args; it ends with the test however the test ends.
  TestChild drive(const std::string& op, const json& args) {
    TestChild c;
    EXPECT_TRUE(c.start({FERRY_TEST_DRIVER, enginePath, op, args.dump()})) << op;
    return c;
  }
  // Kills the driver as a crash would; the engine runs it started end with it.
  void crash(TestChild& driver) {
    driver.kill();
    EXPECT_TRUE(waitFor([&] { return enginesOfHome().empty(); })) << enginesOfHome().size() << " left";
  }
  std::string recoveryTask(int nth) {
    return text("SELECT task_id FROM download_tasks WHERE type = 'recovery' ORDER BY id LIMIT 1 OFFSET ?", {nth});
  }
  int64_t completedOf(const std::string& taskId) { return countStatus(taskId, "completed"); }
  // Starts a batch of n files at the given speed and crashes the program once 3 are done; the batch's id.
  // Every engine run stops after its third file (the others part-written) until the gate is opened.
  std::string crashMidBatch(int n, const std::string& speed) {
    genWorld(n, {{"gate_after", 3}, {"gate_file", gate()}}, {{"speed", speed}});
    int64_t a = signIn("ns1");
    TestChild p = drive("StartBatchDownload", {{"accountId", a}, {"chatId", std::to_string(kChat)}});
    std::string batch;
    EXPECT_TRUE(waitFor([&] {
      batch = text("SELECT task_id FROM download_tasks WHERE type = 'batch'", {});
      return !batch.empty() && completedOf(batch) >= 3;
    }));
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

  TestChild p2 = drive("ResumeAllDownloads", json::object());
  std::string r1;
  ASSERT_TRUE(waitFor([&] {
    r1 = recoveryTask(0);
    return !r1.empty() && completedOf(r1) >= 3;
  }));
  crash(p2);
  EXPECT_EQ(taskCol(batch, "status"), "superseded");
  ASSERT_LT(completedOf(r1), kFiles - completedOf(batch));

  openGate();
  TestChild p3 = drive("ResumeAllDownloads", json::object());
  ASSERT_TRUE(waitFor([&] { return taskCol(r1, "status") == "completed"; })) << taskCol(r1, "status");
  crash(p3);

  EXPECT_EQ(recoveryTask(1), "");
  EXPECT_EQ(taskCol(r1, "source_task_ids"), "[\"" + batch + "\"]");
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
  openGate();
  TestChild p2 = drive("ResumeAllDownloads", json::object());
  std::string r;
  ASSERT_TRUE(waitFor([&] {
    r = recoveryTask(0);
    return !r.empty() && taskCol(r, "status") == "completed";
  })) << taskCol(r, "status");
  crash(p2);

  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status = 'failed'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status IN ('completed', 'exists')"), kFiles);
  for (int m = 1; m <= kFiles; m++) {
    std::string saved = text("SELECT saved_path FROM download_items WHERE message_id = ?", {m});
    EXPECT_TRUE(hasEngineBytes(saved, kChat, m, kSize)) << m << " " << saved;
  }
}

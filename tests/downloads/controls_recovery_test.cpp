// Resume all: open items of two accounts are gathered into one recovery task and downloaded side
// by side; source tasks are superseded; a second recovery keeps the first source task ids.
#include "tests/downloads/ctl_fixture.h"
#include "core/i18nmsg/i18nmsg.h"
#include "core/purge.h"
#include "tests/support/expect_ok.h"
#include "platform/folders.h"

#include <sqlite3.h>

using namespace ferry;
using namespace ferry::testing;

using Recovery = CtlFixture;

TEST_F(Recovery, RefusesWhileDownloadingAndWithNothingOpen) {
  int64_t a = account("ns1");
  EXPECT_EQ(call("ResumeAllDownloads", json::object())["message"], i18nmsg::Key("messages.no_content"));
  task("busy", a, "downloading");
  item("busy", a, kChat, 1, "paused");
  EXPECT_EQ(call("ResumeAllDownloads", json::object()), json({{"success", true}}));
  EXPECT_EQ(taskCol("busy", "status"), "downloading");
}

TEST_F(Recovery, TwoAccountsRecoverSideBySide) {
  genWorld(3, {{"gate_after", 1}, {"gate_file", gate()}},
           {{"chats",
             {genChat(kChat, "harbor", 3),
              genChat(kChat2, "pier", 3),
              {{"id", 1700000103},
               {"title", "locked"},
               {"type", "channel"},
               {"username", "locked"},
               {"messages", {{{"id", 1}, {"protected", true}, {"media", {{"name", "p.pdf"}, {"size", 10}}}}}}}}}});
  int64_t a = signIn("ns1"), b = signIn("ns2");
  seedTask("A", a, kChat, 3, "paused");
  seedTask("B", b, kChat2, 3, "waiting");
  EXPECT_OK(db->exec("UPDATE download_items SET status = 'completed' WHERE task_id = 'A' AND message_id = 3"));
  seedTask("L", a, 1700000103, 1, "paused");
  EXPECT_OK(db->exec("UPDATE download_tasks SET skip_same = 1 WHERE task_id = 'B'"));

  json r = call("ResumeAllDownloads", json::object());
  ASSERT_TRUE(r["success"]) << r;
  std::string id = r["taskId"];
  EXPECT_EQ(taskCol(id, "type"), "recovery");
  EXPECT_EQ(taskCol(id, "total_files"), "6");
  EXPECT_EQ(taskCol(id, "skip_same"), "1");
  json sources = json::parse(taskCol(id, "source_task_ids"));
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, json({"A", "B", "L"}));
  for (auto t : {"A", "B", "L"}) EXPECT_EQ(taskCol(t, "status"), "superseded") << t;
  EXPECT_EQ(taskCol("A", "total_files"), "1");  // it keeps only its finished item

  // Both accounts are held at the gate at the same time.
  ASSERT_TRUE(gateReached());
  EXPECT_TRUE(waitFor([] { return nslock::IsBusy("ns1") && nslock::IsBusy("ns2"); }));
  openGate();
  EXPECT_EQ(waitDone(id), "completed_with_failures");
  EXPECT_EQ(countStatus(id, "completed"), 5);
  EXPECT_EQ(countStatus(id, "failed"), 1);  // the protected file: failed, not no_permission
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND source_task_id = 'B'", {id}), 3);
  for (int64_t chat : {kChat, kChat2})
    for (int m = 1; m <= 2; m++) {
      std::string saved =
          text("SELECT saved_path FROM download_items WHERE dialog_id = ? AND message_id = ?", {chat, m});
      EXPECT_TRUE(hasEngineBytes(saved, chat, m, kSize)) << saved;
    }
  EXPECT_EQ(taskCol(id, "downloaded_files"), "5");
  EXPECT_EQ(commands("download").size(), 2u);
}

// Items a paused recovery task holds go on in that task: "resume all" makes no second one for them.
TEST_F(Recovery, ResumeAllGoesOnWithAPausedRecovery) {
  genWorld(2);
  int64_t a = signIn("ns1");
  seedTask("T", a, kChat, 2, "paused", "superseded");
  task("R1", a, "paused");
  EXPECT_OK(db->exec("UPDATE download_tasks SET type = 'recovery', source_task_ids = '[\"T\"]' WHERE task_id = 'R1'"));
  EXPECT_OK(db->exec("UPDATE download_items SET task_id = 'R1', source_task_id = 'T', dialog_id = 0"));
  EXPECT_OK(database::SaveConfig("createChatFolders", "true"));
  json r = call("ResumeAllDownloads", json::object());
  ASSERT_TRUE(r["success"]) << r;
  std::string id = r["taskId"];
  EXPECT_EQ(id, "R1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_tasks WHERE type = 'recovery'"), 1);
  EXPECT_EQ(waitDone(id), "completed");
  EXPECT_EQ(taskCol(id, "source_task_ids"), R"(["T"])");
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND source_task_id = 'T'", {id}), 2);
  // No dialog id: the chat and the folder come from the first task's source.
  std::string saved = text("SELECT saved_path FROM download_items WHERE message_id = 1", {});
  EXPECT_EQ(fs::path(saved).parent_path(), fs::path(home_ + "/dl/" + std::to_string(kChat)));
  EXPECT_TRUE(hasEngineBytes(saved, kChat, 1, kSize));
}

TEST_F(Recovery, PauseAllDuringRecoveryLeavesItPaused) {
  genWorld(4, {{"gate_after", 1}, {"gate_file", gate()}});
  int64_t a = signIn("ns1");
  seedTask("T", a, kChat, 4, "paused");
  json r = call("ResumeAllDownloads", json::object());
  ASSERT_TRUE(r["success"]) << r;
  std::string id = r["taskId"];
  ASSERT_TRUE(gateReached());
  // The engine waits after its first file; that file is recorded before the pause.
  ASSERT_TRUE(waitFor([&] { return countStatus(id, "completed") == 1; }));
  // While it runs, another "resume all" changes nothing.
  EXPECT_EQ(call("ResumeAllDownloads", json::object()), json({{"success", true}}));
  ASSERT_TRUE(call("PauseAllDownloads", json::object())["success"]);
  ASSERT_TRUE(workersDone());
  EXPECT_EQ(countStatus(id, "paused"), 3);
  EXPECT_EQ(taskCol(id, "status"), "paused");
  EXPECT_EQ(countStatus(id, "completed"), 1);
  // Once its worker has ended, its open items go on in it.
  openGate();
  json again = call("ResumeAllDownloads", json::object());
  ASSERT_TRUE(again["success"]) << again;
  EXPECT_EQ(again["taskId"], id);
  EXPECT_EQ(waitDone(id), "completed");
  EXPECT_EQ(countStatus(id, "completed"), 4);
  EXPECT_EQ(taskCol(id, "source_task_ids"), R"(["T"])");
}

TEST_F(Recovery, StartupPurgeKeepsARecoveryTaskWithLiveItems) {
  int64_t b = account("ns2");
  task("R", 0, "paused");
  EXPECT_OK(db->exec("UPDATE download_tasks SET type = 'recovery' WHERE task_id = 'R'"));
  item("R", b, kChat, 1, "paused");
  item("R", 4242, kChat, 2, "paused");  // an item of a removed account
  task("gone", 4242, "paused");
  item("gone", 4242, kChat, 3, "paused");
  Err err;
  purgeOrphanedData(db, &err);
  ASSERT_FALSE(err) << errText(err);
  EXPECT_EQ(taskCol("R", "status"), "paused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = 'R'"), 1);
  EXPECT_EQ(taskCol("gone", "status"), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items"), 1);
}

// Storage that stays busy longer than three attempts (an engine a crash left behind) is waited for
// within the lock's time-out; storage busy beyond it leaves the items paused, never failed.
TEST_F(Recovery, BusyStorageIsWaitedForAndNeverFailsItems) {
  genWorld(2, {{"busy_first", 5}, {"busy_commands", {"download"}}});
  int64_t a = signIn("ns1");
  seedTask("A", a, kChat, 2, "paused");
  json r = call("ResumeAllDownloads", json::object());
  ASSERT_TRUE(r["success"]) << r;
  std::string first = r["taskId"];
  EXPECT_EQ(waitDone(first), "completed");
  EXPECT_EQ(countStatus(first, "completed"), 2);
  EXPECT_EQ(commands("download").size(), 6u);

  // Busy for good.
  setDownloadTimings({300ms, 5ms});
  genWorld(2, {{"busy_first", 100000}, {"busy_commands", {"download"}}});
  seedTask("B", a, kChat, 2, "paused");
  r = call("ResumeAllDownloads", json::object());
  ASSERT_TRUE(r["success"]) << r;
  std::string second = r["taskId"];
  EXPECT_EQ(waitDone(second), "paused");
  EXPECT_EQ(countStatus(second, "paused"), 2);

  int64_t single = seedTask("S", a, kChat, 1, "failed", "completed_with_failures")[0];
  ASSERT_TRUE(call("ResumeDownloadItem", {{"id", single}})["success"]);
  ASSERT_TRUE(workersDone());
  EXPECT_EQ(itemStatus(single), "paused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status = 'failed'"), 0);
}

// Another process holds the database's write lock longer than a connection waits for it while a
// recovery's files finish: no completion is lost, every item ends completed with its file.
TEST_F(Recovery, DatabaseHeldByAnotherConnectionLosesNoCompletion) {
  constexpr int kFiles = 4;
  genWorld(kFiles, {{"gate_after", 1}, {"gate_file", gate()}});
  int64_t a = signIn("ns1");
  seedTask("T", a, kChat, kFiles, "paused");
  json r = call("ResumeAllDownloads", json::object());
  ASSERT_TRUE(r["success"]) << r;
  std::string id = r["taskId"];
  ASSERT_TRUE(gateReached());

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((home_ + "/.ferry/ferry.db").c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);  // the program may be writing the first file's records
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  openGate();  // the other files finish while the lock is held
  ASSERT_TRUE(waitFor([&] { return enginesOfHome().empty(); }));
  std::this_thread::sleep_for(6s);  // past the busy time-out of the program's connection
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_EQ(waitDone(id), "completed");
  EXPECT_EQ(countStatus(id, "completed"), kFiles);
  for (int m = 1; m <= kFiles; m++) {
    std::string saved = text("SELECT saved_path FROM download_items WHERE task_id = ? AND message_id = ?", {id, m});
    EXPECT_TRUE(hasEngineBytes(saved, kChat, m, kSize)) << saved;
  }
}

// A recovery bigger than one engine run takes (two files a run here): its runs come one after the
// other, the files of known chats go to the engine as export files, two items of one message share
// its file, every file is fetched, each finished file counts at once, and no export file is left.
TEST_F(Recovery, BigRecoveryRunsInBoundedRunsThroughExportFiles) {
  genWorld(5, {{"gate_after", 1}, {"gate_file", gate()}});
  int64_t a = signIn("ns1");
  seedTask("T", a, kChat, 5, "paused");
  task("U", a, "paused");
  item("U", a, kChat, 5, "paused", std::to_string(kChat) + "_5_f_5.bin");  // a twin of T's last item
  int64_t link = item("U", a, 0, 3, "paused");
  EXPECT_OK(db->exec("UPDATE download_items SET url = 'https://t.me/pier/3' WHERE id = ?", {link}));
  DownloadTimings t = downloadTimings();
  t.recoveryRuns = {2, 64 * 1024};
  setDownloadTimings(t);

  json r = call("ResumeAllDownloads", json::object());
  ASSERT_TRUE(r["success"]) << r;
  std::string id = r["taskId"];
  EXPECT_EQ(taskCol(id, "total_files"), "7");
  // The first run holds after its first file: that file is counted already.
  ASSERT_TRUE(gateReached());
  EXPECT_TRUE(waitFor([&] { return taskCol(id, "downloaded_files") == "1"; }));
  EXPECT_NEAR(std::stod(taskCol(id, "progress")), 14.29, 0.01);  // 1 of 7
  openGate();
  EXPECT_EQ(waitDone(id), "completed");
  EXPECT_EQ(countStatus(id, "completed"), 7);
  EXPECT_EQ(taskCol(id, "downloaded_files"), "7");
  EXPECT_NEAR(std::stod(taskCol(id, "progress")), 100.0, 0.001);

  // Messages 1-2, 3-4, then 5 (for both its items) with the link.
  auto runs = commands("download");
  ASSERT_EQ(runs.size(), 3u);
  for (size_t k = 0; k < runs.size(); k++) {
    const auto& argv = runs[k];
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "-f"), 1) << k;
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "-u"), k == 2 ? 1 : 0) << k;
  }
  for (int m = 1; m <= 5; m++) {
    std::string saved = text(
        "SELECT saved_path FROM download_items WHERE task_id = ? AND source_task_id = 'T' AND "
        "message_id = ?",
        {id, m});
    EXPECT_TRUE(hasEngineBytes(saved, kChat, m, kSize)) << saved;
  }
  EXPECT_EQ(text("SELECT saved_path FROM download_items WHERE source_task_id = 'U' AND message_id = 5", {}),
            text("SELECT saved_path FROM download_items WHERE source_task_id = 'T' AND message_id = 5", {}));
  EXPECT_TRUE(hasEngineBytes(text("SELECT saved_path FROM download_items WHERE id = ?", {link}), kChat2, 3, kSize));
  for (auto& e : fs::directory_iterator(platform::programTempDir()))
    EXPECT_NE(e.path().filename().string().rfind("FRY-export-", 0), 0u) << e.path();
}

// An account busy for longer than the lock waits leaves the recovery paused with the reason and its
// items open; one more "resume all" fetches them.
TEST_F(Recovery, LockTimeOutPausesAndOneResumeFinishes) {
  genWorld(2);
  int64_t a = signIn("ns1");
  seedTask("T", a, kChat, 2, "paused");
  setDownloadTimings({300ms, 5ms});
  ASSERT_FALSE(nslock::Acquire("ns1", "test", 1s));
  json r = call("ResumeAllDownloads", json::object());
  ASSERT_TRUE(r["success"]) << r;
  std::string first = r["taskId"];
  EXPECT_EQ(waitDone(first), "paused");
  json err = json::parse(taskCol(first, "error"));
  EXPECT_EQ(err["key"], "common:errors.namespace_lock_timeout");
  EXPECT_EQ(err["args"]["ns"], "ns1");
  EXPECT_EQ(countStatus(first, "paused"), 2);
  nslock::Release("ns1", "test");

  r = call("ResumeAllDownloads", json::object());
  ASSERT_TRUE(r["success"]) << r;
  std::string second = r["taskId"];
  EXPECT_EQ(waitDone(second), "completed");
  EXPECT_EQ(countStatus(second, "completed"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status = 'failed'"), 0);
}

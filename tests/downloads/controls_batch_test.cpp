// Batch controls against the stand-in: pause at an exact point and resume over the saved export
// with --continue, cancel while running and while queued, and the argument checks.
#include "tests/downloads/ctl_fixture.h"
#include "core/i18nmsg/i18nmsg.h"

#include <csignal>
#include <cstring>
#include <future>
#include <sys/mount.h>

#include "core/db/settings.h"
#include "core/purge.h"
#include "downloads/task_helpers.h"
#include "tests/support/expect_ok.h"

using namespace ferry;
using namespace ferry::testing;

using BatchControls = CtlFixture;

TEST_F(BatchControls, ArgumentAndStateChecks) {
  int64_t a = account("ns1");
  task("done", a, "completed");
  task("man", a, "downloading", "manual");
  task("nofile", a, "paused");
  task("gone", a, "paused");
  EXPECT_OK(db->exec("UPDATE download_tasks SET stats_json = '/nonexistent/x.json' WHERE task_id = 'gone'"));
  struct Case {
    const char* op;
    json args;
    const char* key;
  } cases[] = {
      {"GetBatchStatus", json::object(), "common:errors.task_id_required"},
      {"PauseBatchDownload", {{"taskId", "   "}}, "common:errors.task_id_required"},
      {"CancelBatchDownload", {{"taskId", 5}}, "common:errors.task_id_required"},
      {"GetBatchStatus", {{"taskId", "nope"}}, "common:errors.task_not_found"},
      {"GetBatchStatus", {{"taskId", " done"}}, "common:errors.task_not_found"},  // looked up untrimmed
      {"PauseBatchDownload", {{"taskId", "man"}}, "common:errors.batch_task_not_found"},
      {"PauseBatchDownload", {{"taskId", "done"}}, "common:errors.task_not_pausable"},
      {"ResumeBatchDownload", {{"taskId", "done"}}, "common:errors.task_not_resumable"},
      {"ResumeBatchDownload", {{"taskId", "nofile"}}, "common:errors.batch_export_not_recorded"},
      {"ResumeBatchDownload", {{"taskId", "gone"}}, "common:errors.batch_export_missing"},
  };
  for (auto& c : cases) {
    json r = call(c.op, c.args);
    EXPECT_FALSE(r["success"]) << c.op << c.args;
    EXPECT_EQ(r.value("message", ""), i18nmsg::Key(c.key)) << c.op << c.args;
  }
  EXPECT_EQ(call("GetBatchStatus", {{"taskId", "man"}})["task"]["status"], "downloading");
  // Cancelling a finished task keeps its outcome and says so; an unknown id is no failure.
  EXPECT_EQ(call("CancelBatchDownload", {{"taskId", "done"}})["message"],
            i18nmsg::Key("common:errors.task_not_cancellable"));
  EXPECT_TRUE(call("CancelBatchDownload", {{"taskId", "nope"}})["success"]);
  EXPECT_EQ(taskCol("done", "status"), "completed");
}

TEST_F(BatchControls, CancelThatIsNotStoredIsAFailure) {
  int64_t a = account("ns1");
  task("run", a, "downloading");
  ASSERT_FALSE(
      db->exec("CREATE TRIGGER refuse_cancel BEFORE UPDATE OF status ON download_tasks "
               "WHEN NEW.status = 'cancelled' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  json r = call("CancelBatchDownload", {{"taskId", "run"}});
  EXPECT_FALSE(r["success"]);
  EXPECT_NE(r.value("message", "").find("refused"), std::string::npos) << r;
  EXPECT_EQ(taskCol("run", "status"), "downloading");
  EXPECT_EQ(journal("batch_cancelled"), 0);
}

// Another copy of the program (another HOME, the same TMPDIR) that starts while a batch is paused
// leaves the batch's export file alone: each copy keeps its temporary files in a folder of its own,
// and its start-up clean-up looks there only. The paused batch's own resume then completes it.
TEST_F(BatchControls, AnotherCopySharingTheTemporaryFolderLeavesTheExportAlone) {
  constexpr int kFiles = 6;
  genWorld(kFiles, {{"gate_after", 2}, {"gate_file", gate()}});
  int64_t a = signIn("ns1");
  std::string id = startBatch(a);
  ASSERT_TRUE(gateReached());
  ASSERT_TRUE(call("PauseBatchDownload", {{"taskId", id}})["success"]);
  ASSERT_EQ(waitDone(id), "paused");
  std::string exportFile = taskCol(id, "stats_json");
  ASSERT_TRUE(fs::exists(exportFile));
  EXPECT_EQ(exportFile.rfind(home_ + "/.ferry/tmp/FRY-export-", 0), 0u) << exportFile;
  EXPECT_EQ(std::string(std::getenv("TMPDIR")), home_);  // not where the export is

  // The other copy's start: its own home and database, the clean-up of the start.
  std::string other = home_ + "-other";
  fs::create_directories(other);
  setenv("HOME", other.c_str(), 1);
  Err err;
  auto otherDb = database::Db::open(other + "/ferry.db", &err);
  ASSERT_TRUE(otherDb) << errText(err);
  EXPECT_OK(database::migrate(*otherDb));
  removeLeftTemporaryFiles(otherDb);
  setenv("HOME", home_.c_str(), 1);
  otherDb.reset();
  fs::remove_all(other);
  EXPECT_TRUE(fs::exists(exportFile));

  openGate();
  json r = call("ResumeBatchDownload", {{"taskId", id}});
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_TRUE(waitFor([&] { return taskCol(id, "status") == "completed"; })) << taskCol(id, "status");
  EXPECT_TRUE(workersDone());
  EXPECT_EQ(countStatus(id, "completed") + countStatus(id, "exists"), kFiles);
}

// An engine that goes on printing progress without a byte more ends as a stall: the task pauses
// with the watchdog's reason (its message key and the time), its finished file stays finished, and a
// resume fetches the rest.
TEST_F(BatchControls, StallingEnginePausesWithTheWatchdogsReason) {
  constexpr int kFiles = 4;
  genWorld(kFiles, {{"spin_after", 1}});
  setenv("TDL_NO_OUTPUT_TIMEOUT", "1s", 1);
  int64_t a = signIn("ns1");
  std::string id = startBatch(a);
  EXPECT_EQ(waitDone(id), "paused");
  unsetenv("TDL_NO_OUTPUT_TIMEOUT");
  json reason = json::parse(taskCol(id, "error"), nullptr, false);
  EXPECT_EQ(reason.value("key", ""), "common:errors.engine_stalled") << taskCol(id, "error");
  EXPECT_EQ(reason["args"].value("duration", ""), "1s");
  EXPECT_EQ(countStatus(id, "completed"), 1);
  EXPECT_EQ(countStatus(id, "failed"), 0);

  genWorld(kFiles);
  ASSERT_TRUE(call("ResumeBatchDownload", {{"taskId", id}})["success"]);
  EXPECT_TRUE(waitFor([&] { return taskCol(id, "status") == "completed"; })) << taskCol(id, "status");
  EXPECT_TRUE(workersDone());
}

// A batch whose export hangs is not waited for: cancel all ends the export, the start answers that
// it was stopped, and no task is made.
TEST_F(BatchControls, CancelAllEndsTheExportOfABatchBeingStarted) {
  genWorld(4, {{"export_hang", true}});
  int64_t a = signIn("ns1");
  auto start = std::async(std::launch::async, [&] {
    return call("StartBatchDownload", {{"accountId", a}, {"chatId", std::to_string(kChat)}});
  });
  // Until the export runs, cancel all has nothing of it to end.
  EXPECT_TRUE(waitFor([&] {
    EXPECT_TRUE(call("CancelAllDownloads", json::object())["success"]);
    return start.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  json r = start.get();
  EXPECT_FALSE(r["success"]);
  json why = json::parse(r.value("message", "{}"));
  EXPECT_EQ(why.value("key", ""), "common:errors.export_failed") << r;
  EXPECT_EQ(json::parse(why["args"].value("error", "{}")).value("key", ""), "common:errors.export_stopped") << r;
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_tasks"), 0);
}

// The Batch screen's cancel of a start still exporting: a hanging export is ended, and a wait for the
// engine's storage (told to the screen as download:batch:start) is cut short; no task is made either
// way. With no start under way the cancel has nothing to end.
TEST_F(BatchControls, CancelBatchStartEndsTheExportAndTheWaitForStorage) {
  EXPECT_EQ(call("CancelBatchStart", json::object()), (json{{"success", true}, {"cancelled", false}}));
  struct Case {
    const char* name;
    json controls;
    const char* phase;  // the phase the start is in when it is cancelled
  };
  const Case cases[] = {
      {"export hangs", {{"export_hang", true}}, "exporting"},
      {"storage busy", {{"busy_first", 9}, {"busy_commands", {"chat export"}}}, "waiting"},
  };
  DownloadTimings timings = downloadTimings();
  timings.busyRetryUnit = std::chrono::hours(1);  // only the cancel ends the wait
  setDownloadTimings(timings);
  genWorld(4);
  int64_t a = signIn("ns1");
  for (const auto& c : cases) {
    genWorld(4, c.controls);
    clearEvents();
    auto start = std::async(std::launch::async, [&] {
      return call("StartBatchDownload", {{"accountId", a}, {"chatId", std::to_string(kChat)}});
    });
    ASSERT_TRUE(waitFor([&] {
      for (auto& e : events("download:batch:start"))
        if (e.payload.value("phase", "") == c.phase) return true;
      return false;
    })) << c.name;
    EXPECT_EQ(call("CancelBatchStart", json::object())["cancelled"], true) << c.name;
    ASSERT_TRUE(waitFor([&] { return start.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
    json r = start.get();
    EXPECT_EQ(r, (json{{"success", false}, {"message", i18nmsg::Key("common:errors.batch_start_cancelled")}}))
        << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_tasks"), 0) << c.name;
    if (std::string(c.phase) == "waiting") {
      json wait = events("download:batch:start").back().payload;
      EXPECT_EQ(wait, (json{{"phase", "waiting"}, {"attempt", 1}, {"attempts", 5}, {"waitSeconds", 3600}}));
    }
  }
  // The next start is not taken for cancelled.
  genWorld(4);
  std::string id = startBatch(a);
  EXPECT_EQ(waitDone(id), "completed");
}

TEST_F(BatchControls, PausedAtTheGateResumesWithContinueAndCompletes) {
  constexpr int kFiles = 8;
  genWorld(kFiles, {{"gate_after", 3}, {"gate_file", gate()}});
  int64_t a = signIn("ns1");
  std::string id = startBatch(a);
  ASSERT_TRUE(gateReached());
  ASSERT_TRUE(waitFor([&] { return countStatus(id, "completed") == 3; }));
  ASSERT_TRUE(call("PauseBatchDownload", {{"taskId", id}})["success"]);
  EXPECT_EQ(journal("batch_pause_manual"), 1);
  EXPECT_EQ(waitDone(id), "paused");
  EXPECT_EQ(countStatus(id, "completed"), 3);
  EXPECT_EQ(countStatus(id, "downloading"), 0);
  EXPECT_EQ(taskCol(id, "downloaded_files"), "3");
  // As after a crash that lost the report of a finished file: on disk and in the engine's continue
  // state, open in the database.
  EXPECT_OK(
      db->exec("UPDATE download_items SET status = 'paused', saved_path = '' WHERE id = "
               "(SELECT id FROM download_items WHERE task_id = ? AND status = 'completed' LIMIT 1)",
               {id}));

  // The resume stops at its own second new file: the engine has reported the earlier files again,
  // and the count is the larger of its count and the count before, never the sum.
  fs::remove(gate() + ".waiting");
  genWorld(kFiles, {{"gate_after", 2}, {"gate_file", gate()}});
  clearEvents();
  json r = call("ResumeBatchDownload", {{"taskId", id}});
  ASSERT_TRUE(r["success"]) << r;
  ASSERT_TRUE(gateReached());
  ASSERT_TRUE(waitFor([&] { return countStatus(id, "completed") == 4; }));
  // A window for a later record of the engine's read to show a count that went too far (the run
  // stays at the gate, so nothing the checks below pass on is still to come).
  std::this_thread::sleep_for(100ms);
  int64_t finished = countStatus(id, "completed") + countStatus(id, "exists");
  EXPECT_LE(std::stoll(taskCol(id, "downloaded_files")), finished);
  EXPECT_LT(std::stod(taskCol(id, "progress")), 100.0);
  for (auto& e : events("download:task:progress")) EXPECT_LE(e.payload.value("downloadedFiles", int64_t(0)), finished);
  openGate();
  ASSERT_TRUE(waitFor([&] { return commands("download").size() == 2; }));
  EXPECT_EQ(waitDone(id), "completed");
  EXPECT_EQ(taskCol(id, "downloaded_files"), std::to_string(kFiles));
  EXPECT_EQ(countStatus(id, "completed"), kFiles - 1);
  EXPECT_EQ(countStatus(id, "exists"), 1);  // recorded as the engine reports it; the others stay completed
  for (int m = 1; m <= kFiles; m++) {
    std::string saved = text("SELECT saved_path FROM download_items WHERE task_id = ? AND message_id = ?", {id, m});
    EXPECT_TRUE(hasEngineBytes(saved, kChat, m, kSize)) << saved;
  }
  auto runs = commands("download");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(std::count(runs[0].begin(), runs[0].end(), "--continue"), 0);
  EXPECT_EQ(std::count(runs[1].begin(), runs[1].end(), "--continue"), 1);
  // The counter sent for the task never goes down, across the pause and the resume.
  int64_t last = 0;
  for (auto& e : events("download:task:progress")) {
    if (e.payload["taskId"] != id || !e.payload.contains("downloadedFiles")) continue;
    int64_t n = e.payload["downloadedFiles"];
    EXPECT_GE(n, last);
    last = n;
  }
  EXPECT_EQ(last, kFiles);
  EXPECT_EQ(journal("batch_completed"), 1);  // written after the final status
}

TEST_F(BatchControls, CancelWhileRunningStopsOnlyItsOwnRun) {
  genWorld(6, {{"gate_after", 2}, {"gate_file", gate()}});
  int64_t a = signIn("ns1");
  task("other", a, "paused");
  std::string id = startBatch(a);
  ASSERT_TRUE(gateReached());
  // Another task's cancel leaves this run alone.
  ASSERT_TRUE(call("CancelBatchDownload", {{"taskId", "other"}})["success"]);
  std::this_thread::sleep_for(100ms);  // a window for a wrong kill to end the run
  EXPECT_TRUE(nslock::IsBusy("ns1"));
  EXPECT_EQ(taskCol(id, "status"), "downloading");

  ASSERT_TRUE(waitFor([&] { return countStatus(id, "completed") == 2; }));
  ASSERT_TRUE(call("CancelBatchDownload", {{"taskId", id}})["success"]);
  ASSERT_TRUE(workersDone());
  EXPECT_EQ(taskCol(id, "status"), "cancelled");
  EXPECT_EQ(countStatus(id, "completed"), 2);
  EXPECT_EQ(countStatus(id, "cancelled"), 4);
  EXPECT_EQ(journal("batch_cancelled"), 2);
}

TEST_F(BatchControls, CancelWhileQueuedStartsNoRun) {
  genWorld(3);
  int64_t a = signIn("ns1");
  ASSERT_FALSE(nslock::Acquire("ns1", "test", 1s));
  std::string id = startBatch(a);
  ASSERT_TRUE(call("CancelBatchDownload", {{"taskId", id}})["success"]);
  nslock::Release("ns1", "test");
  ASSERT_TRUE(workersDone());
  EXPECT_EQ(taskCol(id, "status"), "cancelled");
  EXPECT_EQ(countStatus(id, "cancelled"), 3);
  EXPECT_TRUE(commands("download").empty());
}

TEST_F(BatchControls, CancelDuringResumeLeavesTaskCancelled) {
  genWorld(6, {{"gate_after", 2}, {"gate_file", gate()}});
  int64_t a = signIn("ns1");
  std::string id = startBatch(a);
  ASSERT_TRUE(gateReached());
  ASSERT_TRUE(call("PauseBatchDownload", {{"taskId", id}})["success"]);
  ASSERT_EQ(waitDone(id), "paused");
  fs::remove(gate() + ".waiting");
  ASSERT_TRUE(call("ResumeBatchDownload", {{"taskId", id}})["success"]);
  ASSERT_TRUE(gateReached());  // the resume's own second file
  ASSERT_TRUE(waitFor([&] { return countStatus(id, "completed") >= 4; }));
  ASSERT_TRUE(call("CancelBatchDownload", {{"taskId", id}})["success"]);
  ASSERT_TRUE(workersDone());
  EXPECT_EQ(taskCol(id, "status"), "cancelled");
  EXPECT_LT(countStatus(id, "completed"), 6);
  EXPECT_EQ(countStatus(id, "completed") + countStatus(id, "cancelled"), 6);
}

TEST_F(BatchControls, ResumeRecordsFileErrors) {
  genWorld(30, {{"gate_after", 1}, {"gate_file", gate()}}, {{"speed", "64KB/s"}});
  int64_t a = signIn("ns1");
  std::string id = startBatch(a);
  ASSERT_TRUE(gateReached());
  ASSERT_TRUE(call("PauseBatchDownload", {{"taskId", id}})["success"]);
  ASSERT_EQ(waitDone(id), "paused");
  auto st1 = [&] { return text("SELECT status FROM download_items WHERE task_id = ? AND message_id = 1", {id}); };
  ASSERT_NE(st1(), "failed");
  // From now on the engine fails message 1 (the export lists it last) (the world is read by every command).
  genWorld(30, json::object(),
           {{"speed", "unlimited"},
            {"failures",
             {{{"kind", "unknown"}, {"command", "download"}, {"chat", kChat}, {"message", 1}, {"fatal", false}}}}});
  ASSERT_TRUE(call("ResumeBatchDownload", {{"taskId", id}})["success"]);
  ASSERT_TRUE(waitFor([&] { return commands("download").size() == 2; }));
  EXPECT_EQ(waitDone(id), "completed_with_failures");
  EXPECT_EQ(st1(), "failed");
  EXPECT_EQ(countStatus(id, "completed"), 29);
}

// The engine's storage held by another process: the batch's run is tried again and finishes; held
// past every try, the batch pauses and fails nothing.
TEST_F(BatchControls, BusyStorageIsTriedAgainAndNeverFailsItems) {
  constexpr int kFiles = 4;
  genWorld(kFiles, {{"busy_first", 2}, {"busy_commands", {"download"}}});
  int64_t a = signIn("ns1");
  std::string id = startBatch(a);
  EXPECT_EQ(waitDone(id), "completed");
  EXPECT_EQ(countStatus(id, "completed"), kFiles);
  EXPECT_EQ(commands("download").size(), 3u);
  EXPECT_EQ(journal("batch_ns_busy_retry_2"), 2);

  genWorld(kFiles, {{"busy_first", 100000}, {"busy_commands", {"download"}}});
  std::string held = startBatch(a);
  EXPECT_EQ(waitDone(held), "paused");
  EXPECT_EQ(countStatus(held, "failed"), 0);
  EXPECT_EQ(journal("batch_failed"), 0);
}

// The engine is killed from outside in the middle of a batch whose output already reported a file it
// may not read: the batch pauses, nothing it had not reached fails, and one resume finishes it.
TEST_F(BatchControls, EngineKilledFromOutsidePausesAndOneResumeFinishes) {
  constexpr int kFiles = 10;
  // The export lists the newest message first: message 10's refusal comes before the stall.
  json refused = {
      {"kind", "no_permission"}, {"command", "download"}, {"chat", kChat}, {"message", kFiles}, {"fatal", false}};
  genWorld(kFiles, {{"stall_after", 3}}, {{"failures", {refused}}});
  int64_t a = signIn("ns1");
  clearEvents();
  std::string id = startBatch(a);
  ASSERT_TRUE(waitFor([&] { return countStatus(id, "completed") == 3; }));
  std::vector<pid_t> engines;
  ASSERT_TRUE(waitFor([&] { return (engines = enginesOfHome()).size() == 1; }));
  ::kill(engines[0], SIGKILL);
  EXPECT_EQ(waitDone(id), "paused");
  EXPECT_EQ(countStatus(id, "failed"), 0);
  EXPECT_EQ(countStatus(id, "no_permission"), 1);
  EXPECT_EQ(countStatus(id, "completed"), 3);
  EXPECT_EQ(journal("batch_failed"), 0);
  // The pause marks its items without an event per row; the task's event tells the screens.
  for (auto& e : events("download:item:update")) EXPECT_NE(e.payload.value("status", ""), "paused") << e.payload;
  int paused = 0;
  for (auto& e : events("download:task:update"))
    paused += e.payload.value("taskId", "") == id && e.payload.value("status", "") == "paused";
  EXPECT_EQ(paused, 1);

  genWorld(kFiles, json::object(), {{"failures", {refused}}});
  json r = call("ResumeAllDownloads", json::object());
  ASSERT_TRUE(r["success"]) << r;
  std::string rec = r.value("taskId", "");
  EXPECT_EQ(waitDone(rec), "completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status = 'completed'"), kFiles - 1);
  for (int m = 1; m < kFiles; m++) {
    std::string saved = text("SELECT saved_path FROM download_items WHERE message_id = ?", {m});
    EXPECT_TRUE(hasEngineBytes(saved, kChat, m, kSize)) << saved;
  }
}

// A folder that cannot take files: what a paused batch must show, and the one resume that finishes it.
class FolderFaults : public CtlFixture {
 protected:
  void TearDown() override {
    setFolderProbe(nullptr);
    CtlFixture::TearDown();
  }

  // The batch has paused for the fault: the reason in the task, the journal and the task event, no
  // item failed, and counters that say what the items hold.
  void expectPausedFor(const std::string& id, const FolderFault& fault) {
    EXPECT_EQ(waitDone(id), "paused");
    EXPECT_EQ(taskCol(id, "error"), fault.message());
    EXPECT_EQ(countStatus(id, "failed"), 0);
    int64_t finished = countStatus(id, "completed") + countStatus(id, "exists");
    EXPECT_EQ(taskCol(id, "downloaded_files"), std::to_string(finished));
    EXPECT_EQ(journal(fault.full ? "common:errors.download_folder_full" : "common:errors.download_folder_not_writable"),
              1);
    int told = 0;
    for (auto& e : events("download:task:update"))
      told += e.payload == json({{"taskId", id}, {"status", "paused"}, {"message", fault.message()}});
    EXPECT_EQ(told, 1);
  }

  // One resume finishes every file, byte for byte.
  void expectOneResumeFinishes(const std::string& id, int files) {
    size_t runs = commands("download").size();
    ASSERT_TRUE(call("ResumeBatchDownload", {{"taskId", id}})["success"]);
    ASSERT_TRUE(waitFor([&] { return commands("download").size() > runs; }));
    EXPECT_EQ(waitDone(id), "completed");
    EXPECT_EQ(countStatus(id, "completed") + countStatus(id, "exists"), files);
    EXPECT_EQ(taskCol(id, "downloaded_files"), std::to_string(files));
    for (int m = 1; m <= files; m++) {
      std::string saved = text("SELECT saved_path FROM download_items WHERE task_id = ? AND message_id = ?", {id, m});
      EXPECT_TRUE(hasEngineBytes(saved, kChat, m, kSize)) << saved;
    }
  }
};

namespace {
FolderState gFolderState;
FolderState probedFolder(const std::string&) { return gFolderState; }
}  // namespace

// The engine's file errors come while the folder check finds the folder full or read-only (no file
// system of its own needed): the batch pauses at the first of them and one resume finishes it.
TEST_F(FolderFaults, FoundByTheFolderCheckPauseAndOneResumeFinishes) {
  constexpr int kFiles = 10;
  // The export lists the newest message first: messages 10 to 5 arrive, then 4 to 1 cannot be written.
  json failures = json::array();
  for (int m = 1; m <= 4; m++)
    failures.push_back({{"kind", "unknown"},
                        {"command", "download"},
                        {"chat", kChat},
                        {"message", m},
                        {"fatal", false},
                        {"text", "write: no space left on device"}});
  struct Case {
    const char* name;
    FolderState state;
  } cases[] = {{"full", {0, false, true, 1024}}, {"read-only", {0, true, true, 1 << 30}}};
  genWorld(kFiles);
  int64_t a = signIn("ns1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = home_ + "/dl-" + std::to_string(&c - cases);
    EXPECT_OK(database::SaveConfig("downloadPath", dir));
    genWorld(kFiles, json::object(), {{"failures", failures}});
    gFolderState = c.state;
    setFolderProbe(probedFolder);
    clearEvents();
    std::string id = startBatch(a);
    expectPausedFor(id, FolderFault{!c.state.readOnly, dir});
    EXPECT_LE(countStatus(id, "completed"), kFiles - 4);

    setFolderProbe(nullptr);
    genWorld(kFiles);
    expectOneResumeFinishes(id, kFiles);
    EXPECT_OK(db->exec("DELETE FROM log_entries"));
  }
}

// A download folder on a small file system of its own (mounting needs root; skipped where a mount is
// refused): once it is full, or when it is read-only, the batch pauses with the reason, fails no item
// and leaves no partial file; one resume after the fault is gone finishes every file.
TEST_F(FolderFaults, OnAFileSystemOfItsOwnPauseAndOneResumeFinishes) {
  constexpr int kFiles = 40;  // 160 KiB against 64 KiB of room
  struct Case {
    const char* name;
    unsigned long flags;
    bool full;
  } cases[] = {{"full", 0, true}, {"read-only", MS_RDONLY, false}};
  genWorld(kFiles);
  int64_t a = signIn("ns1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = home_ + "/small-" + (c.full ? "full" : "ro");
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
      GTEST_SKIP() << "no file system of its own: " << std::strerror(errno);
    struct Unmount {
      std::string d;
      ~Unmount() { ::umount2(d.c_str(), MNT_DETACH); }
    } unmount{dir};
    if (c.flags) {
      ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT | c.flags, "size=64k"), 0);
    }
    EXPECT_OK(database::SaveConfig("downloadPath", dir));
    clearEvents();
    std::string id = startBatch(a);
    expectPausedFor(id, FolderFault{c.full, dir});
    EXPECT_LT(countStatus(id, "completed"), kFiles);
    EXPECT_EQ(countStatus(id, "completed") > 0, c.full);  // a read-only folder takes no file at all
    for (auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".part") << e.path();

    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT, "size=1m"), 0);  // room again, writable
    expectOneResumeFinishes(id, kFiles);
    EXPECT_OK(db->exec("DELETE FROM log_entries"));
  }
}

// Every kind of run that ends early (manual, its comment pass, a batch's comment pass, recovery, a
// single item) leaves what it did not finish open with the reason, and one resume finishes it; the
// bad lines of a manual download fail alone; a task is stored with its items or not at all; the
// temporary export files of every pass go once their task is done with them.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/db/settings.h"
#include "core/i18nmsg/i18nmsg.h"
#include "core/purge.h"
#include "downloads/controls.h"
#include "tests/downloads/channel_world.h"
#include "tests/downloads/fault_fixture.h"
#include "tests/support/expect_ok.h"
#include "platform/folders.h"

using namespace ferry;
using namespace ferry::testing;
namespace fs = std::filesystem;

namespace {

class RunKinds : public FaultFixture {
 protected:
  std::vector<std::string> links(int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; i++) out.push_back("https://t.me/chan/" + std::to_string(i));
    return out;
  }
  // The world of channelWorld, every engine command recorded.
  void channel(int posts, int comments, json failures) {
    json w = channelWorld(posts, comments, std::move(failures));
    w["controls"] = {{"record_file", record()}};
    world(w);
  }
  int64_t done() { return count("SELECT COUNT(*) FROM download_items WHERE status IN ('completed', 'exists')"); }
  int64_t failed() { return count("SELECT COUNT(*) FROM download_items WHERE status = 'failed'"); }
  // One resume of all: its recovery task's final status, once its worker is done.
  std::string resumeAll() {
    json r = call("ResumeAllDownloads", json::object());
    EXPECT_TRUE(r["success"]) << r;
    std::string id = r.value("taskId", "");
    std::string end = waitFinal(id);
    EXPECT_TRUE(waitFor([&] { return !isLiveTask(id); }));
    return end;
  }
  // Every finished item's file holds the engine's bytes; no partial file is left.
  void expectFiles() {
    std::vector<database::Row> rows;
    EXPECT_OK(db->query("SELECT dialog_id, message_id, size, saved_path FROM download_items WHERE status = 'completed'",
                        {}, rows));
    for (auto& r : rows) {
      int64_t chat = r.integer("dialog_id") != 0 ? r.integer("dialog_id") : kChan;  // a link's item has no chat
      EXPECT_TRUE(hasEngineBytes(r.text("saved_path"), chat, r.integer("message_id"), uint64_t(r.integer("size"))))
          << r.text("saved_path");
    }
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(home_ + "/dl", ec))
      EXPECT_NE(e.path().extension(), ".part") << e.path();
  }
};

}  // namespace

// A manual download whose run ends on the engine's error pauses with it; the recovery that resumes
// it ends on the engine's error again and pauses in turn; the next resume finishes every file.
TEST_F(RunKinds, ManualAndRecoveryPauseAndOneResumeFinishes) {
  channel(8, 0, {fatalIn(kChan, 4), fatalIn(kChan, 7, "connection_refused")});
  signIn("ns1");
  json r = call("Download", {{"namespace", "ns1"}, {"urls", links(1, 8)}});
  ASSERT_TRUE(r["success"]) << r;
  std::string id = r["taskId"];
  EXPECT_EQ(waitFinal(id), "paused");
  EXPECT_NE(taskCol(id, "error").find("FLOOD_WAIT_30"), std::string::npos) << taskCol(id, "error");
  EXPECT_EQ(journal("download_flood_wait"), 1);
  EXPECT_EQ(failed(), 0);
  EXPECT_EQ(done(), 3);

  EXPECT_EQ(resumeAll(), "paused");  // the recovery's own run ends on the dead proxy
  std::string rec = text("SELECT task_id FROM download_tasks WHERE type = 'recovery'", {});
  EXPECT_NE(taskCol(rec, "error").find("connection refused"), std::string::npos) << taskCol(rec, "error");
  EXPECT_EQ(failed(), 0);
  ASSERT_TRUE(idle("ns1"));

  EXPECT_EQ(resumeAll(), "completed");
  EXPECT_EQ(done(), 8);
  EXPECT_EQ(failed(), 0);
  expectFiles();
}

// A comment pass that ends on the engine's error leaves its comment files open: the manual
// download's through "resume all", the batch's through its own resume.
TEST_F(RunKinds, CommentPassesPauseAndOneResumeFetchesTheComments) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "manual");
    TearDown();
    SetUp();
    channel(3, 4, {fatalIn(kDiscussion, 3)});
    int64_t a = signIn("ns1");
    json r = batch ? call("StartBatchDownload", {{"accountId", a}, {"chatId", "chan"}, {"downloadReplies", true}})
                   : call("Download", {{"namespace", "ns1"}, {"urls", links(1, 3)}, {"downloadReplies", true}});
    ASSERT_TRUE(r["success"]) << r;
    std::string id = r["taskId"];
    EXPECT_EQ(waitFinal(id), "paused");
    EXPECT_NE(taskCol(id, "error").find("FLOOD_WAIT_30"), std::string::npos) << taskCol(id, "error");
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(done(), 3 + 2);  // the posts and the comments before the error
    ASSERT_TRUE(idle("ns1"));
    if (batch) {
      ASSERT_TRUE(call("ResumeBatchDownload", {{"taskId", id}})["success"]);
      ASSERT_TRUE(waitFor([&] { return taskCol(id, "status") != "paused"; }));
      EXPECT_EQ(waitFinal(id), "completed");
    } else {
      EXPECT_EQ(resumeAll(), "completed");
    }
    EXPECT_EQ(done(), 3 + 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE dialog_id = ? AND status = 'completed'", {kDiscussion}),
              4);
    expectFiles();
    // The comment exports went with the task's pass.
    for (auto& e : fs::directory_iterator(platform::programTempDir())) {
      std::string name = e.path().filename().string();
      EXPECT_NE(name.rfind("tdl-reply-", 0), 0u) << name;
      EXPECT_NE(name.rfind("FRY-replies-", 0), 0u) << name;
    }
  }
}

// A single item whose engine cannot start pauses with the start error; with the engine back, its
// next resume downloads it.
TEST_F(RunKinds, SingleItemPausesWhenTheEngineCannotStart) {
  channel(3, 0,
          {{{"kind", "unknown"},
            {"command", "download"},
            {"chat", kChan},
            {"message", 2},
            {"fatal", false},
            {"times", 1}}});
  int64_t a = signIn("ns1");
  json r = call("StartBatchDownload", {{"accountId", a}, {"chatId", "chan"}});
  ASSERT_TRUE(r["success"]) << r;
  std::string id = r["taskId"];
  EXPECT_EQ(waitFinal(id), "completed_with_failures");  // the engine reported message 2's file failed
  int64_t item = count("SELECT id FROM download_items WHERE task_id = ? AND message_id = 2", {id});
  EXPECT_EQ(itemStatus(item), "failed");
  ASSERT_TRUE(idle("ns1"));

  std::string copy = home_ + "/tdl-copy";
  useEngine(copy);  // no file there
  ASSERT_TRUE(call("ResumeDownloadItem", {{"id", item}})["success"]);
  ASSERT_TRUE(waitFor([&] { return itemStatus(item) == "paused"; }));
  EXPECT_TRUE(waitFor([&] { return journal("common:errors.command_start_failed") == 1; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM log_entries WHERE message LIKE ?", {"%no such file or directory%"}), 1);
  ASSERT_TRUE(idle("ns1"));

  useEngine(enginePath);
  ASSERT_TRUE(call("ResumeDownloadItem", {{"id", item}})["success"]);
  ASSERT_TRUE(waitFor([&] { return itemStatus(item) == "completed"; }));
  EXPECT_EQ(done(), 3);
  expectFiles();
}

// A download folder the rule refuses, stored earlier (by an older version: the setting, a task's
// folder): every door that reads it answers with the reason before anything is made or moved, and a run
// that meets it (a recovery task resumed in place) pauses with the reason before the engine starts. No
// export, no download, no folder; the settings and tasks stay as they were.
TEST_F(RunKinds, AStoredFolderTheRuleRefusesWritesNothing) {
  channel(3, 0, json::array());
  int64_t a = signIn("ns1");
  const std::string bad = home_ + "/.config/autostart";
  const std::string why = i18nmsg::Key("common:errors.download_path_refused", {{"path", bad}});
  EXPECT_OK(database::SaveConfig("downloadPath", bad));
  EXPECT_EQ(call("Download", {{"namespace", "ns1"}, {"urls", {"https://t.me/chan/1"}}})["message"], why);
  EXPECT_EQ(call("StartBatchDownload", {{"accountId", a}, {"chatId", "chan"}})["message"], why);

  seedTask("B", a, kChan, 3, "paused");
  std::string exportFile = home_ + "/FRY-export-old.json";
  std::ofstream(exportFile) << R"({"id":)" << kChan << R"(,"messages":[{"id":1},{"id":2},{"id":3}]})";
  EXPECT_OK(
      db->exec("UPDATE download_tasks SET download_path = ?, stats_json = ? WHERE task_id = 'B'", {bad, exportFile}));
  int64_t first = count("SELECT id FROM download_items WHERE task_id = 'B' AND message_id = 1");
  EXPECT_EQ(call("ResumeBatchDownload", {{"taskId", "B"}})["message"], why);
  EXPECT_EQ(call("ResumeDownloadItem", {{"id", first}})["message"], why);
  EXPECT_EQ(call("ResumeAllDownloads", json::object())["message"], why);  // the setting's folder
  EXPECT_EQ(taskCol("B", "status"), "paused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = 'B' AND status = 'paused'"), 3);

  // A recovery task goes on in its own folder, which the rule refuses at the engine's door.
  EXPECT_OK(db->exec("UPDATE download_tasks SET type = 'recovery', source_task_ids = '[]' WHERE task_id = 'B'"));
  json r = call("ResumeAllDownloads", json::object());
  ASSERT_EQ(r.value("taskId", ""), "B") << r;
  EXPECT_EQ(waitFinal("B"), "paused");
  EXPECT_TRUE(waitFor([] { return !isLiveTask("B"); }));
  EXPECT_EQ(taskCol("B", "error"), why);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = 'B' AND status IN ('waiting', 'paused')"), 3);

  EXPECT_TRUE(commands("download").empty());
  EXPECT_TRUE(commands("export").empty());
  EXPECT_FALSE(fs::exists(home_ + "/.config"));
  EXPECT_EQ(database::GetConfig("downloadPath"), bad);
}

// The bad lines of a manual download (no message link, a chat the account cannot use) fail, each
// with its reason in the journal; the good lines download.
TEST_F(RunKinds, BadLinesOfAManualDownloadFailAlone) {
  channel(4, 0, json::array());
  signIn("ns1");
  json r = call("Download", {{"namespace", "ns1"},
                             {"urls",
                              {"https://t.me/chan/1", "not a link at all", "https://t.me/nosuchchannel/5",
                               "https://t.me/c/1234567/3", "https://t.me/chan/4"}}});
  ASSERT_TRUE(r["success"]) << r;
  std::string id = r["taskId"];
  EXPECT_EQ(waitFinal(id), "completed_with_failures");
  auto statusOf = [&](const std::string& url) {
    return text("SELECT status FROM download_items WHERE task_id = ? AND url = ?", {id, url});
  };
  EXPECT_EQ(statusOf("https://t.me/chan/1"), "completed");
  EXPECT_EQ(statusOf("https://t.me/chan/4"), "completed");
  EXPECT_EQ(statusOf("not a link at all"), "failed");
  EXPECT_EQ(statusOf("https://t.me/nosuchchannel/5"), "failed");
  EXPECT_EQ(statusOf("https://t.me/c/1234567/3"), "failed");
  EXPECT_EQ(taskCol(id, "total_files"), "5");
  EXPECT_EQ(taskCol(id, "downloaded_files"), "2");
  auto journaled = [&](const std::string& words) {
    return count("SELECT COUNT(*) FROM log_entries WHERE message LIKE ?", {"%" + words + "%"});
  };
  EXPECT_EQ(journaled("invalid message link: not a link at all"), 1);
  EXPECT_EQ(journal("download_chat_id_invalid"), 2);  // each chat named in its entry
  EXPECT_EQ(journaled("\"chatId\":\"nosuchchannel\""), 1);
  EXPECT_EQ(journaled("\"chatId\":\"1234567\""), 1);
  expectFiles();

  // Only bad lines: nothing reaches the engine, and the task fails.
  size_t runs = commands("download").size();
  json bad = call("Download", {{"namespace", "ns1"}, {"urls", {"ftp://t.me/chan/1", "t.me/chan"}}});
  ASSERT_TRUE(bad["success"]) << bad;
  EXPECT_EQ(waitFinal(bad["taskId"]), "failed");
  EXPECT_EQ(commands("download").size(), runs);
}

// A task and its items are stored in one transaction: an item that cannot be stored answers the
// failure and leaves no task behind.
TEST_F(RunKinds, ATaskIsStoredWithItsItemsOrNotAtAll) {
  channel(3, 0, json::array());
  int64_t a = signIn("ns1");
  ASSERT_FALSE(db->execScript(
      "CREATE TRIGGER refuse_items BEFORE INSERT ON download_items BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  json manual = call("Download", {{"namespace", "ns1"}, {"urls", links(1, 2)}});
  json batch = call("StartBatchDownload", {{"accountId", a}, {"chatId", "chan"}});
  for (const json& r : {manual, batch}) {
    EXPECT_FALSE(r["success"]) << r;
    EXPECT_EQ(r["message"], i18nmsg::Key("common:errors.create_task_failed")) << r;
    EXPECT_NE(r.value("error", "").find("refused"), std::string::npos) << r;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_tasks"), 0);
  EXPECT_EQ(journal("download_started"), 0);
  for (auto& e : fs::directory_iterator(platform::programTempDir()))
    EXPECT_NE(e.path().filename().string().rfind("FRY-export-", 0), 0u) << e.path();  // the export went too
}

// What runs that a crash ended leave in the program's own temporary folder goes at the next start;
// the export file a paused batch resumes from stays, and so does everything in the shared
// temporary folder (another copy's or another user's files, whatever their names).
TEST_F(RunKinds, StartUpRemovesTheTemporaryFilesACrashLeft) {
  int64_t a = account("ns1");
  const std::string own = platform::programTempDir();
  ASSERT_FALSE(own.empty());
  auto file = [&](const std::string& folder, const std::string& name) {
    std::ofstream(folder + "/" + name) << "{}";
    return folder + "/" + name;
  };
  std::string kept = file(own, "FRY-export-filtered-keep01.json"), mine = file(own, "notes.json");
  task("p", a, "paused");
  EXPECT_OK(db->exec("UPDATE download_tasks SET stats_json = ? WHERE task_id = 'p'", {kept}));
  std::vector<std::string> gone = {file(own, "FRY-export-lost01.json"), file(own, "FRY-export-recovery-r1.json"),
                                   file(own, "FRY-replies-x1.json"), file(own, "FRY-monitor-input-y2.json"),
                                   file(own, "tdl-reply-1700000001-1-abc.json")};
  fs::create_directories(own + "/FRY-replies-Zq81/inner");
  std::ofstream(own + "/FRY-replies-Zq81/tdl-reply-1-2-x.json") << "{}";
  gone.push_back(own + "/FRY-replies-Zq81");
  std::vector<std::string> shared = {file(platform::tempDir(), "FRY-export-lost02.json"),
                                     file(platform::tempDir(), "tdl-reply-1700000001-2-def.json")};
  fs::create_directories(platform::tempDir() + "/FRY-replies-Other");
  shared.push_back(platform::tempDir() + "/FRY-replies-Other");
  removeLeftTemporaryFiles(db);
  for (const auto& g : gone) EXPECT_FALSE(fs::exists(g)) << g;
  for (const auto& k : {kept, mine}) EXPECT_TRUE(fs::exists(k)) << k;
  for (const auto& k : shared) EXPECT_TRUE(fs::exists(k)) << k;
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

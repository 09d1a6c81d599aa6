// Manual and batch downloads against the stand-in engine: statuses, items, files, journal entries,
// the namespace lock and the export's storage-busy attempts.
#include <filesystem>

#include "support/gocompat.h"
#include "tests/downloads/engine_fixture.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tests/support/expect_ok.h"
#include "platform/folders.h"

using namespace ferry;
using namespace ferry::testing;
namespace fs = std::filesystem;

namespace {

// The channel and its discussion group. With chat folders off, a file is saved straight under dl
// as <dialog id>_<message id>_<name>, so tests look for comment files under kDiscussion's id and
// post files under kChan's.
constexpr int64_t kChan = 1700000001, kDiscussion = 1700000002;

// Builds the world most cases share. In the channel, message 1 has a 5000-byte video and two
// comments, of which only the first has a 300-byte photo. Message 2 is text only, message 3 is a
// protected 4000-byte PDF, and message 4 is a 700-byte file with no text. controls is passed to
// the engine unchanged, for the gate and busy settings.
json chanWorld(json controls = json::object()) {
  json chan = {{"id", kChan},
               {"title", "Chan"},
               {"type", "channel"},
               {"username", "chan"},
               {"discussion_id", kDiscussion},
               {"messages",
                {{{"id", 1},
                  {"date", "2026-08-03T09:00:00Z"},
                  {"text", "first"},
                  {"media", {{"name", "a.mp4"}, {"size", 5000}}},
                  {"comments",
                   {{{"id", 1}, {"text", "c1"}, {"media", {{"name", "c.jpg"}, {"size", 300}}}},
                    {{"id", 2}, {"text", "plain comment"}}}}},
                 {{"id", 2}, {"date", "2026-08-04T09:00:00Z"}, {"text", "just text"}},
                 {{"id", 3},
                  {"date", "2026-08-05T09:00:00Z"},
                  {"text", "locked"},
                  {"protected", true},
                  {"media", {{"name", "b.pdf"}, {"size", 4000}}}},
                 {{"id", 4}, {"date", "2026-08-06T09:00:00Z"}, {"media", {{"name", "d.bin"}, {"size", 700}}}}}}};
  // A Saved Messages chat of the fixture's default account alice, holding one 100-byte file; its
  // file is named after alice's user id 7012345601.
  json saved = {
      {"saved_messages_of", "alice"},
      {"messages", {{{"id", 1}, {"date", "2026-08-01T00:00:00Z"}, {"media", {{"name", "s.txt"}, {"size", 100}}}}}}};
  return {{"chats", {chan, saved}}, {"controls", controls}};
}

}  // namespace

using ManualDownload = EngineFixture;

TEST_F(ManualDownload, ThreeLinksEndDoneSkippedAndInvalid) {
  world(chanWorld());
  signIn("ns1");
  // Five entries give three items. The blank one and the number 42 add none, and the link wrapped
  // in backquotes with a trailing question mark still yields message 2's item.
  json r =
      call("Download", {{"namespace", "ns1"},
                        {"urls", {"https://t.me/chan/1", "  ", 42, "`https://t.me/chan/2?`", "https://t.me/chan/3"}}});
  ASSERT_TRUE(r["success"]) << r;
  std::string id = r["taskId"];
  // waitDone also waits for the workers, so the journal entries and events read below are already
  // written.
  EXPECT_EQ(waitDone(id), "completed_with_failures");
  // The task's reason is its failed file's own: the chat does not let that file go.
  EXPECT_EQ(json::parse(taskCol(id, "error"))["key"], "common:errors.file_no_permission");
  // total_files counts the three items. downloaded_files is 2 because both completed (message 1)
  // and exists (message 2) count, while no_permission (message 3) does not.
  EXPECT_EQ(taskCol(id, "total_files"), "3");
  EXPECT_EQ(taskCol(id, "downloaded_files"), "2");
  auto st = [&](int msg) {
    return text("SELECT status FROM download_items WHERE task_id = ? AND message_id = ?", {id, msg});
  };
  EXPECT_EQ(st(1), "completed");
  EXPECT_EQ(st(2), "exists");
  EXPECT_EQ(st(3), "no_permission");
  // The completed item's saved_path must hold the full 5000 bytes the engine makes for kChan's
  // message 1.
  std::string saved = text("SELECT saved_path FROM download_items WHERE task_id = ? AND message_id = 1", {id});
  EXPECT_TRUE(hasEngineBytes(saved, kChan, 1, 5000)) << saved;
  // One start entry and one end entry keyed by the end status; the protected file writes no entry
  // of its own.
  EXPECT_EQ(journal("download_started"), 1);
  EXPECT_EQ(journal("download_no_permission"), 0);
  EXPECT_EQ(journal("download_completed_with_failures_task"), 1);
  std::vector<std::string> statuses;
  // Events of other tasks are skipped by taskId; the size check guards the indexing below.
  for (auto& e : events("download:task:update"))
    if (e.payload["taskId"] == id) statuses.push_back(e.payload["status"]);
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.front(), "preparing");
  EXPECT_EQ(statuses[1], "downloading");
  EXPECT_EQ(statuses.back(), "completed_with_failures");
}

// A task's reason and journal entry name what happened to its files, from the items' own reasons:
// a file the chat does not let go says so (never "join the chat"), a deleted message, a file error,
// several kinds at once; the journal's key is the end status; a failed row's advice is the action
// that fetches it.
TEST_F(ManualDownload, ReasonsAreTheFilesOwn) {
  json w = chanWorld();
  // Message 4's download fails with an expired file reference that does not end the run, and fails
  // often enough that it fails in each case below that names it.
  w["failures"] = {{{"kind", "file_reference_expired"},
                    {"command", "download"},
                    {"chat", kChan},
                    {"message", 4},
                    {"fatal", false},
                    {"times", 100}}};
  world(w);
  signIn("ns1");
  // Links of the id form for kChan; the cases mix them with the username form.
  const std::string c = "https://t.me/c/" + std::to_string(kChan) + "/";
  // With message 1 fine and messages 3, 4 and 9 each failing, a single failure gives its own
  // reason. Two or more failures give files_failed when they are of one kind, or
  // files_failed_mixed when the kinds differ, with a count. Message 9 does not exist, and a task
  // with no file downloaded ends failed.
  struct Case {
    const char* name;
    std::vector<std::string> links;
    std::string status, key, journal;
    int64_t count;  // the files the reason counts (files_failed), 0 when it names one
  } cases[] = {
      {"one protected file",
       {c + "1", c + "3"},
       "completed_with_failures",
       "common:errors.file_no_permission",
       "download_completed_with_failures_task",
       0},
      {"a protected file named twice",
       {c + "1", c + "3", "https://t.me/chan/3"},
       "completed_with_failures",
       "common:errors.files_failed",
       "download_completed_with_failures_task",
       2},
      {"a deleted message alone", {c + "9"}, "failed", "common:errors.message_deleted", "download_failed_task", 0},
      {"an expired file reference",
       {c + "4"},
       "failed",
       "common:errors.file_reference_expired_item",
       "download_failed_task",
       0},
      {"protected, deleted and a file error",
       {c + "1", c + "3", c + "4", c + "9"},
       "completed_with_failures",
       "common:errors.files_failed_mixed",
       "download_completed_with_failures_task",
       3},
  };
  // All cases share one database, so the rows of earlier tasks stay and entries are counted per
  // task id below.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    json r = call("Download", {{"namespace", "ns1"}, {"urls", k.links}});
    ASSERT_TRUE(r["success"]) << r;
    std::string id = r["taskId"];
    EXPECT_EQ(waitDone(id), k.status);
    json why = json::parse(taskCol(id, "error"));
    EXPECT_EQ(why["key"], k.key) << why;
    // Only a reason covering several files carries a count; a reason naming one file has none to
    // check.
    if (k.count > 0) EXPECT_EQ(why["args"]["count"], k.count) << why;
    // A journal entry matches when its text has both the key and this task's id.
    auto entries = [&](const std::string& key) {
      return count("SELECT COUNT(*) FROM log_entries WHERE message LIKE ? AND message LIKE ?",
                   {"%\"key\":\"" + key + "\"%", "%" + id + "%"});
    };
    // Polls until exactly one end entry exists for this task; no per-file no_permission entry may
    // be written.
    EXPECT_TRUE(waitFor([&] { return entries(k.journal) == 1; }));
    EXPECT_EQ(entries("download_no_permission"), 0);
  }
  // Two cases left failed items for message 4; each keeps the expired-reference reason on the item
  // itself, so any one of them serves.
  std::string expired = text("SELECT error FROM download_items WHERE message_id = 4 AND status = 'failed' LIMIT 1", {});
  EXPECT_EQ(json::parse(expired)["key"], "common:errors.file_reference_expired_item");
}

// Two accounts download the same chat's files into one folder, one by its username, one by its id:
// one chat, so each file is written by one run at a time, and every item ends with its file whole.
TEST_F(ManualDownload, TwoNamesOfOneChatShareItsFiles) {
  // Thirty 20000-byte files at 2MB/s, so the two tasks below overlap in time.
  const int n = 30;
  json msgs = json::array();
  for (int m = 1; m <= n; m++)
    msgs.push_back({{"id", m},
                    {"date", 1785747600 + m},
                    {"media", {{"name", "f" + std::to_string(m) + ".bin"}, {"size", 20000}}}});
  json w = {
      {"chats", {{{"id", kChan}, {"title", "Chan"}, {"type", "channel"}, {"username", "chan"}, {"messages", msgs}}}},
      {"speed", "2MB/s"}};
  world(w);
  signIn("ns1");
  signIn("ns2");
  // The same 30 messages, reached by username links for ns1 and by id links for ns2.
  std::vector<std::string> byName, byId;
  for (int m = 1; m <= n; m++) {
    byName.push_back("https://t.me/chan/" + std::to_string(m));
    byId.push_back("https://t.me/c/" + std::to_string(kChan) + "/" + std::to_string(m));
  }
  // Both tasks start before either is waited for, so they run at once.
  json a = call("Download", {{"namespace", "ns1"}, {"urls", byName}});
  json b = call("Download", {{"namespace", "ns2"}, {"urls", byId}});
  ASSERT_TRUE(a["success"]) << a;
  ASSERT_TRUE(b["success"]) << b;
  EXPECT_EQ(waitDone(a["taskId"]), "completed");
  EXPECT_EQ(waitDone(b["taskId"]), "completed");
  // Each of the 2 * 30 = 60 items ends completed or exists; a run may find a file the other run
  // already wrote.
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status IN ('completed', 'exists')"), 2 * n);
  std::vector<database::Row> rows;
  EXPECT_OK(db->query("SELECT message_id, saved_path FROM download_items", {}, rows));
  // Every saved path holds the whole 20000 bytes of its message, so no file was left partly
  // written by the two runs.
  for (auto& r : rows) EXPECT_TRUE(hasEngineBytes(r.text("saved_path"), kChan, r.integer("message_id"), 20000));
}

TEST_F(ManualDownload, CommentPassAddsCommentFiles) {
  world(chanWorld());
  signIn("ns1");
  // With downloadReplies, message 1 yields two items, its video and the comment's photo; the
  // text-only comment adds none.
  json r = call("Download", {{"namespace", "ns1"}, {"urls", {"https://t.me/chan/1"}}, {"downloadReplies", true}});
  ASSERT_TRUE(r["success"]) << r;
  std::string id = r["taskId"];
  EXPECT_EQ(waitDone(id), "completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = ?", {id}), 2);
  // The comment's item is filed under the discussion's dialog id and gets an id-form link of the
  // discussion.
  EXPECT_EQ(text("SELECT url FROM download_items WHERE task_id = ? AND dialog_id = ?", {id, kDiscussion}),
            "https://t.me/c/1700000002/1");
  EXPECT_EQ(taskCol(id, "total_files"), "2");
  // Chat folders are off, so the comment file lands directly in dl, named by the discussion's id.
  EXPECT_TRUE(hasEngineBytes(home_ + "/dl/1700000002_1_c.jpg", kDiscussion, 1, 300));
  bool sawChecking = false;
  // The task passes through checking_comments at least once.
  for (auto& e : events("download:task:update")) sawChecking |= e.payload["status"] == "checking_comments";
  EXPECT_TRUE(sawChecking);
}

// A comment run that ends on the engine's own error while a file is downloading: the task pauses
// with the engine's words, the file it left open waits (paused, not failed), the task's event tells
// the page, and "resume all" fetches what was left.
TEST_F(ManualDownload, FailedCommentRunLeavesItsFilesOpen) {
  // Message 1 has a 1000-byte file and three comments. The queries below find big.bin as
  // discussion message 1, and the failure is set on discussion message 3.
  json chan = {{"id", kChan},
               {"title", "Chan"},
               {"type", "channel"},
               {"username", "chan"},
               {"discussion_id", kDiscussion},
               {"messages",
                {{{"id", 1},
                  {"media", {{"name", "a.mp4"}, {"size", 1000}}},
                  {"comments",
                   {{{"text", "slow"}, {"media", {{"name", "big.bin"}, {"size", 100000}}}},
                    {{"text", "quick"}, {"media", {{"name", "small.bin"}, {"size", 8000}}}},
                    {{"text", "broken"}, {"media", {{"name", "x.bin"}, {"size", 100}}}}}}}}}};
  // At 10KB/s the 100000-byte big.bin needs about ten seconds, so it is still downloading when
  // message 3's single fatal failure ends the run.
  json w = {{"speed", "10KB/s"},
            {"chats", {chan}},
            {"failures",
             {{{"kind", "unknown"},
               {"command", "download"},
               {"chat", kDiscussion},
               {"message", 3},
               {"fatal", true},
               {"times", 1}}}}};
  world(w);
  // All three pool sizes are set to 2, so more than one comment file downloads at once and the
  // broken file is reached while big.bin is still open.
  for (auto k : {"downloadPoolFile", "downloadPoolMixed", "downloadPoolVideo"}) EXPECT_OK(database::SaveConfig(k, "2"));
  signIn("ns1");
  json r = call("Download", {{"namespace", "ns1"}, {"urls", {"https://t.me/chan/1"}}, {"downloadReplies", true}});
  ASSERT_TRUE(r["success"]) << r;
  std::string id = r["taskId"];
  // The engine's failure pauses the task rather than failing it.
  EXPECT_EQ(waitDone(id), "paused");
  std::string error = taskCol(id, "error");
  EXPECT_EQ(json::parse(error)["args"]["detail"], "unexpected failure: INTERNAL_SERVER_ERROR") << error;
  // The comment file cut off mid-download is paused, and no item in the table is failed.
  std::string slow = text("SELECT status FROM download_items WHERE task_id = ? AND dialog_id = ? AND message_id = 1",
                          {id, kDiscussion});
  EXPECT_EQ(slow, "paused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status = 'failed'"), 0);
  // The items are marked in one statement without an event per row; the task's event tells the
  // screens to load them, and why.
  int told = 0;
  // Exactly one task event carries the paused status with the same error text the task row holds.
  for (auto& e : events("download:task:update"))
    told += e.payload == json({{"taskId", id}, {"status", "paused"}, {"message", error}});
  EXPECT_EQ(told, 1);
  // No item event reports a failed status.
  for (auto& e : events("download:item:update")) EXPECT_NE(e.payload.value("status", ""), "failed") << e.payload;

  // If resume all ran before the first worker drops the ns1 lock, the resume would have to wait on
  // it.
  ASSERT_TRUE(waitFor([&] { return !nslock::IsBusy("ns1"); }));
  // The world is rewritten at full speed so the resume finishes quickly.
  w["speed"] = "unlimited";
  world(w);
  json all = call("ResumeAllDownloads", json::object());
  ASSERT_TRUE(all["success"]) << all;
  EXPECT_EQ(waitFinal(all["taskId"]), "completed");
  // Four completed items: message 1's file and all three comment files, with big.bin whole.
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status = 'completed'"), 4);
  EXPECT_TRUE(hasEngineBytes(home_ + "/dl/1700000002_1_big.bin", kDiscussion, 1, 100000));
}

TEST_F(ManualDownload, SecondTaskWaitsForTheNamespace) {
  std::string gate = home_ + "/gate";
  // Told by controls, the engine stops after one file. The test waits for <gate>.waiting to appear
  // and later writes the gate file to let the run go on.
  world(chanWorld({{"gate_after", 1}, {"gate_file", gate}}));
  EXPECT_OK(database::SaveConfig("maxConcurrentDownloads", "1"));  // one file at a time: the gate stops the run
  signIn("ns1");
  std::string first =
      call("Download", {{"namespace", "ns1"}, {"urls", {"https://t.me/chan/1", "https://t.me/chan/4"}}})["taskId"];
  ASSERT_TRUE(waitFor([&] { return fs::exists(gate + ".waiting"); }));
  // A second task on the same namespace while the first task holds its lock.
  std::string second = call("Download", {{"namespace", "ns1"}, {"urls", {"https://t.me/chan/4"}}})["taskId"];
  ASSERT_TRUE(waitFor([&] { return journal("namespace_busy_queued") == 1; }));  // its worker waits for the lock
  // While it waits for the lock, the second task stays in preparing.
  EXPECT_EQ(taskCol(second, "status"), "preparing");
  // Writing the gate lets the first run finish; its lock release then lets the second run.
  std::ofstream(gate) << "go";
  EXPECT_EQ(waitDone(first), "completed");
  EXPECT_EQ(waitDone(second), "completed");
}

// An account busy for longer than the lock waits pauses the task with the reason and leaves its items
// open: one "resume all" fetches them.
TEST_F(ManualDownload, LockTimeoutAndCancelWhileWaiting) {
  world(chanWorld());
  signIn("ns1");
  // The worker gives up on the lock after 300ms, well before the test's own 1s hold ends.
  setDownloadTimings({300ms, 5ms});
  // The test itself holds the ns1 lock as holder test; Acquire returns no error on success.
  ASSERT_FALSE(nslock::Acquire("ns1", "test", 1s));
  std::string timedOut = call("Download", {{"namespace", "ns1"}, {"urls", {"https://t.me/chan/1"}}})["taskId"];
  EXPECT_EQ(waitDone(timedOut), "paused");
  json err = json::parse(taskCol(timedOut, "error"));
  EXPECT_EQ(err["key"], "common:errors.namespace_lock_timeout");
  EXPECT_EQ(err["args"]["ns"], "ns1");
  // The item stays waiting and none in the table is failed, so resume all can pick it up.
  EXPECT_EQ(text("SELECT status FROM download_items WHERE task_id = ?", {timedOut}), "waiting");
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status = 'failed'"), 0);
  // With the lock free, resume all fetches the waiting item.
  nslock::Release("ns1", "test");
  json all = call("ResumeAllDownloads", json::object());
  ASSERT_TRUE(all["success"]) << all;
  EXPECT_EQ(waitDone(all["taskId"]), "completed");
  EXPECT_TRUE(hasEngineBytes(home_ + "/dl/1700000001_1_a.mp4", kChan, 1, 5000));
  // The file is removed so the check at the end can tell whether the cancelled task wrote it.
  std::filesystem::remove(home_ + "/dl/1700000001_1_a.mp4");
  // The test takes the lock again so the next task's worker must wait for it.
  ASSERT_FALSE(nslock::Acquire("ns1", "test", 1s));

  // A task cancelled while its worker waits stays cancelled; the worker gives the lock back.
  setDownloadTimings({kHangLimit, 5ms});
  // The long wait keeps this worker waiting on the lock while its row is set to cancelled.
  std::string cancelled = call("Download", {{"namespace", "ns1"}, {"urls", {"https://t.me/chan/1"}}})["taskId"];
  EXPECT_OK(db->exec("UPDATE download_tasks SET status = 'cancelled' WHERE task_id = ?", {cancelled}));
  // Two more releases are expected: the test's own, and the worker's, which takes the lock, sees
  // the cancel and gives the lock back.
  int64_t releasedBefore = journal("namespace_lock_released");
  nslock::Release("ns1", "test");
  ASSERT_TRUE(waitFor([&] { return journal("namespace_lock_released") >= releasedBefore + 2; }));
  // The lock ends free, the task is still cancelled, and no file was written.
  EXPECT_FALSE(nslock::IsBusy("ns1"));
  EXPECT_EQ(taskCol(cancelled, "status"), "cancelled");
  EXPECT_FALSE(fs::exists(home_ + "/dl/1700000001_1_a.mp4"));
}

using BatchDownload = EngineFixture;

TEST_F(BatchDownload, DateRangeKeywordsAndTypesSelectTheExportedSubset) {
  // 30 messages over ten days: three kinds of files and three kinds of texts.
  const char* names[] = {"v.mp4", "p.jpg", "d.pdf"};
  const char* texts[] = {"cat here", "dog there", "cat and dog"};
  json msgs = json::array();
  std::set<int64_t> want;
  // Message 100 + i falls on day 1 + i / 3 at hour 1 + i % 3. It takes its file name from i % 3
  // and its text from (i / 2) % 3; i % 3 == 2 is the PDF, which is outside the selected types.
  for (int i = 0; i < 30; i++) {
    int day = 1 + i / 3;
    char date[32];
    std::snprintf(date, sizeof date, "2026-09-%02dT%02d:00:00Z", day, 1 + i % 3);
    msgs.push_back({{"id", 100 + i},
                    {"date", date},
                    {"text", texts[(i / 2) % 3]},
                    {"media", {{"name", names[i % 3]}, {"size", 64 + i}}}});
    // want repeats the filter: days 3 to 6, no PDF, and text with cat but no dog. For i = 6 it is
    // day 3, an mp4, with text (6 / 2) % 3 = 0 (cat here), so 106 is in. The full set is 106, 107,
    // 112 and 113.
    bool inRange = day >= 3 && day <= 6, typeOk = i % 3 != 2;
    std::string t = texts[(i / 2) % 3];
    if (inRange && typeOk && t.find("cat") != std::string::npos && t.find("dog") == std::string::npos)
      want.insert(100 + i);
  }
  ASSERT_GE(want.size(), 3u);
  // The title has quotes in it; the chat folder is named after the chat id, not the title.
  world({{"chats", {{{"id", 1700000101}, {"title", "Harbor \"Photos\""}, {"type", "group"}, {"messages", msgs}}}}});
  EXPECT_OK(database::SaveConfig("createChatFolders", "true"));
  int64_t a = signIn("ns1");
  // The type list mixes a leading dot, upper case and a repeat of jpg. The exclude list must be
  // split at its full-width semicolon for the cat and dog texts to be left out, as want expects.
  json r = call("StartBatchDownload", {{"accountId", a},
                                       {"chatId", "1700000101"},
                                       {"mode", "date"},
                                       {"startDate", "2026-09-03"},
                                       {"endDate", "2026-09-06"},
                                       {"fileTypes", "mp4,.JPG,jpg"},
                                       {"includeText", "cat"},
                                       {"excludeText", "dog；\"quoted\""}});
  ASSERT_TRUE(r["success"]) << r;
  std::string id = r["taskId"];
  EXPECT_EQ(waitDone(id), "completed");
  std::set<int64_t> got;
  EXPECT_OK(db->each("SELECT message_id FROM download_items WHERE task_id = ?", {id},
                     [&](const database::Row& row) { got.insert(row.integer("message_id")); }));
  // The items are exactly the filtered messages, no more and no fewer.
  EXPECT_EQ(got, want);
  EXPECT_EQ(taskCol(id, "total_files"), std::to_string(want.size()));
  EXPECT_EQ(taskCol(id, "source"), "chat:1700000101");
  std::string folder = home_ + "/dl/1700000101";
  EXPECT_EQ(taskCol(id, "download_path"), folder);
  for (int64_t m : want) {
    std::string name = text("SELECT expected_name FROM download_items WHERE task_id = ? AND message_id = ?", {id, m});
    // Each file's size, 64 + (m - 100), matches the size given to message m above.
    EXPECT_TRUE(hasEngineBytes(folder + "/" + name, 1700000101, m, uint64_t(64 + (m - 100)))) << name;
  }
  // rfind at position 0 checks that the item url begins with the chat's id-form link.
  EXPECT_EQ(
      text("SELECT url FROM download_items WHERE task_id = ? LIMIT 1", {id}).rfind("https://t.me/c/1700000101/", 0),
      0u);
  EXPECT_EQ(journal("batch_started_date"), 1);
  EXPECT_EQ(journal("batch_completed"), 1);  // written after the status
  // The finished batch's export file is gone with its record.
  EXPECT_EQ(taskCol(id, "stats_json"), "");
  // No export file with this prefix is left in the program's temp folder.
  for (const auto& e : std::filesystem::directory_iterator(platform::programTempDir()))
    EXPECT_NE(e.path().filename().string().rfind("FRY-export-filtered-", 0), 0u) << e.path();

  // While a batch is open, another request is refused.
  EXPECT_OK(db->exec("UPDATE download_tasks SET status = 'checking_comments' WHERE task_id = ?", {id}));
  // With the row set to checking_comments the batch counts as open, so this request is refused
  // with batch_already_running.
  json again = call("StartBatchDownload", {{"accountId", a}, {"chatId", "1700000101"}});
  EXPECT_EQ(again["message"], i18nmsg::Key("common:errors.batch_already_running"));
}

TEST_F(BatchDownload, ExportRetriesWhileStorageIsBusy) {
  // The engine reports storage busy for the first two chat export calls.
  world(chanWorld({{"busy_first", 2}, {"busy_commands", {"chat export"}}}));
  int64_t a = signIn("ns1");
  // A limit of 2.7 still selects two messages, as the total of 2 below shows.
  json r = call("StartBatchDownload", {{"accountId", a}, {"chatId", "@chan"}, {"limit", 2.7}});
  ASSERT_TRUE(r["success"]) << r;
  // This is checked before waiting on the task, so both retries happen inside the
  // StartBatchDownload call.
  EXPECT_EQ(journal("batch_ns_busy_retry"), 2);
  std::string id = r["taskId"];
  // The two newest messages with media: one downloads, one is protected.
  EXPECT_EQ(waitDone(id), "completed_with_failures");
  EXPECT_EQ(taskCol(id, "total_files"), "2");
  EXPECT_EQ(text("SELECT status FROM download_items WHERE task_id = ? AND message_id = 3", {id}), "no_permission");
  // With a username as chat id, the item's url takes the username link form.
  EXPECT_EQ(text("SELECT url FROM download_items WHERE task_id = ? AND message_id = 4", {id}), "https://t.me/chan/4");
  // Written after the status: its key is the end status, its error the protected file's reason.
  EXPECT_TRUE(waitFor([&] { return journal("batch_completed_with_failures") == 1; }));
  EXPECT_EQ(json::parse(taskCol(id, "error"))["key"], "common:errors.file_no_permission");
}

TEST_F(BatchDownload, FiveBusyExportsFail) {
  // Nine busy answers outlast the five attempts, so the call fails.
  world(chanWorld({{"busy_first", 9}, {"busy_commands", {"chat export"}}}));
  int64_t a = signIn("ns1");
  json r = call("StartBatchDownload", {{"accountId", a}, {"chatId", "chan"}});
  EXPECT_FALSE(r["success"]);
  json msg = json::parse(r["message"].get<std::string>());
  EXPECT_EQ(msg["key"], "common:errors.export_failed");
  EXPECT_NE(msg["args"]["error"].get<std::string>().find("used by another process"), std::string::npos) << msg;
  // Five retries are journalled and no task row is made.
  EXPECT_EQ(journal("batch_ns_busy_retry"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_tasks"), 0);
}

// A chat the engine does not know: the export's failure carries the reason (the chat named, the
// engine's own words as its detail), one key inside the export's, never the words alone.
TEST_F(BatchDownload, UnknownChatFailsWithItsReason) {
  world(chanWorld());
  int64_t a = signIn("ns1");
  struct Case {
    std::string chat, named, words;
  } cases[] = {
      {"no_such_chat_zz", "no_such_chat_zz", "USERNAME_NOT_OCCUPIED (no_such_chat_zz)"},
      {"1234567", "1234567", "CHAT_ID_INVALID"},
  };
  // For a username and for a numeric id the engine does not know, the export_failed message
  // carries a chat_not_found reason as JSON text in its error argument.
  for (const auto& c : cases) {
    json r = call("StartBatchDownload", {{"accountId", a}, {"chatId", c.chat}});
    EXPECT_FALSE(r["success"]);
    json msg = json::parse(r["message"].get<std::string>());
    EXPECT_EQ(msg["key"], "common:errors.export_failed");
    json reason = json::parse(msg["args"]["error"].get<std::string>());
    EXPECT_EQ(reason["key"], "common:errors.chat_not_found") << reason;
    EXPECT_EQ(reason["args"]["chat"], c.named) << reason;
    std::string detail = reason["args"]["detail"];
    EXPECT_NE(detail.find(c.words), std::string::npos) << detail;
    // The detail has no leading or trailing white space.
    EXPECT_EQ(detail, gocompat::trimSpace(detail));
  }
}

TEST_F(BatchDownload, SavedMessages) {
  world(chanWorld());
  EXPECT_OK(database::SaveConfig("createChatFolders", "true"));
  int64_t a = signIn("ns1");
  // The chat id with spaces around Saved Messages is accepted and stored as chat:__saved__.
  json r = call("StartBatchDownload", {{"accountId", a}, {"chatId", " Saved Messages "}, {"downloadReplies", true}});
  ASSERT_TRUE(r["success"]) << r;
  std::string id = r["taskId"];
  EXPECT_EQ(waitDone(id), "completed");
  EXPECT_EQ(taskCol(id, "source"), "chat:__saved__");
  EXPECT_EQ(taskCol(id, "download_path"), home_ + "/dl/Saved Messages");
  // The saved message's item has an empty url.
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND url = ''", {id}), 1);
  // Inside the Saved Messages folder, the file is named with alice's user id as its dialog id.
  EXPECT_TRUE(hasEngineBytes(home_ + "/dl/Saved Messages/7012345601_1_s.txt", 7012345601, 1, 100));
}

TEST_F(BatchDownload, UnreadableExportIsAFailure) {
  world(chanWorld());
  int64_t a = account("ns1");
  // The engine is replaced by a script that exits 0 and prints nothing, so the export yields
  // nothing to read.
  std::string script = home_ + "/fake-tdl";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  chmod(script.c_str(), 0755);
  useEngine(script);
  json r = call("StartBatchDownload", {{"accountId", a}, {"chatId", "chan"}});
  EXPECT_FALSE(r["success"]);
  EXPECT_EQ(json::parse(r["message"].get<std::string>())["key"], "common:errors.export_failed");
  // The failure leaves no task row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_tasks"), 0);
}

TEST_F(BatchDownload, ChecksBeforeExport) {
  world(chanWorld());
  int64_t a = account("ns1");
  struct Case {
    json args;
    std::string field, want;
  } cases[] = {
      {{{"accountId", 0}, {"chatId", "x"}}, "message", i18nmsg::Key("common:errors.invalid_parameters")},
      {{{"accountId", a}, {"chatId", "  "}}, "message", i18nmsg::Key("common:errors.invalid_parameters")},
      {{{"accountId", 999}, {"chatId", "x"}}, "message", i18nmsg::Key("common:errors.account_or_namespace_invalid")},
      {{{"accountId", a}, {"chatId", "x"}, {"mode", "date"}}, "code", "select_start_date"},
      {{{"accountId", a}, {"chatId", "x"}, {"mode", "date"}, {"startDate", "2024-03-02"}, {"endDate", "2024-03-01"}},
       "code",
       "end_date_error"},
      {{{"accountId", a}, {"chatId", "x"}, {"mode", "date"}, {"startDate", "2024/03/01"}},
       "code",
       "invalid_date_format"},
  };
  // Each case fails before any export. A zero account id and a blank chat are invalid parameters,
  // account 999 is unknown, and the date mode checks for a missing start date, a start after the
  // end and a date written with slashes.
  for (const auto& c : cases) {
    json r = call("StartBatchDownload", c.args);
    EXPECT_FALSE(r["success"]) << c.args;
    // value returns an empty string when the field is missing, so a reply without it fails the
    // comparison. Some cases answer through message, others through a code.
    EXPECT_EQ(r.value(c.field, ""), c.want) << c.args;
  }
}

TEST_F(BatchDownload, CommentPassDownloadsCommentFiles) {
  world(chanWorld());
  int64_t a = signIn("ns1");
  // A message link as chatId selects the chat, which is stored as chat:chan.
  json r = call("StartBatchDownload", {{"accountId", a}, {"chatId", "https://t.me/chan/1"}, {"downloadReplies", true}});
  ASSERT_TRUE(r["success"]) << r;
  std::string id = r["taskId"];
  EXPECT_EQ(waitDone(id), "completed_with_failures");  // the protected file fails
  EXPECT_EQ(taskCol(id, "source"), "chat:chan");
  EXPECT_EQ(taskCol(id, "total_files"), "4");  // three media messages and one comment file
  // Status and url are joined by a space, so completed followed by an empty url means the comment
  // file's item has no link.
  EXPECT_EQ(
      text("SELECT status || ' ' || url FROM download_items WHERE task_id = ? AND dialog_id = ?", {id, kDiscussion}),
      "completed ");
  EXPECT_TRUE(hasEngineBytes(home_ + "/dl/1700000002_1_c.jpg", kDiscussion, 1, 300));
  EXPECT_TRUE(hasEngineBytes(home_ + "/dl/1700000001_1_a.mp4", kChan, 1, 5000));
  bool progressBeforeCommentRun = false;
  // At least one progress event already counts all 4 files and carries no msgKey.
  for (auto& e : events("download:task:progress"))
    progressBeforeCommentRun |= e.payload.value("totalFiles", 0) == 4 && !e.payload.contains("msgKey");
  EXPECT_TRUE(progressBeforeCommentRun);
}

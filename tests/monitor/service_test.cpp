// The monitor service and its jobs against the stand-in engine: the baseline decision, the queue of
// a namespace, waits for the namespace lock, cancellation, and what a job makes of its range.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/db/models.h"
#include "core/i18nmsg/i18nmsg.h"
#include "monitor/monitor.h"
#include "tests/downloads/engine_fixture.h"
#include "downloads/must_write.h"
#include "tests/downloads/refusals.h"
#include "tests/support/expect_ok.h"
#include "platform/folders.h"

namespace ferry::testing {
namespace {

// Numeric id of the test channel; kChat + 1 is used as its discussion chat in the comment tests.
constexpr int64_t kChat = 1700000001;

// Messages first..last, each with a file f<id>.<ext> of size bytes.
json mediaMessages(int first, int last, const std::string& ext = "jpg", int64_t size = 2048) {
  json ms = json::array();
  for (int i = first; i <= last; i++)
    ms.push_back({{"id", i},
                  {"date", 1785747600 + i},
                  {"text", "m" + std::to_string(i)},
                  {"media", {{"name", "f" + std::to_string(i) + "." + ext}, {"size", size}}}});
  return ms;
}

class MonitorService : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    monitor::setTimings({60s, 20ms, kHangLimit});
    monitor::setEmitEvent([this](const std::string& n, const json& p) {
      std::lock_guard lk(hookMu);
      hooked.push_back({n, p});
    });
    record = home_ + "/record.jsonl";
    // The test engine appends each command it runs to this file as a JSON line with an argv array,
    // which commands() reads.
    setenv("FERRY_SIM_RECORD", record.c_str(), 1);
    chatWorld(mediaMessages(1, 30));
    accountId = signIn("ns1");
    // A new service per test; TearDown waits for it to go idle before removing the hook, so no job
    // emits into a destroyed fixture.
    svc = std::make_shared<monitor::Service>();
  }
  void TearDown() override {
    EXPECT_TRUE(svc->waitIdle(kHangLimit));
    monitor::setEmitEvent(nullptr);
    unsetenv("FERRY_SIM_RECORD");
    EngineFixture::TearDown();
  }
  void chatWorld(json messages, json extra = json::object()) {
    json w = {
        {"chats",
         {{{"id", kChat}, {"title", "News"}, {"type", "channel"}, {"username", "news"}, {"messages", messages}}}}};
    // update merges extra at the top level, so "controls" and "failures" sit beside "chats".
    w.update(extra);
    world(w);
  }
  int64_t rule(const std::string& baseline, const std::string& types = "", const std::string& status = "idle",
               int64_t account = -1) {
    int64_t id = 0;
    // The numeric chat id is left empty and the chat is news; an account of -1 means the signed-in
    // account.
    EXPECT_OK(db->insert(
        "INSERT INTO monitor_configs (account_id, chat_id, chat_numeric_id, chat_name, chat_type, enabled, "
        "file_types, max_file_size, skip_duplicate, download_replies, latest_message_id, status, created_at, "
        "updated_at) VALUES (?, 'news', '', 'News', 'channel', 1, ?, 0, 0, 0, ?, ?, ?, ?)",
        {account < 0 ? accountId : account, types, baseline, status, dbNow(), dbNow()}, &id));
    return id;
  }
  database::MonitorConfig load(int64_t id) {
    database::MonitorConfig c;
    // loadRule returns an error, so a false result means the row was read.
    EXPECT_FALSE(monitor::loadRule(uint64_t(id), &c));
    return c;
  }
  std::string ruleCol(int64_t id, const std::string& c) {
    return text("SELECT " + c + " FROM monitor_configs WHERE id = ?", {id});
  }
  // The engine commands recorded so far whose words contain every one of `words`.
  int commands(const std::vector<std::string>& words) {
    std::ifstream in(record);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      auto argv = json::parse(line)["argv"];
      bool all = true;
      // Words are compared with whole argv elements, not substrings.
      for (const auto& w : words) all = all && std::find(argv.begin(), argv.end(), w) != argv.end();
      n += all;
    }
    return n;
  }
  // StartID is exclusive: job(a, 20, 30) covers messages 21..30, ten files, and job(a, 1, 5) four.
  monitor::DownloadJob job(int64_t cfg, int64_t w, int64_t n, const std::string& types = "") {
    monitor::DownloadJob j;
    j.CfgID = uint64_t(cfg);
    j.Namespace = "ns1";
    j.ChatID = "news";
    j.StartID = w;
    j.EndID = n;
    j.FileTypes = types;
    return j;
  }
  std::string onlyTask() { return text("SELECT task_id FROM download_tasks WHERE type = 'monitor'", {}); }
  // Starts a job of a rule (baseline 20, messages 21..30) whose run waits after its first file,
  // once that file's record has been read; *ruleId and the job's task id out.
  std::string startHeldJob(int64_t* ruleId) {
    std::string gate = home_ + "/gate";
    chatWorld(mediaMessages(1, 30), {{"controls", {{"gate_after", 1}, {"gate_file", gate}}}});
    *ruleId = rule("20");
    svc->enqueueJob("ns1", job(*ruleId, 20, 30));
    svc->startNext("ns1");
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(gate + ".waiting"); }));
    std::string t = onlyTask();
    // Waiting until the first file's item is completed fixes the count at exactly one done for the
    // tests that stop or pause the run here.
    EXPECT_TRUE(waitFor([&] { return count(kDone, {t}) == 1; }));
    return t;
  }
  static constexpr const char* kDone = "SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'completed'";
  // Position of the newest journal entry with key (0 when none).
  int64_t entryId(const std::string& key) {
    return count("SELECT MAX(id) FROM log_entries WHERE message LIKE ?", {"%\"key\":\"" + key + "\"%"});
  }
  // A job with comments over a channel whose messages are ms (with a discussion chat kChat + 1),
  // its rule's baseline 1, files "jpg"; runs it to its end and gives its task.
  std::string runCommentJob(const json& ms) {
    world({{"chats",
            {{{"id", kChat},
              {"title", "News"},
              {"type", "channel"},
              {"username", "news"},
              {"discussion_id", kChat + 1},
              {"messages", ms}}}}});
    // Baseline 1 and job (1, 3] fetch messages 2 and 3 plus any jpg comments.
    int64_t a = rule("1", "jpg");
    auto j = job(a, 1, 3, "jpg");
    j.DownloadReplies = true;
    svc->enqueueJob("ns1", j);
    svc->startNext("ns1");
    EXPECT_TRUE(svc->waitIdle(kHangLimit));
    return onlyTask();
  }
  std::vector<Event> hookEvents(const std::string& name) {
    // A copy is returned under the lock, since jobs may still be emitting while the test reads.
    std::lock_guard lk(hookMu);
    std::vector<Event> out;
    for (auto& e : hooked)
      if (e.name == name) out.push_back(e);
    return out;
  }

  std::shared_ptr<monitor::Service> svc;
  int64_t accountId = 0;
  std::string record;
  std::mutex hookMu;
  std::vector<Event> hooked;
};

// Baselines: empty learns 30; 30 finds nothing new; 40 and "x" journal new_messages_detected but
// keep their baseline and make no task; "010" reads as 10 and downloads 11..30 (20 files) from the
// probe alone; "9" needs 10..30 (21 files), more than the probe's 20, so a range export with "-T
// id" runs.
TEST_F(MonitorService, BaselineAgainstNewest) {
  struct Case {
    std::string baseline;
    int newest;
    std::string key, baselineAfter;
    int items;  // -1: no task
    bool rangeExport;
  } cases[] = {
      {"", 30, "monitoring_init_latest_id", "30", -1, false},
      {"30", 30, "monitoring_no_new_messages", "30", -1, false},
      {"40", 30, "monitoring_new_messages_detected", "40", -1, false},
      {"x", 30, "monitoring_new_messages_detected", "x", -1, false},
      {"010", 30, "monitoring_queued", "30", 20, false},  // 11..30 fits the probe's 20 messages
      {"9", 30, "monitoring_queued", "30", 21, true},     // 10..30 is exported again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baseline);
    // Tasks, journal and record are cleared so every count below belongs to this case alone.
    EXPECT_OK(db->exec("DELETE FROM download_tasks"));
    EXPECT_OK(db->exec("DELETE FROM log_entries"));
    std::filesystem::remove(record);
    int64_t id = rule(c.baseline);
    svc->checkChatForNewMessages(load(id));
    ASSERT_TRUE(svc->waitIdle(kHangLimit));
    EXPECT_EQ(journal(c.key), 1);
    EXPECT_EQ(ruleCol(id, "latest_message_id"), c.baselineAfter);
    EXPECT_FALSE(ruleCol(id, "last_check_at").empty());
    EXPECT_EQ(ruleCol(id, "status"), "idle");
    EXPECT_EQ(commands({"-T", "id"}), c.rangeExport ? 1 : 0);
    if (c.items < 0) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM download_tasks"), 0);
    } else {
      std::string t = onlyTask();
      EXPECT_EQ(taskCol(t, "status"), "completed");
      EXPECT_EQ(taskCol(t, "downloaded_files"), std::to_string(c.items));
      EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'completed'", {t}), c.items);
      EXPECT_TRUE(hasEngineBytes(home_ + "/dl/" + std::to_string(kChat) + "_30_f30.jpg", kChat, 30, 2048));
      EXPECT_EQ(journal("monitoring_download_completed"), 1);
    }
    // The rule is removed so the next case's rule is the only one.
    EXPECT_OK(db->exec("DELETE FROM monitor_configs WHERE id = ?", {id}));
  }
  // No temporary export is left behind.
  for (auto& e : std::filesystem::directory_iterator(platform::programTempDir()))
    EXPECT_EQ(e.path().filename().string().rfind("FRY-", 0), std::string::npos) << e.path();
}

TEST_F(MonitorService, SizeBoundAppliesToTheProbeFile) {
  // New messages are 26..30; with the size bound set, the check uses the probe's file without a
  // range export, makes no task, journals permission_ok_no_files, and still moves the baseline to
  // 30.
  int64_t id = rule("25");
  EXPECT_OK(
      db->exec("UPDATE monitor_configs SET max_file_size = 4096 WHERE id = ?", {id}));  // every file is 2048 bytes
  svc->checkChatForNewMessages(load(id));
  ASSERT_TRUE(svc->waitIdle(kHangLimit));
  EXPECT_EQ(commands({"-T", "id"}), 0);  // the probe's file was reused
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_tasks"), 0);
  EXPECT_EQ(journal("monitoring_permission_ok_no_files"), 1);
  EXPECT_EQ(ruleCol(id, "latest_message_id"), "30");
}

TEST_F(MonitorService, SkipsBusyAndQueuedRules) {
  // a is idle; b is already queued.
  int64_t a = rule("10"), b = rule("10", "", "queued");
  // Acquire returns an error, so a false result means the namespace is now held by "batch".
  ASSERT_FALSE(nslock::Acquire("ns1", "batch", 1s));
  svc->checkChatForNewMessages(load(a));
  svc->checkChatForNewMessages(load(b));
  nslock::Release("ns1", "batch");
  // a is skipped because the namespace is busy but still gets last_check_at; b is skipped as
  // downloading and is not touched.
  EXPECT_EQ(journal("monitoring_skipped_ns_busy"), 1);
  EXPECT_EQ(journal("monitoring_skipped_downloading"), 1);
  EXPECT_FALSE(ruleCol(a, "last_check_at").empty());
  EXPECT_TRUE(ruleCol(b, "last_check_at").empty());
  EXPECT_EQ(commands({"chat", "export"}), 0);
}

TEST_F(MonitorService, QueueRunsInOrderAfterTheLockIsFreed) {
  int64_t a = rule("1"), b = rule("1");
  ASSERT_FALSE(nslock::Acquire("ns1", "batch", 1s));  // a user batch holds the namespace
  // enqueueJob returns the queue length after adding: 1, then 2.
  EXPECT_EQ(svc->enqueueJob("ns1", job(a, 1, 5)), 1u);
  EXPECT_EQ(svc->enqueueJob("ns1", job(b, 5, 9)), 2u);
  EXPECT_EQ(ruleCol(a, "status"), "queued");
  svc->startNext("ns1");
  std::this_thread::sleep_for(100ms);  // several retries find the lock held
  // While the lock is held nothing is taken off the queue and the service does not count the
  // namespace as busy.
  EXPECT_EQ(svc->queueLength("ns1"), 2u);
  EXPECT_FALSE(svc->nsBusy("ns1"));
  nslock::Release("ns1", "batch");
  ASSERT_TRUE(waitFor([&] { return count("SELECT COUNT(*) FROM download_tasks WHERE status = 'completed'") == 2; }));
  ASSERT_TRUE(svc->waitIdle(kHangLimit));
  // The second job began only after the first had finished.
  int64_t firstDone =
      count("SELECT MIN(id) FROM log_entries WHERE message LIKE ?", {"%\"key\":\"monitoring_download_completed\"%"});
  EXPECT_LT(firstDone, entryId("monitoring_download_started"));
  std::vector<database::Row> rows;
  EXPECT_OK(db->query("SELECT source, total_files FROM download_tasks ORDER BY id", {}, rows));
  ASSERT_EQ(rows.size(), 2u);
  // Each job moves its rule's baseline to its own end: 5 and 9; the first task counted messages
  // 2..5, four files.
  EXPECT_EQ(ruleCol(a, "latest_message_id"), "5");
  EXPECT_EQ(ruleCol(b, "latest_message_id"), "9");
  EXPECT_EQ(rows[0].integer("total_files"), 4);
  EXPECT_EQ(journal("monitoring_queue_remaining"), 2);
}

TEST_F(MonitorService, CancelQueuedJob) {
  int64_t a = rule("1");
  ASSERT_FALSE(nslock::Acquire("ns1", "batch", 1s));
  svc->enqueueJob("ns1", job(a, 1, 5));
  svc->startNext("ns1");
  // Cancelling a queued job takes it off the queue and resets the rule to idle, so nothing runs
  // once the lock is freed.
  EXPECT_FALSE(svc->CancelMonitor(uint64_t(a)));
  EXPECT_EQ(svc->queueLength("ns1"), 0u);
  EXPECT_EQ(ruleCol(a, "status"), "idle");
  nslock::Release("ns1", "batch");
  ASSERT_TRUE(svc->waitIdle(kHangLimit));
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_tasks"), 0);
  EXPECT_EQ(commands({"download"}), 0);
  // An unknown rule returns an error.
  EXPECT_TRUE(svc->CancelMonitor(999999));  // a rule that does not exist
}

TEST_F(MonitorService, CancelRunningJob) {
  int64_t a = 0;
  std::string t = startHeldJob(&a);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(ruleCol(a, "status"), "downloading");
  // Cancelling mid-run cancels the task and its unfinished items, keeps the one completed file,
  // journals no failure, still moves the baseline to 30 and frees both the service's and the
  // global namespace lock.
  EXPECT_FALSE(svc->CancelMonitor(uint64_t(a)));
  ASSERT_TRUE(svc->waitIdle(kHangLimit));
  EXPECT_EQ(taskCol(t, "status"), "cancelled");
  EXPECT_GT(count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'cancelled'", {t}), 0);
  EXPECT_EQ(count(kDone, {t}), 1);
  EXPECT_EQ(journal("monitoring_download_failed"), 0);
  EXPECT_EQ(ruleCol(a, "status"), "idle");
  EXPECT_EQ(ruleCol(a, "latest_message_id"), "30");
  EXPECT_FALSE(svc->nsBusy("ns1"));
  EXPECT_FALSE(nslock::IsBusy("ns1"));
}

TEST_F(MonitorService, PausedRunKeepsThePause) {
  // A control pauses the job's task the way the batch controls do: its word first, then the slot.
  int64_t a = 0;
  std::string t = startHeldJob(&a);
  ASSERT_FALSE(HasFailure());
  EXPECT_OK(db->exec("UPDATE download_tasks SET status = 'paused' WHERE task_id = ?", {t}));
  EXPECT_OK(db->exec(
      "UPDATE download_items SET status = 'paused' WHERE task_id = ? AND status IN ('waiting', 'downloading')", {t}));
  // The job's end must keep the paused status rather than report a failure, and it still releases
  // the namespace.
  EXPECT_FALSE(tdl::NewClient()->PauseBatchOf(t));
  ASSERT_TRUE(svc->waitIdle(kHangLimit));
  EXPECT_EQ(taskCol(t, "status"), "paused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'failed'", {t}), 0);
  EXPECT_EQ(journal("monitoring_download_failed"), 0);
  EXPECT_EQ(ruleCol(a, "status"), "idle");
  EXPECT_FALSE(nslock::IsBusy("ns1"));
}

TEST_F(MonitorService, CancelWhileExporting) {
  // export_hang keeps the export running for 400ms, long enough to cancel while it lasts.
  chatWorld(mediaMessages(1, 30), {{"controls", {{"export_hang", "400ms"}}}});
  int64_t a = rule("1");
  svc->enqueueJob("ns1", job(a, 1, 5));
  svc->startNext("ns1");
  ASSERT_TRUE(waitFor([&] { return commands({"chat", "export"}) == 1; }));
  // A job cancelled during its export makes no task and never downloads.
  EXPECT_FALSE(svc->CancelMonitor(uint64_t(a)));
  ASSERT_TRUE(svc->waitIdle(kHangLimit));
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_tasks"), 0);
  EXPECT_EQ(commands({"download"}), 0);
  EXPECT_EQ(ruleCol(a, "status"), "idle");
  EXPECT_FALSE(nslock::IsBusy("ns1"));
}

TEST_F(MonitorService, RangesWithoutFiles) {
  // 1..10 have photos, 11..15 are text only; 16..20 deleted.
  json ms = mediaMessages(1, 10);
  for (int i = 11; i <= 15; i++) ms.push_back({{"id", i}, {"date", 1785747700 + i}, {"text", "t"}});
  for (int i = 16; i <= 20; i++) ms.push_back({{"id", i}, {"date", 1785747700 + i}, {"deleted", true}});
  chatWorld(ms);
  struct Case {
    int64_t w, n;
    std::string types, key;
  } cases[] = {
      {0, 10, "pdf", "monitoring_no_match_skipped"},
      {10, 15, "", "monitoring_no_match_skipped"},
      {15, 20, "", "monitoring_permission_ok_no_files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.n));
    EXPECT_OK(db->exec("DELETE FROM log_entries"));
    int64_t a = rule("1");
    svc->enqueueJob("ns1", job(a, c.w, c.n, c.types));
    svc->startNext("ns1");
    ASSERT_TRUE(svc->waitIdle(kHangLimit));
    EXPECT_EQ(journal(c.key), 1);
    EXPECT_EQ(ruleCol(a, "latest_message_id"), std::to_string(c.n));
    EXPECT_EQ(ruleCol(a, "status"), "idle");
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_tasks"), 0);
  }
  // A chat without any message: the test export lists nothing either.
  chatWorld(json::array());
  int64_t a = rule("1");
  svc->enqueueJob("ns1", job(a, 1, 5));
  svc->startNext("ns1");
  ASSERT_TRUE(svc->waitIdle(kHangLimit));
  EXPECT_EQ(journal("monitoring_permission_issue"), 1);
  EXPECT_EQ(ruleCol(a, "latest_message_id"), "5");
}

TEST_F(MonitorService, DuplicatesAndFailedFiles) {
  json ms = json::array();
  auto add = [&](int id, const std::string& name, int64_t size) {
    ms.push_back({{"id", id}, {"date", 1785747600 + id}, {"media", {{"name", name}, {"size", size}}}});
  };
  add(1, "same.jpg", 1000);
  add(2, "SAME.jpg", 1000);  // duplicate of 1
  add(3, "same.jpg", 2000);
  add(4, "bad.jpg", 500);
  // Message 4's download fails with an unknown error; messages 1 and 2 differ only in the case of
  // their names, while 3 differs in size.
  chatWorld(ms, {{"failures", {{{"kind", "unknown"}, {"command", "download"}, {"message", 4}}}}});
  int64_t a = rule("1");
  auto j = job(a, 0, 4);
  j.SkipDuplicate = true;
  svc->enqueueJob("ns1", j);
  svc->startNext("ns1");
  ASSERT_TRUE(svc->waitIdle(kHangLimit));
  std::string t = onlyTask();
  // With duplicates skipped, three items are made, one of them failed, so the task ends
  // completed_with_failures with two files.
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = ?", {t}), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'failed'", {t}), 1);
  EXPECT_EQ(taskCol(t, "status"), "completed_with_failures");
  EXPECT_EQ(taskCol(t, "downloaded_files"), "2");
  EXPECT_EQ(journal("monitoring_download_completed_with_failures"), 1);
  // The engine was handed only the items' messages (the export lists the newest first, so 1 is the
  // duplicate of 2).
  EXPECT_TRUE(std::filesystem::exists(home_ + "/dl/" + std::to_string(kChat) + "_2_SAME.jpg"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/dl/" + std::to_string(kChat) + "_1_same.jpg"));
}

TEST_F(MonitorService, CommentPass) {
  json ms = mediaMessages(1, 3);
  // Message 3 carries two comments; with types "jpg" only c1.jpg counts, so the total is messages
  // 2, 3 and c1, three files.
  ms[2]["comments"] = {{{"id", 1}, {"date", 1785747700}, {"media", {{"name", "c1.jpg"}, {"size", 300}}}},
                       {{"id", 2}, {"date", 1785747701}, {"media", {{"name", "c2.pdf"}, {"size", 300}}}}};
  std::string t = runCommentJob(ms);
  EXPECT_EQ(taskCol(t, "status"), "completed");
  EXPECT_EQ(taskCol(t, "total_files"), "3");
  // The comment's item is stored under the discussion chat, kChat + 1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND dialog_id = ? AND status = 'completed'",
                  {t, kChat + 1}),
            1);
  EXPECT_TRUE(hasEngineBytes(home_ + "/dl/" + std::to_string(kChat + 1) + "_1_c1.jpg", kChat + 1, 1, 300));
  auto rule = hookEvents("monitor:config:update");
  ASSERT_GE(rule.size(), 3u);
  EXPECT_EQ(rule.back().payload["status"], "idle");
  // The last rule update returns the rule to idle with the baseline at the job's end, 3.
  EXPECT_EQ(rule.back().payload["latestMessageId"], "3");
  EXPECT_EQ(hookEvents("download:task:update").size(), 2u);  // checking comments, then downloading
  // The private folder of the comment exports and the filtered copies are gone.
  for (auto& e : std::filesystem::directory_iterator(platform::programTempDir()))
    EXPECT_EQ(e.path().filename().string().rfind("FRY-", 0), std::string::npos) << e.path();
}

// Each status change of a job with a comment pass, and the insert of its comment rows, refused once
// by the database: the change is kept and lands, and the job ends as it would have.
TEST_F(MonitorService, RefusedWritesOfAJobLand) {
  struct Case {
    const char* name;
    std::string when;
  } cases[] = {
      {"downloading -> checking_comments",
       "BEFORE UPDATE OF status ON download_tasks WHEN NEW.status = 'checking_comments'"},
      {"checking_comments -> downloading",
       "BEFORE UPDATE OF status ON download_tasks WHEN OLD.status = 'checking_comments' AND NEW.status = "
       "'downloading'"},
      {"the comment rows", "BEFORE INSERT ON download_items WHEN NEW.dialog_id = " + std::to_string(kChat + 1)},
      {"the final status", "BEFORE UPDATE OF status ON download_tasks WHEN NEW.status = 'completed'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh database, engine and service, so the fixture is torn down and set up
    // again.
    TearDown();
    SetUp();
    json ms = mediaMessages(1, 3);
    ms[2]["comments"] = {{{"id", 1}, {"date", 1785747700}, {"media", {{"name", "c1.jpg"}, {"size", 300}}}},
                         {{"id", 2}, {"date", 1785747701}, {"media", {{"name", "c2.jpg"}, {"size", 300}}}}};
    // The added trigger refuses exactly one write matching its condition.
    ASSERT_FALSE(Refusals::add(*db, "refused", c.when, 1));
    std::string t = runCommentJob(ms);
    // The refused write is kept and retried; this waits until every kept write has landed.
    ASSERT_TRUE(waitForKeptWrites(kHangLimit));
    EXPECT_EQ(Refusals::left("refused"), 0) << "the write was not refused: the case tests nothing";
    EXPECT_EQ(taskCol(t, "status"), "completed");
    // Four files: messages 2 and 3 plus both comments, since c2 is a jpg here.
    EXPECT_EQ(count(kDone, {t}), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND dialog_id = ? AND status = 'completed'",
                    {t, kChat + 1}),
              2);
    std::printf("[REFUSED] monitor job: %-40s status %-10s done %lld of 4\n", c.name, taskCol(t, "status").c_str(),
                (long long)count(kDone, {t}));
    Refusals::clear();
  }
}

// A job whose run ends on the engine's own error (a flood wait) fails nothing: its task pauses with
// the engine's words, the baseline moves on, and "resume all" fetches what the run did not reach.
TEST_F(MonitorService, EngineErrorPausesTheTaskAndResumeAllFinishesIt) {
  // A fatal flood wait on message 25, raised once, stops the run partway through 21..30.
  json flood = {{"kind", "flood_wait"}, {"command", "download"}, {"chat", kChat},
                {"message", 25},        {"fatal", true},         {"times", 1}};
  chatWorld(mediaMessages(1, 30), {{"failures", {flood}}});
  int64_t a = rule("20");
  svc->enqueueJob("ns1", job(a, 20, 30));
  svc->startNext("ns1");
  ASSERT_TRUE(svc->waitIdle(kHangLimit));
  std::string t = onlyTask();
  EXPECT_EQ(taskCol(t, "status"), "paused");
  EXPECT_EQ(json::parse(taskCol(t, "error"))["args"]["detail"], "rpc error code 420: FLOOD_WAIT_30");
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'failed'", {t}), 0);
  int64_t before = count(kDone, {t});
  // Fewer than the ten files were fetched; none is marked failed, and the baseline still moves to
  // 30.
  EXPECT_LT(before, 10);
  EXPECT_EQ(journal("monitoring_download_failed"), 1);
  EXPECT_EQ(ruleCol(a, "latest_message_id"), "30");
  bool told = false;
  for (auto& e : hookEvents("download:task:update")) told |= e.payload.value("status", "") == "paused";
  EXPECT_TRUE(told);

  json r = call("ResumeAllDownloads", json::object());
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_EQ(waitFinal(r["taskId"]), "completed");
  // Resuming fetches the rest, so all ten items of 21..30 end completed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status = 'completed'"), 10);
  for (int m = 21; m <= 30; m++)
    EXPECT_TRUE(hasEngineBytes(
        home_ + "/dl/" + std::to_string(kChat) + "_" + std::to_string(m) + "_f" + std::to_string(m) + ".jpg", kChat, m,
        2048))
        << m;
}

// A job whose download folder the rule refuses (a setting stored by an older version) writes no file:
// its run pauses with the reason before the engine starts, and once the setting is a folder the rule
// allows, "resume all" fetches everything there.
TEST_F(MonitorService, RefusedFolderPausesTheJobBeforeItWrites) {
  chatWorld(mediaMessages(1, 12));
  const std::string bad = home_ + "/.config/autostart";
  // A download folder under .config/autostart is one the rule refuses.
  EXPECT_OK(database::SaveConfig("downloadPath", bad));
  int64_t a = rule("10");
  svc->enqueueJob("ns1", job(a, 10, 12));
  svc->startNext("ns1");
  ASSERT_TRUE(svc->waitIdle(kHangLimit));
  std::string t = onlyTask();
  EXPECT_EQ(taskCol(t, "status"), "paused");
  EXPECT_EQ(taskCol(t, "error"), i18nmsg::Key("common:errors.download_path_refused", {{"path", bad}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE task_id = ? AND status = 'failed'", {t}), 0);
  // The run paused before writing anything: not even the .config folder was created.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.config"));

  EXPECT_OK(database::SaveConfig("downloadPath", home_ + "/dl"));
  json r = call("ResumeAllDownloads", json::object());
  ASSERT_TRUE(r["success"]) << r;
  EXPECT_EQ(waitFinal(r["taskId"]), "completed");
  for (int m = 11; m <= 12; m++)
    EXPECT_TRUE(hasEngineBytes(
        home_ + "/dl/" + std::to_string(kChat) + "_" + std::to_string(m) + "_f" + std::to_string(m) + ".jpg", kChat, m,
        2048))
        << m;
}

TEST_F(MonitorService, ChatThatNoLongerExists) {
  int64_t a = rule("1");
  // Both the rule and the job point at a chat the engine does not know.
  EXPECT_OK(db->exec("UPDATE monitor_configs SET chat_id = 'gone_chat' WHERE id = ?", {a}));
  auto j = job(a, 1, 5);
  j.ChatID = "gone_chat";
  svc->enqueueJob("ns1", j);
  svc->startNext("ns1");
  ASSERT_TRUE(svc->waitIdle(kHangLimit));
  // The rule is disabled and its baseline stays at 1.
  EXPECT_EQ(journal("monitoring_group_not_found_stop"), 1);
  EXPECT_EQ(ruleCol(a, "enabled"), "0");
  EXPECT_EQ(ruleCol(a, "latest_message_id"), "1");
}

TEST_F(MonitorService, LoopStartsAndStops) {
  // The shorter first timing makes the loop check often enough for two reads within the wait
  // below.
  monitor::setTimings({30ms, 20ms, kHangLimit});
  int64_t a = rule("");
  svc->Start();
  // A second Start while running adds no second loop: only one service_started entry is
  // journalled.
  svc->Start();  // already running
  ASSERT_TRUE(waitFor([&] { return journal("monitoring_read_latest_id") >= 2; }));
  svc->Stop();
  EXPECT_FALSE(svc->running());
  int64_t after = journal("monitoring_read_latest_id");
  std::this_thread::sleep_for(100ms);  // a window for a read after the stop to show
  // No read happened after Stop, and the empty baseline was learnt as 30.
  EXPECT_EQ(journal("monitoring_read_latest_id"), after);
  EXPECT_EQ(journal("monitor_service_started"), 1);
  EXPECT_EQ(journal("monitor_service_stopped"), 1);
  EXPECT_EQ(ruleCol(a, "latest_message_id"), "30");
}

}  // namespace
}  // namespace ferry::testing

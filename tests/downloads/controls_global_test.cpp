// Lists and global controls: pause all and cancel all across a manual task, a batch and a
// single-item run held at the gate; clearing; CancelManualDownload of one account.
#include <fstream>

#include "tests/downloads/ctl_fixture.h"
#include "core/db/models.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tests/support/expect_ok.h"

using namespace ferry;
using namespace ferry::testing;

namespace {

class GlobalControls : public CtlFixture {
 protected:
  struct Running {
    std::string manual, batch, single;
    int64_t singleItem = 0;
  };
  // Three runs of three accounts, each held before its first file.
  Running startThree() {
    genWorld(4, {{"stall_after", 0}});
    signIn("ns1");
    int64_t b = signIn("ns2"), c = signIn("ns3");
    Running r;
    json m = call("Download", {{"namespace", "ns1"},
                               {"urls", {"https://t.me/harbor/1", "https://t.me/harbor/2", "https://t.me/harbor/3"}}});
    EXPECT_TRUE(m["success"]) << m;
    r.manual = m.value("taskId", "");
    r.batch = startBatch(b, kChat2);
    r.single = "single-task";
    // Its file is none of the manual run's (message 4 of the same chat): the two run side by side.
    auto ids = seedTask(r.single, c, kChat, 4, "failed", "completed_with_failures");
    r.singleItem = ids[3];
    EXPECT_TRUE(call("ResumeDownloadItem", {{"id", r.singleItem}})["success"]);
    EXPECT_TRUE(waitFor([] { return nslock::IsBusy("ns1") && nslock::IsBusy("ns2") && nslock::IsBusy("ns3"); }));
    // Every engine runs: a control from now on finds each run where the client keeps it.
    EXPECT_TRUE(waitFor([&] { return commands("download").size() == 3; }));
    return r;
  }
};

}  // namespace

TEST_F(GlobalControls, PauseAllStopsEveryRun) {
  Running r = startThree();
  clearEvents();
  ASSERT_TRUE(call("PauseAllDownloads", json::object())["success"]);
  ASSERT_TRUE(workersDone());
  EXPECT_EQ(taskCol(r.manual, "status"), "paused");
  EXPECT_EQ(taskCol(r.batch, "status"), "paused");
  EXPECT_EQ(itemStatus(r.singleItem), "paused");
  EXPECT_EQ(taskCol(r.single, "status"), "completed_with_failures");  // a single run leaves its task alone
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status IN ('downloading', 'waiting')"), 0);
  EXPECT_EQ(journal("download_global_paused"), 1);
  auto ev = events("download:task:update");
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(),
                          [](const Event& e) {
                            return e.payload == json({{"status", "paused"}});
                          }),
            1);
  EXPECT_FALSE(call("HasActiveDownloads", json::object())["active"]);
  // The tasks' items are marked without an event per row: the one task event tells the screens to
  // load. (The single run's own worker may still report its one item.)
  for (auto& e : events("download:item:update")) {
    std::string t = e.payload.value("taskId", "");
    EXPECT_FALSE(t == r.manual || t == r.batch) << e.payload;
  }
}

TEST_F(GlobalControls, CancelAllKillsEveryRun) {
  Running r = startThree();
  ASSERT_TRUE(call("CancelAllDownloads", json::object())["success"]);
  ASSERT_TRUE(workersDone());
  for (auto& t : {r.manual, r.batch}) EXPECT_EQ(taskCol(t, "status"), "cancelled") << t;
  EXPECT_EQ(itemStatus(r.singleItem), "cancelled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items WHERE status IN ('downloading', 'waiting', 'paused')"), 0);
  EXPECT_EQ(journal("download_global_cancelled"), 1);
}

TEST_F(GlobalControls, CancelManualStopsOnlyItsAccount) {
  Running r = startThree();
  ASSERT_TRUE(call("CancelManualDownload", {{"taskId", r.manual}})["success"]);
  ASSERT_TRUE(idle("ns1"));
  EXPECT_EQ(taskCol(r.manual, "status"), "cancelled");
  std::this_thread::sleep_for(200ms);  // a window for a wrong kill to end the other runs
  EXPECT_TRUE(nslock::IsBusy("ns2"));
  EXPECT_TRUE(nslock::IsBusy("ns3"));
  EXPECT_EQ(itemStatus(r.singleItem), "downloading");
  EXPECT_EQ(taskCol(r.batch, "status"), "downloading");
  ASSERT_TRUE(call("CancelAllDownloads", json::object())["success"]);
  ASSERT_TRUE(workersDone());
  EXPECT_EQ(taskCol(r.manual, "status"), "cancelled");
  EXPECT_EQ(call("CancelManualDownload", json::object())["message"], i18nmsg::Key("common:errors.task_id_required"));
}

TEST_F(GlobalControls, ListsAndClearing) {
  int64_t a = account("ns1");
  task("t1", a, "completed");
  task("t2", a, "checking_comments");
  EXPECT_OK(
      db->exec("UPDATE download_tasks SET created_at = '2025-01-01 00:00:00.000000000+00:00' WHERE task_id = 't2'"));
  std::vector<std::string> statuses = {"completed", "exists",  "deleted",     "no_permission", "failed",
                                       "cancelled", "waiting", "downloading", "paused"};
  for (auto& s : statuses) item("t1", a, 1, 1, s);
  item("t2", a, 1, 2, "waiting");

  json tasks = call("GetDownloadList", json::object())["tasks"];
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["taskId"], "t2");  // newest first
  EXPECT_EQ(call("GetDownloadItems", {{"taskId", "t2"}})["items"].size(), 1u);
  EXPECT_EQ(call("GetDownloadItems", {{"taskId", "  "}})["items"].size(), 10u);
  EXPECT_EQ(call("GetDownloadItems", {{"taskId", "zz"}})["items"].size(), 0u);
  json prog = call("GetDownloadItemsProgress", json::object())["items"];
  ASSERT_EQ(prog.size(), 4u);
  EXPECT_GT(prog[0]["id"].get<int64_t>(), prog[1]["id"].get<int64_t>());
  EXPECT_FALSE(call("HasActiveDownloads", json::object())["active"]);

  // Partial files of the cleared items that never finished go with them; only regular files inside
  // the task's folder.
  std::string folder = home_ + "/dl", outside = home_ + "/keep.bin";
  fs::create_directories(folder);
  EXPECT_OK(db->exec("UPDATE download_tasks SET download_path = ? WHERE task_id = 't1'", {folder}));
  EXPECT_OK(db->exec("UPDATE download_items SET expected_name = 'f_' || status || '.bin' WHERE task_id = 't1'"));
  item("t1", a, 1, 3, "cancelled", "linked.bin");
  item("t1", a, 1, 4, "failed", "../keep.bin");
  std::ofstream(outside) << "mine";
  fs::create_symlink(outside, folder + "/.linked.bin.part");
  for (const char* st : {"failed", "cancelled", "paused"}) std::ofstream(folder + "/.f_" + st + ".bin.part") << "x";
  ASSERT_TRUE(call("ClearCompletedDownloadItems", json::object())["success"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_items"), 4);
  EXPECT_FALSE(fs::exists(folder + "/.f_failed.bin.part"));
  EXPECT_FALSE(fs::exists(folder + "/.f_cancelled.bin.part"));
  EXPECT_TRUE(fs::exists(folder + "/.f_paused.bin.part"));  // still to be resumed
  EXPECT_TRUE(fs::is_symlink(folder + "/.linked.bin.part"));
  EXPECT_TRUE(fs::exists(outside));

  // A comment pass counts as running for the global controls. A bulk control sends one task event
  // with the status alone, no event per row.
  clearEvents();
  ASSERT_TRUE(call("PauseAllDownloads", json::object())["success"]);
  EXPECT_EQ(taskCol("t2", "status"), "paused");
  task("t3", a, "checking_comments");
  ASSERT_TRUE(call("CancelAllDownloads", json::object())["success"]);
  EXPECT_EQ(taskCol("t3", "status"), "cancelled");
  EXPECT_EQ(taskCol("t1", "status"), "completed");
  EXPECT_TRUE(events("download:item:update").empty());
  auto taskEvents = events("download:task:update");
  ASSERT_EQ(taskEvents.size(), 2u);
  EXPECT_EQ(taskEvents[0].payload, json({{"status", "paused"}}));
  EXPECT_EQ(taskEvents[1].payload, json({{"status", "cancelled"}}));
}

// Lists longer than the rows a list's text is sized by: the page receives the text of each row's
// record tree, in the list's order, whatever path the list takes.
TEST_F(GlobalControls, LongListsGiveTheTextsOfTheirRecords) {
  int64_t a = account("ns1");
  const char* statuses[] = {"completed", "waiting", "downloading", "paused", "failed"};
  for (int t = 0; t < 70; ++t) task("t" + std::to_string(t), a, "completed");
  for (int i = 0; i < 300; ++i) {
    int64_t id = item(i % 3 ? "t1" : "t2", a, -1001, i, statuses[i % 5],
                      "f_" + std::to_string(i) + (i % 7 ? ".mp4" : " «é\"\n».jpg"));
    if (i % 4 == 0)
      EXPECT_OK(
          db->exec("UPDATE download_items SET completed_at = ?, progress = ?, text = ? WHERE id = ?",
                   {"2025-01-01 00:00:0" + std::to_string(i % 10) + "." + std::to_string(100000000 + i) + "+00:00",
                    i * 0.5, std::string(i % 50, 'x'), id}));
  }
  auto textOf = [&](const std::string& name, const json& argMap, const char* member) {
    auto op = findOperation(name);
    return op ? platform::toJsonText((*op)(json::array({argMap}))[member]) : std::string();
  };
  auto treesOf = [&](auto record, const std::string& sql, const std::vector<database::Value>& params) {
    std::string text = "[";
    EXPECT_OK(db->each(sql, params, [&](const database::Row& r) {
      if (text.size() > 1) text += ',';
      text += platform::toJsonText(decltype(record)::fromRow(r).toJson());
    }));
    return text + "]";
  };
  const std::string items = database::DownloadItem::table().selectAll();
  EXPECT_EQ(textOf("GetDownloadItems", json::object(), "items"),
            treesOf(database::DownloadItem{}, items + " ORDER BY id DESC", {}));
  EXPECT_EQ(textOf("GetDownloadItems", {{"taskId", "t1"}}, "items"),
            treesOf(database::DownloadItem{}, items + " WHERE task_id = ? ORDER BY id DESC", {"t1"}));
  EXPECT_EQ(textOf("GetDownloadItemsProgress", json::object(), "items"),
            treesOf(database::DownloadItem{},
                    items + " WHERE status IN ('waiting', 'downloading', 'paused') ORDER BY id DESC", {}));
  EXPECT_EQ(textOf("GetDownloadList", json::object(), "tasks"),
            treesOf(database::DownloadTask{},
                    database::DownloadTask::table().selectAll() + " ORDER BY created_at DESC, id DESC", {}));
  EXPECT_EQ(call("GetDownloadItems", json::object())["items"].size(), 300u);
}

TEST_F(GlobalControls, CancelOfAQueuedManualTaskLeavesTheRunningOne) {
  genWorld(2, {{"stall_after", 0}});
  int64_t a = signIn("ns1");
  auto ids = seedTask("t", a, kChat, 1, "failed", "failed");
  ASSERT_TRUE(call("ResumeDownloadItem", {{"id", ids[0]}})["success"]);
  ASSERT_TRUE(waitFor([&] { return commands("download").size() == 1; }));
  json m = call("Download", {{"namespace", "ns1"}, {"urls", {"https://t.me/harbor/2"}}});
  ASSERT_TRUE(m["success"]) << m;
  std::string manual = m["taskId"];
  ASSERT_TRUE(waitFor([&] { return taskCol(manual, "status") == "preparing"; }));
  ASSERT_TRUE(call("CancelManualDownload", {{"taskId", manual}})["success"]);
  std::this_thread::sleep_for(200ms);  // a window for a wrong kill to end the running item
  EXPECT_EQ(taskCol(manual, "status"), "cancelled");
  EXPECT_EQ(itemStatus(ids[0]), "downloading");
  EXPECT_EQ(commands("download").size(), 1u);
  ASSERT_TRUE(call("CancelAllDownloads", json::object())["success"]);
  ASSERT_TRUE(workersDone());
  EXPECT_EQ(commands("download").size(), 1u);  // the cancelled manual task never ran
  EXPECT_EQ(taskCol(manual, "status"), "cancelled");
}

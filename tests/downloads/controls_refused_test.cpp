// Controls whose write the database refuses: each answers a failure and leaves the rows as they
// were, starts no run, and stores no journal entry that claims the change.
#include "tests/downloads/ctl_fixture.h"
#include "downloads/controls.h"

using namespace ferry;
using namespace ferry::testing;

namespace {

using RefusedWrites = CtlFixture;

// A trigger that aborts every statement of that kind on the table.
void refuse(database::Db& db, const std::string& what, const std::string& table) {
  // The name joins the statement kind and the table, e.g. "refuse_UPDATE_download_items", so the
  // drop at the end of each case can rebuild it from the same two fields.
  std::string name = "refuse_" + what + "_" + table;
  ASSERT_FALSE(db.execScript("CREATE TRIGGER " + name + " BEFORE " + what + " ON " + table +
                             " BEGIN SELECT RAISE(ABORT, 'refused'); END"));
}

}  // namespace

// Each case refuses the one statement its control needs, then checks the reply, the row, the
// events and the journal.
TEST_F(RefusedWrites, ControlsAnswerTheFailureAndChangeNothing) {
  genWorld(2);
  int64_t a = signIn("ns1");
  // Task t1 gets two "failed" items (ids[0], ids[1]) while the task itself is "downloading".
  auto ids = seedTask("t1", a, kChat, 2, "failed", "downloading");
  task("m1", a, "downloading", "manual");
  int64_t manualItem = item("m1", a, kChat, 1, "downloading");
  struct Case {
    const char* op;
    json args;
    const char* what;  // the statement refused
    const char* table;
    // For DeleteDownloadItem the count is just the row's presence, so 1 means the row still
    // stands.
    std::string check;  // a count that stays 1 when nothing changed
    const char* journalKey;
  } cases[] = {
      {"ResumeDownloadItem",
       {{"id", ids[0]}},
       "UPDATE",
       "download_items",
       "SELECT COUNT(*) FROM download_items WHERE id = " + std::to_string(ids[0]) + " AND status = 'failed'",
       nullptr},
      {"PauseDownloadItem",
       {{"id", ids[1]}},
       "UPDATE",
       "download_items",
       "SELECT COUNT(*) FROM download_items WHERE id = " + std::to_string(ids[1]) + " AND status = 'failed'",
       nullptr},
      {"DeleteDownloadItem",
       {{"id", ids[1]}},
       "DELETE",
       "download_items",
       "SELECT COUNT(*) FROM download_items WHERE id = " + std::to_string(ids[1]),
       nullptr},
      {"CancelManualDownload",
       {{"taskId", "m1"}},
       "UPDATE",
       "download_tasks",
       "SELECT COUNT(*) FROM download_tasks WHERE task_id = 'm1' AND status = 'downloading'",
       nullptr},
      {"PauseAllDownloads", json::object(), "UPDATE", "download_tasks",
       "SELECT COUNT(*) FROM download_tasks WHERE task_id = 't1' AND status = 'downloading'", "download_global_paused"},
      {"CancelAllDownloads", json::object(), "UPDATE", "download_tasks",
       "SELECT COUNT(*) FROM download_tasks WHERE task_id = 't1' AND status = 'downloading'",
       "download_global_cancelled"},
      {"ClearCompletedDownloadItems", json::object(), "DELETE", "download_items",
       "SELECT COUNT(*) FROM download_items WHERE id = " + std::to_string(ids[1]), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // These resets run before this case's trigger exists, so each case starts from the same rows
    // and the resets themselves are not refused.
    ASSERT_FALSE(db->exec("UPDATE download_items SET status = 'failed' WHERE task_id = 't1'"));
    ASSERT_FALSE(db->exec("UPDATE download_items SET status = 'downloading' WHERE id = ?", {manualItem}));
    ASSERT_FALSE(db->exec("UPDATE download_tasks SET status = 'downloading'"));
    // Created only after the resets, so the control's own write is the only one the trigger
    // aborts.
    refuse(*db, c.what, c.table);
    // Cleared so the event check sees only what this call sent.
    clearEvents();
    json r = call(c.op, c.args);
    EXPECT_FALSE(r["success"]) << r;
    EXPECT_EQ(count(c.check), 1);
    EXPECT_TRUE(events("download:item:update").empty());
    // Only the global pause and cancel carry a journal key; for these, journal must give 0.
    if (c.journalKey) {
      EXPECT_EQ(journal(c.journalKey), 0);
    }
    // ids[0] is the item a resume would start, so no live run may exist for it.
    EXPECT_FALSE(isLiveItem(ids[0]));  // no single-item run was started
    // Dropped so the next case's resets can write to this table again.
    ASSERT_FALSE(db->execScript(std::string("DROP TRIGGER refuse_") + c.what + "_" + c.table));
  }
}

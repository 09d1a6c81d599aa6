// The start-up's cost does not grow with the download history: every statement its steps run finds
// its rows of download_tasks and download_items through an index, and none passes over the whole file.
#include <set>

#include "core/purge.h"
#include "core/startup_data.h"
#include "support/log.h"
#include "tests/core/db/test_home.h"

using namespace dbtest;

namespace {

// What a start-up statement may read whole: the schema, tables of a handful of rows (accounts and
// monitor rules the user made, settings, the journal kept at 5000 entries), and the account ids
// that the purge's own index walk collects.
const std::set<std::string> kSmallTables = {"sqlite_master", "accounts", "monitor_configs", "app_configs",
                                            "log_entries",   "held",     "CONSTANT ROW"};

// The start-up steps that read and write the database, in their order.
void runDataSteps() {
  startupOpenDatabase();
  startupJournal();
  startupMonitorRulesIdle();
  startupClearBaselines();
  auto db = database::handle();
  database::ensureItemLookupIndex(db);
  ASSERT_FALSE(recoverInterruptedDownloads(db));
  Err err;
  purgeCounts c = purgeOrphanedData(db, &err);
  ASSERT_FALSE(err) << errText(err);
  EXPECT_EQ(c.Tasks, 1);
  EXPECT_EQ(c.Items, 3);  // the orphan task's two and the item of a removed account
  EXPECT_EQ(c.MonitorRules, 1);
  removeSpentExportFiles(db);
}

}  // namespace

TEST_F(TempHome, StartupStatementsFindTheirRowsThroughIndexes) {
  openFresh();
  std::set<std::string> indexes;
  ASSERT_FALSE(database::handle()->each("SELECT name FROM sqlite_master WHERE type = 'index'", {},
                                        [&](const database::Row& r) { indexes.insert(r.text("name")); }));
  for (const char* name :
       {"idx_download_items_account_id", "idx_download_tasks_account_id", "idx_download_tasks_status",
        "idx_download_tasks_stats_json", "idx_monitor_configs_account_id"})
    EXPECT_TRUE(indexes.count(name)) << name;

  const std::string spent = home + "/FRY-export-spent.json";
  writeFile(spent, "{}");
  ASSERT_FALSE(database::handle()->execScript(
      "INSERT INTO accounts (id, namespace) VALUES (1, 'a');"
      "INSERT INTO download_tasks (task_id, account_id, type, status) VALUES ('run', 1, 'batch', 'downloading'),"
      " ('orphan', 0, 'batch', 'paused');"
      "INSERT INTO download_tasks (task_id, account_id, type, status, stats_json) VALUES ('done', 1, 'batch', "
      "'completed', '" +
      spent +
      "');"
      "INSERT INTO download_items (task_id, account_id, message_id, status) VALUES ('run', 1, 1, 'downloading'),"
      " ('run', 1, 2, 'waiting'), ('orphan', 1, 1, 'waiting'), ('orphan', 1, 2, 'waiting'), ('done', 7, 1, "
      "'completed');"
      "INSERT INTO monitor_configs (account_id, chat_id, status, enabled) VALUES (1, 'c', 'downloading', 1),"
      " (9, 'd', 'idle', 0);"));
  // A connection of its own: its statements are the start's alone.
  database::setHandle(nullptr);
  log::setSink([](log::Stream, std::string_view) {});
  runDataSteps();
  log::setSink(nullptr);
  EXPECT_EQ(scalar("SELECT status FROM download_tasks WHERE task_id = 'run'"), "paused");
  EXPECT_FALSE(fs::exists(spent));

  std::vector<std::string> statements = database::handle()->preparedStatements();
  std::set<std::string> searched;
  for (const std::string& sql : statements) {
    for (const char* pass : {"quick_check", "integrity_check"})
      EXPECT_EQ(sql.find(pass), std::string::npos) << "a pass over the whole file: " << sql;
    ASSERT_FALSE(database::handle()->each("EXPLAIN QUERY PLAN " + sql, {}, [&](const database::Row& r) {
      std::string detail = r.text("detail");
      if (detail.rfind("SCAN ", 0) == 0) {
        std::string what = detail.substr(5, detail.find(" USING") - 5);
        EXPECT_TRUE(kSmallTables.count(what)) << detail << " in " << sql;
      }
      if (detail.rfind("SEARCH ", 0) == 0) searched.insert(detail);
    }));
  }
  for (const char* plan : {"SEARCH download_items USING COVERING INDEX idx_download_items_account_id (account_id>?)",
                           "SEARCH download_tasks USING COVERING INDEX idx_download_tasks_account_id (account_id>?)",
                           "SEARCH download_tasks USING INDEX idx_download_tasks_status (status=?)",
                           "SEARCH download_tasks USING INDEX idx_download_tasks_stats_json (stats_json>?)"})
    EXPECT_TRUE(searched.count(plan)) << plan;
}

// The start-up with a database that cannot be used, as the application's operations see it.
#include <fstream>

#include "core/registry.h"
#include "core/startup_data.h"
#include "core/startup_problem.h"
#include "core/db/journal.h"
#include "support/log.h"
#include "tests/core/db/test_home.h"

using namespace dbtest;

namespace {
json callOperation(const std::string& name) {
  const Operation* op = findOperation(name);
  EXPECT_TRUE(op) << name;
  return op ? (*op)(json::array({json::object()})) : json();
}
}  // namespace

// The page learns what is wrong, the console says it on standard error, and every operation that
// would start an engine run answers the problem's key instead; a usable database lets them run.
TEST_F(TempHome, UnusableDatabaseStopsDownloadsAndIsShown) {
  openFresh();
  database::setHandle(nullptr);
  {
    std::fstream f(dbPath(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(18);
    f.put(char(3));  // a newer writer's file: SQLite only reads it
  }
  startupOpenDatabase();
  EXPECT_FALSE(startupDatabaseReady());
  std::vector<std::pair<log::Stream, std::string>> lines;
  log::setSink([&](log::Stream s, std::string_view line) { lines.emplace_back(s, std::string(line)); });
  reportDatabaseProblem();
  log::setSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, log::Stream::Err);
  EXPECT_EQ(lines[0].second.rfind("[ERROR] The database cannot be written: " + dbPath(), 0), 0u) << lines[0].second;

  json shown = json::parse(callOperation("GetStartupProblem")["problem"].get<std::string>());
  EXPECT_EQ(shown["key"], "common:errors.database_read_only");
  EXPECT_EQ(shown["args"]["path"], dbPath());
  for (const char* name :
       {"Download", "StartBatchDownload", "ResumeBatchDownload", "ResumeAllDownloads", "ResumeDownloadItem"}) {
    json r = callOperation(name);
    EXPECT_EQ(r["success"], false) << name;
    EXPECT_EQ(json::parse(r.value("message", "{}")).value("key", ""), "common:errors.database_read_only") << name;
  }
  EXPECT_EQ(callOperation("GetDownloadList")["success"], true);  // lists still read

  database::setHandle(nullptr);
  fs::remove_all(home + "/.ferry");
  startupOpenDatabase();
  EXPECT_TRUE(startupDatabaseReady());
  EXPECT_EQ(callOperation("GetStartupProblem")["problem"], "");
  json r = callOperation("ResumeAllDownloads");
  EXPECT_NE(json::parse(r.value("message", "{}")).value("key", ""), "common:errors.database_read_only") << r.dump();
}

// Damage inside the file is found by the check of the whole file, which runs after the start: the
// start itself reads only the header and the schema. What the check finds is shown as a problem
// found at the start is: on standard error, to the page (GetStartupProblem and the event
// "database:problem"), and the operations that would start an engine run answer its key.
TEST_F(TempHome, DamageFoundAfterTheStartIsShownAndStopsDownloads) {
  openFresh();
  for (int i = 0; i < 300; i++) ASSERT_FALSE(database::AppendLog("info", std::string(200, char('a' + i % 26)), "app"));
  std::string page = scalar(
      "SELECT pageno FROM dbstat WHERE name = 'log_entries' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET 3");
  int64_t pageSize = std::stoll(scalar("PRAGMA page_size"));
  database::setHandle(nullptr);  // closed: the log is folded into the file
  {
    std::fstream f(dbPath(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((std::stoll(page) - 1) * pageSize);
    f << std::string(size_t(pageSize), 'Z');
  }
  startupOpenDatabase();
  EXPECT_TRUE(startupDatabaseReady());
  EXPECT_EQ(callOperation("GetStartupProblem")["problem"], "");

  std::vector<std::pair<std::string, json>> events;
  setEventSink([&](const std::string& name, const json& payload) { events.emplace_back(name, payload); });
  std::vector<std::pair<log::Stream, std::string>> lines;
  log::setSink([&](log::Stream s, std::string_view line) { lines.emplace_back(s, std::string(line)); });
  checkWholeDatabaseNow();
  log::setSink(nullptr);
  setEventSink(nullptr);

  std::string problem = callOperation("GetStartupProblem")["problem"];
  json shown = json::parse(problem);
  EXPECT_EQ(shown["key"], "common:errors.database_damaged");
  EXPECT_EQ(shown["args"]["path"], dbPath());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "database:problem");
  EXPECT_EQ(events[0].second, json({{"problem", problem}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, log::Stream::Err);
  EXPECT_EQ(lines[0].second.rfind("[ERROR] The database file is damaged: " + dbPath(), 0), 0u) << lines[0].second;
  for (const char* name : {"Download", "StartBatchDownload", "ResumeBatchDownload", "ResumeAllDownloads"}) {
    json r = callOperation(name);
    EXPECT_EQ(json::parse(r.value("message", "{}")).value("key", ""), "common:errors.database_damaged") << name;
  }

  // A whole file: the check finds nothing, says so, and sends no event.
  database::setHandle(nullptr);
  fs::remove_all(home + "/.ferry");
  startupOpenDatabase();
  lines.clear();
  log::setSink([&](log::Stream s, std::string_view line) { lines.emplace_back(s, std::string(line)); });
  checkWholeDatabaseNow();
  log::setSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second.rfind("[INFO] database check: no damage found", 0), 0u) << lines[0].second;
  EXPECT_EQ(callOperation("GetStartupProblem")["problem"], "");
}

// The database file alone holds the data: after the checkpoint of a clean stop and once the program
// is idle; and a database file or log that is removed or replaced while the program runs is noticed,
// stops new engine runs, and what the program holds is put back at the path.
#include <sys/stat.h>

#include <cstdio>

#include "core/registry.h"
#include "core/startup_data.h"
#include "core/startup_problem.h"
#include "support/log.h"
#include "tdl/client.h"
#include "tests/core/db/test_home.h"
#include "tests/support/wait.h"

using namespace dbtest;

namespace {

constexpr int kItems = 3000;

json callOperation(const std::string& name) {
  const Operation* op = findOperation(name);
  EXPECT_TRUE(op) << name;
  return op ? (*op)(json::array({json::object()})) : json();
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// A history written in one go (it stands in the log until a checkpoint copies it).
void writeHistory(int accounts, int items) {
  static int written = 0;  // namespaces are unique
  auto db = database::handle();
  ASSERT_FALSE(db->transaction([&]() -> Err {
    for (int a = 0; a < accounts; a++)
      if (Err e = db->exec("INSERT INTO accounts (namespace, name, status) VALUES (?, 'n', 'active')",
                           {"ns" + std::to_string(++written)}))
        return e;
    if (items == 0) return nullptr;
    if (Err e = db->exec("INSERT INTO download_tasks (task_id, account_id, type, status) VALUES ('t', 1, 'batch', "
                         "'downloading')"))
      return e;
    for (int m = 1; m <= items; m++)
      if (Err e = db->exec("INSERT INTO download_items (task_id, account_id, message_id, status, expected_name) VALUES "
                           "('t', 1, ?, 'completed', ?)",
                           {int64_t(m), std::string(200, 'x')}))
        return e;
    return nullptr;
  }));
}

// The counts of a copy of the database file alone (no log beside it): what someone who copies the
// file the README names gets.
std::pair<int64_t, int64_t> countsOfTheFileAlone(const std::string& path) {
  std::string copy = path + ".alone-copy";
  std::error_code ec;
  fs::remove(copy + "-wal", ec);
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << ec.message();
  Err err;
  auto db = database::Db::openReader(copy, &err);
  if (!db) return {-1, -1};
  auto count = [&](const char* sql) {
    std::vector<database::Row> rows;
    if (db->query(sql, {}, rows) || rows.empty()) return int64_t(-1);
    return rows[0].integer("n");
  };
  auto out =
      std::make_pair(count("SELECT COUNT(*) AS n FROM accounts"), count("SELECT COUNT(*) AS n FROM download_items"));
  db.reset();
  fs::remove(copy, ec);
  return out;
}

}  // namespace

// The stop's checkpoint (the last shut-down step) leaves the whole history in the database file and
// an empty log; so does a second without writes.
TEST_F(TempHome, TheDatabaseFileAloneHoldsTheDataAtTheStopAndWhenIdle) {
  openFresh();
  writeHistory(1, kItems);
  ASSERT_FALSE(database::handle()->checkpointAll());
  EXPECT_EQ(fileSize(dbPath() + "-wal"), 0);
  EXPECT_EQ(countsOfTheFileAlone(dbPath()), std::make_pair(int64_t(1), int64_t(kItems)));

  // Idle: nothing asks for it, the writer's own checkpoint empties the log.
  writeHistory(2, 0);
  EXPECT_TRUE(ferry::testing::waitUntil([&] { return fileSize(dbPath() + "-wal") == 0; }))
      << fileSize(dbPath() + "-wal");
  EXPECT_EQ(countsOfTheFileAlone(dbPath()), std::make_pair(int64_t(3), int64_t(kItems)));
}

// Each way the files can go while the program runs: noticed, new runs refused with the problem's
// key, everything the program held back at the path (a file that took the database's place kept
// aside), later writes landing there, and the next start finding it all.
TEST_F(TempHome, DatabaseFileRemovedOrReplacedWhileRunningIsPutBack) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> harm;
    bool keepsAForeignFile;
  } cases[] = {
      {"database deleted", [](const std::string& db) { fs::remove(db); }, false},
      {"database replaced",
       [](const std::string& db) {
         runSql(db + ".other", "CREATE TABLE other (x); INSERT INTO other VALUES (7);");
         fs::rename(db + ".other", db);
       },
       true},
      {"log deleted", [](const std::string& db) { fs::remove(db + "-wal"); }, false},
      {"log replaced",
       [](const std::string& db) {
         writeFile(db + "-wal.other", std::string(4096, '\0'));
         fs::rename(db + "-wal.other", db + "-wal");
       },
       false},
      {"data folder removed", [](const std::string& db) { fs::remove_all(fs::path(db).parent_path()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database::setHandle(nullptr);
    fs::remove_all(home + "/.ferry");
    openFresh();
    EXPECT_FALSE(database::watchDatabaseFile());  // nothing to notice yet
    writeHistory(1, kItems);
    c.harm(dbPath());

    std::vector<std::pair<std::string, json>> events;
    setEventSink([&](const std::string& name, const json& payload) { events.emplace_back(name, payload); });
    std::vector<std::string> lines;
    log::setSink([&](log::Stream, std::string_view line) { lines.emplace_back(line); });
    watchDatabaseFileNow();
    log::setSink(nullptr);
    setEventSink(nullptr);

    database::StartupProblem p = database::startupProblem();
    EXPECT_EQ(p.kind, database::StartupProblem::Kind::Moved) << p.detail;
    EXPECT_EQ(p.path, dbPath());
    EXPECT_EQ(!p.kept.empty(), c.keepsAForeignFile) << p.kept;
    if (c.keepsAForeignFile) {
      Err err;
      auto kept = database::Db::openReader(p.kept, &err);
      ASSERT_TRUE(kept) << errText(err);
      std::vector<database::Row> rows;
      EXPECT_FALSE(kept->query("SELECT x FROM other", {}, rows));
      EXPECT_EQ(rows.size(), 1u);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "database:problem");
    std::string problem = callOperation("GetStartupProblem")["problem"];
    json shown = json::parse(problem);
    EXPECT_EQ(shown["key"], c.keepsAForeignFile ? "common:errors.database_moved_kept" : "common:errors.database_moved");
    EXPECT_EQ(shown["args"]["path"], dbPath());
    EXPECT_EQ(events[0].second, json({{"problem", problem}}));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(dbPath()), std::string::npos) << lines[0];

    // No new run: the operations and the engine client's download refuse with the problem's key.
    for (const char* name : {"Download", "StartBatchDownload", "ResumeBatchDownload", "ResumeAllDownloads"})
      EXPECT_EQ(json::parse(callOperation(name).value("message", "{}")).value("key", ""), shown["key"]) << name;
    tdl::DownloadOptions opts;
    Err refused = tdl::Client("/bin/true").Download(opts);
    EXPECT_EQ(refused ? refused->text() : "", problem);

    // What the program held is at the path as a whole database, and what it writes goes there.
    EXPECT_EQ(countsOfTheFileAlone(dbPath()), std::make_pair(int64_t(1), int64_t(kItems)));
    EXPECT_FALSE(database::handle()->exec("INSERT INTO accounts (namespace, name) VALUES ('later', 'l')"));
    EXPECT_FALSE(database::watchDatabaseFile());  // the files are in their place again
    ASSERT_FALSE(database::handle()->checkpointAll());
    EXPECT_EQ(countsOfTheFileAlone(dbPath()), std::make_pair(int64_t(2), int64_t(kItems)));

    // The next start has everything.
    database::setHandle(nullptr);
    openFresh();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts"), "2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM download_items"), std::to_string(kItems));
    EXPECT_EQ(callOperation("GetStartupProblem")["problem"], "");
  }
}

// A program stopped while it wrote back a removed database file: a copy it had finished is put in
// place by the next start (and said in the journal); one it had not finished is kept aside and told
// as the start's problem, while downloads still start.
TEST_F(TempHome, ARestoreThatWasStoppedIsFinishedOrToldAtTheNextStart) {
  std::string whole = dbPath() + ".restored-999";
  runSql(whole,
         "CREATE TABLE accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, namespace TEXT UNIQUE, name TEXT);"
         "INSERT INTO accounts (namespace, name) VALUES ('kept', 'k');");
  openFresh();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts WHERE namespace = 'kept'"), "1");
  EXPECT_FALSE(fs::exists(whole));
  EXPECT_EQ(callOperation("GetStartupProblem")["problem"], "");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_entries WHERE message LIKE '%database_restore_finished%'"), "1");

  database::setHandle(nullptr);
  std::string unfinished = dbPath() + ".restore-999";
  writeFile(unfinished, std::string("SQLite format 3") + '\0' + std::string(100, 'x'));
  openFresh();
  EXPECT_FALSE(fs::exists(unfinished));
  database::StartupProblem p = database::startupProblem();
  EXPECT_EQ(p.kind, database::StartupProblem::Kind::RestoreInterrupted);
  EXPECT_FALSE(p.stopsRuns());
  EXPECT_TRUE(fs::exists(p.kept)) << p.kept;
  EXPECT_EQ(readFile(p.kept).size(), 116u);
  json shown = json::parse(std::string(callOperation("GetStartupProblem")["problem"]));
  EXPECT_EQ(shown["key"], "common:errors.database_restore_interrupted");
  EXPECT_EQ(shown["args"]["kept"], p.kept);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts WHERE namespace = 'kept'"), "1");  // the database it found
  // No refusal: the operations that start runs go on to their own checks.
  EXPECT_NE(json::parse(callOperation("ResumeAllDownloads").value("message", "{}")).value("key", ""), shown["key"]);
  tdl::DownloadOptions opts;
  Err refused = tdl::Client("/bin/true").Download(opts);
  EXPECT_TRUE(!refused || refused->text() != callOperation("GetStartupProblem")["problem"].get<std::string>());
}

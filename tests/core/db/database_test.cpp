/*
 * Exercises the database layer against a temporary home: creating and seeding it, migrating an
 * older schema, the one-time legacy copy, and file modes. It also covers savepoint nesting,
 * background checkpoints, record defaults and their JSON, stored times, and reporting files that
 * cannot be written. Most tests use the TempHome fixture and open through openFresh or InitDB.
 * They drop the shared handle with setHandle(nullptr) before reopening, because the next open
 * reads the files from disk. The streamed item writer is held to the tree encoder's output byte
 * for byte, in more than one local zone.
 */
#include <sys/stat.h>

#include <set>
#include <thread>
#include <chrono>

#include "core/db/journal.h"
#include "core/db/models.h"
#include "support/gocompat.h"
#include "tests/core/db/test_home.h"
#include "tests/support/expect_ok.h"
#include "tests/support/wait.h"

using namespace dbtest;
using namespace ferry::database;

namespace {
std::set<std::string> columnsOf(const std::string& table) {
  std::set<std::string> out;
  EXPECT_OK(handle()->each("SELECT name FROM pragma_table_info(?)", {table},
                           [&](const Row& r) { out.insert(r.text("name")); }));
  return out;
}

// The schema of an older version: fewer columns, one extra column a newer version had added.
const char* kOlderSchema = R"(
CREATE TABLE accounts (id integer PRIMARY KEY AUTOINCREMENT, namespace text NOT NULL, name text,
  status text DEFAULT 'active', created_at datetime, updated_at datetime);
CREATE UNIQUE INDEX idx_accounts_namespace ON accounts(namespace);
CREATE TABLE download_tasks (id integer PRIMARY KEY AUTOINCREMENT, task_id text NOT NULL, account_id integer,
  type text, status text DEFAULT 'pending', progress real DEFAULT 0, created_at datetime, completed_at datetime);
CREATE TABLE monitor_configs (id integer PRIMARY KEY AUTOINCREMENT, account_id integer, chat_id text,
  enabled numeric DEFAULT 1, latest_message_id text, created_at datetime, updated_at datetime);
CREATE TABLE app_configs (id integer PRIMARY KEY AUTOINCREMENT, key text NOT NULL, value text,
  note text DEFAULT 'kept', created_at datetime, updated_at datetime);
CREATE UNIQUE INDEX idx_app_configs_key ON app_configs(key);
INSERT INTO accounts (namespace, name, status, created_at) VALUES ('ns1', 'Ann', 'inactive', '2024-01-02 03:04:05.5+08:00');
INSERT INTO download_tasks (task_id, account_id, type, status, progress) VALUES ('t-1', 1, 'batch', 'completed', 100);
INSERT INTO monitor_configs (account_id, chat_id, enabled, latest_message_id) VALUES (1, '@chan', 0, '77');
INSERT INTO app_configs (key, value) VALUES ('maxConcurrentDownloads', '3');
INSERT INTO app_configs (key, value) VALUES ('downloadPath', '/data/mine');
)";
}  // namespace

TEST_F(TempHome, FreshStartCreatesEveryTableAndTheSeededSettings) {
  openFresh();
  for (const Table* t : allTables()) EXPECT_FALSE(columnsOf(t->name).empty()) << t->name;
  auto all = GetAllConfig();
  // Fifteen settings are seeded. The download folder is built from the fixture's home directory,
  // so the expected path follows it.
  EXPECT_EQ(all.size(), 15u);
  EXPECT_EQ(all["downloadPath"], home + "/Downloads/FerryHold");
  EXPECT_EQ(all["maxConcurrentDownloads"], "8");
  EXPECT_EQ(all["fileTypes"], "jpg,jpeg,png,gif,webp,mp4,mkv,avi,mov");
  EXPECT_EQ(all["reconnectTimeout"], "45s");
  EXPECT_EQ(all["noOutputTimeout"], "3m");
  EXPECT_EQ(all["debug"], "false");
  EXPECT_EQ(all["language"], "zh-CN");
  EXPECT_EQ(all["proxy"], "");
}

// The data folder and the database files are readable by their user only, also when an older version
// left them open to others.
TEST_F(TempHome, DataFolderAndDatabaseFilesArePrivate) {
  // Gives only the permission bits. A missing file gives 01000, which lies outside 0777 and so can
  // never equal an expected mode.
  auto modeOf = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
  };
  ::umask(022);
  openFresh();
  // Saving a setting writes through the log, so the -wal and -shm files exist and can be checked.
  ASSERT_FALSE(SaveConfig("debug", "true"));  // the WAL and shared memory exist now
  EXPECT_EQ(modeOf(home + "/.ferry"), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(dbPath() + suffix), 0600u) << suffix;

  // The handle is closed, then every mode is loosened. Reopening must tighten them again without
  // losing the setting stored before.
  setHandle(nullptr);
  ::chmod((home + "/.ferry").c_str(), 0755);
  for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((dbPath() + suffix).c_str(), 0644);
  ASSERT_FALSE(InitDB());
  EXPECT_EQ(modeOf(home + "/.ferry"), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(dbPath() + suffix), 0600u) << suffix;
  EXPECT_EQ(GetAllConfig()["debug"], "true");
}

TEST_F(TempHome, MigrationOfAnOlderSchemaKeepsRowsAndAddsColumns) {
  // The older schema lacks columns the current code reads and carries an extra note column.
  // openFresh must migrate it in place.
  runSql(dbPath(), kOlderSchema);
  openFresh();
  auto acc = columnsOf("accounts");
  for (const char* c : {"phone", "username", "session_path", "is_current"}) EXPECT_TRUE(acc.count(c)) << c;
  EXPECT_TRUE(columnsOf("app_configs").count("note"));  // a newer version's column is never dropped
  EXPECT_TRUE(columnsOf("download_items").count("source_task_id"));

  std::vector<Row> rows;
  // Reads the one old account through the current column list, so the added columns must be
  // readable with their defaults.
  ASSERT_FALSE(handle()->query(Account::table().selectAll(), {}, rows));
  ASSERT_EQ(rows.size(), 1u);
  Account a = Account::fromRow(rows[0]);
  EXPECT_EQ(a.Namespace, "ns1");
  EXPECT_EQ(a.Status, "inactive");
  EXPECT_FALSE(a.IsCurrent);
  EXPECT_EQ(a.Phone, "");
  // The stored +08:00 offset is applied: 03:04:05.5 on January 2 at +08:00 is 19:04:05.5 UTC on
  // January 1.
  EXPECT_EQ(a.CreatedAt, *parseDbTime("2024-01-01T19:04:05.5Z"));  // Go's driver wrote local times

  rows.clear();
  ASSERT_FALSE(handle()->query(MonitorConfig::table().selectAll(), {}, rows));
  // at() throws if the migration lost the monitor row, instead of reading past the end.
  MonitorConfig m = MonitorConfig::fromRow(rows.at(0));
  EXPECT_EQ(m.ChatID, "@chan");
  EXPECT_FALSE(m.Enabled);
  EXPECT_EQ(m.Status, "idle");  // added with its default
  EXPECT_EQ(m.MaxFileSize, 0);
  EXPECT_EQ(scalar("SELECT status FROM download_tasks WHERE task_id = 't-1'"), "completed");
  // A column added without a default is NULL in the old row.
  EXPECT_EQ(scalar("SELECT stats_json IS NULL FROM download_tasks"), "1");

  // Settings: seeded keys added, stored values kept.
  EXPECT_EQ(GetConfig("maxConcurrentDownloads"), "3");
  // Stored values win over the seeded ones; only keys that were absent are added.
  EXPECT_EQ(GetConfig("downloadPath"), "/data/mine");
  EXPECT_EQ(GetConfig("noOutputTimeout"), "3m");
  // The seeded row takes the note column's default from the old table, so the seeding insert names
  // only its own columns.
  EXPECT_EQ(scalar("SELECT note FROM app_configs WHERE key = 'noOutputTimeout'"), "kept");
  // Indexes exist, also on a table that was there before.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_download_tasks_task_id'"),
            "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_download_items_task_id'"),
            "1");
  // Running the migration again changes nothing.
  EXPECT_FALSE(migrate(*handle()));
}

TEST_F(TempHome, OldDefaultDownloadFolderMovesToTheNewOne) {
  // The old default folder moves only as an exact match after trimming spaces and tabs. Another
  // folder, or a folder below the old one, is kept as stored.
  const std::pair<std::string, std::string> cases[] = {
      {"  " + home + "/Downloads/ferryline \t", home + "/Downloads/FerryHold"},
      {home + "/Downloads/ferryline", home + "/Downloads/FerryHold"},
      {"/elsewhere", "/elsewhere"},
      {home + "/Downloads/ferryline/sub", home + "/Downloads/ferryline/sub"},
  };
  for (const auto& [stored, expected] : cases) {
    // Each case starts from an empty data folder with a minimal app_configs table. openFresh then
    // sees only the stored downloadPath.
    fs::remove_all(home + "/.ferry");
    runSql(dbPath(),
           "CREATE TABLE app_configs (id integer PRIMARY KEY AUTOINCREMENT, key text NOT NULL, value text,"
           " created_at datetime, updated_at datetime);");
    Err e;
    // The stored value is written before openFresh, so the start treats it as the user's setting.
    auto db = Db::open(dbPath(), &e);
    EXPECT_OK(db->exec("INSERT INTO app_configs (key, value) VALUES ('downloadPath', ?)", {stored}));
    // The connection is closed so the fixture's own open is the only one.
    db.reset();
    openFresh();
    EXPECT_EQ(GetConfig("downloadPath"), expected) << stored;
    setHandle(nullptr);
  }
}

TEST_F(TempHome, LegacyDatabaseIsCopiedOnceAndLeftUnchanged) {
  runSql(legacyPath(), kOlderSchema);
  // The legacy file is compared byte for byte afterwards, so the copy may only read it. Neither
  // the pending marker nor any temporary .copy- file may remain.
  std::string before = readFile(legacyPath());
  openFresh();
  EXPECT_EQ(scalar("SELECT name FROM accounts WHERE namespace = 'ns1'"), "Ann");
  EXPECT_EQ(readFile(legacyPath()), before);
  EXPECT_FALSE(fs::exists(home + "/.ferry/legacy-copy.pending"));
  for (const auto& e : fs::directory_iterator(home + "/.ferry"))
    EXPECT_EQ(e.path().filename().string().find(".copy-"), std::string::npos) << e.path();
  // This row exists only in the new database; the next start must keep it.
  EXPECT_OK(handle()->exec("INSERT INTO accounts (namespace) VALUES ('ns2')"));

  // A later start does not copy again.
  setHandle(nullptr);
  // This row exists only in the legacy file. Finding it after the next start would mean the legacy
  // file was copied a second time.
  runSql(legacyPath(), "INSERT INTO accounts (namespace) VALUES ('legacy-only');");
  openFresh();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts WHERE namespace = 'ns2'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts WHERE namespace = 'legacy-only'"), "0");
}

TEST_F(TempHome, LegacyPathThatIsAFolderIsIgnored) {
  // A folder at the legacy path is skipped, and the start gives an empty database.
  fs::create_directories(legacyPath());
  openFresh();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts"), "0");
}

TEST_F(TempHome, FailedLegacyCopyLeavesNoHalfFileAndIsRetried) {
  // A backup of this file fails, yet the start must still give a whole, empty database. It must
  // also leave the pending marker so the copy is retried.
  writeFile(legacyPath(), std::string(8192, 'x'));  // no database: the backup fails
  openFresh();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts"), "0");  // a fresh, whole database
  EXPECT_TRUE(fs::exists(home + "/.ferry/legacy-copy.pending"));
  EXPECT_NE(scalar("SELECT message FROM log_entries WHERE message LIKE '%legacy_copy_failed%'"), "<none>");
  for (const auto& e : fs::directory_iterator(home + "/.ferry"))
    EXPECT_EQ(e.path().filename().string().find(".copy-"), std::string::npos) << e.path();

  // The legacy file is readable at the next start, and nothing of the user's is in the new one.
  setHandle(nullptr);
  // A readable legacy file replaces the garbage. Since the marker stayed, the next start copies it
  // and removes the marker.
  fs::remove(legacyPath());
  runSql(legacyPath(), kOlderSchema);
  openFresh();
  EXPECT_EQ(scalar("SELECT name FROM accounts WHERE namespace = 'ns1'"), "Ann");
  EXPECT_FALSE(fs::exists(home + "/.ferry/legacy-copy.pending"));
}

TEST_F(TempHome, FailedLegacyCopyIsNotRetriedOverTheUsersNewData) {
  writeFile(legacyPath(), std::string(8192, 'x'));
  openFresh();
  // Unlike the retry test, the user has written into the new database first. The pending copy must
  // then be given up rather than overwrite that data, and the marker removed.
  EXPECT_OK(handle()->exec("INSERT INTO accounts (namespace) VALUES ('new-user-data')"));
  setHandle(nullptr);
  fs::remove(legacyPath());
  runSql(legacyPath(), kOlderSchema);
  openFresh();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts WHERE namespace = 'new-user-data'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts WHERE namespace = 'ns1'"), "0");
  EXPECT_FALSE(fs::exists(home + "/.ferry/legacy-copy.pending"));
}

TEST_F(TempHome, CopyFunctionReportsFailureWithoutTarget) {
  writeFile(home + "/garbage.db", "SQLite format 3 but not really");
  // A file with only the header text, and a missing source, both fail without leaving a target
  // file behind.
  Err e = copyLegacyDatabase(home + "/garbage.db", home + "/out.db");
  EXPECT_TRUE(e);
  EXPECT_FALSE(fs::exists(home + "/out.db"));
  EXPECT_TRUE(copyLegacyDatabase(home + "/missing.db", home + "/out.db"));
  EXPECT_FALSE(fs::exists(home + "/out.db"));
}

// A transaction inside a transaction is a savepoint of it; readers see only committed rows and
// refuse writes.
TEST_F(TempHome, NestedTransactionsAndReaders) {
  ASSERT_FALSE(InitDB());
  auto db = handle();
  ASSERT_FALSE(db->execScript("CREATE TABLE t (v text)"));
  auto values = [](const std::shared_ptr<Db>& conn) {
    std::string out;
    EXPECT_OK(conn->each("SELECT v FROM t ORDER BY v", {}, [&](const Row& r) { out += r.text("v"); }));
    return out;
  };
  // The outer transaction commits. The inner one that returns an error rolls back only its
  // savepoint, so 'b' is lost while 'a' and 'c' stay.
  Err outer = db->transaction([&]() -> Err {
    EXPECT_OK(db->exec("INSERT INTO t VALUES ('a')"));
    EXPECT_TRUE(db->transaction([&]() -> Err {
      EXPECT_OK(db->exec("INSERT INTO t VALUES ('b')"));
      return makeError("inner fails");
    }));
    EXPECT_FALSE(db->transaction([&]() -> Err { return db->exec("INSERT INTO t VALUES ('c')"); }));
    EXPECT_EQ(values(db), "ac");
    EXPECT_EQ(values(reader()), "");  // not committed yet
    return nullptr;
  });
  EXPECT_FALSE(outer);
  auto r = reader();
  // The reader must be a connection separate from the writer, or the committed-only checks would
  // prove nothing.
  ASSERT_NE(r, db);
  EXPECT_EQ(values(r), "ac");
  // A reader refuses writes, so exec reports an error.
  EXPECT_TRUE(r->exec("INSERT INTO t VALUES ('d')"));
  // A failing outer transaction rolls back everything, so the reader still sees only "ac".
  EXPECT_TRUE(db->transaction([&]() -> Err {
    EXPECT_OK(db->exec("INSERT INTO t VALUES ('e')"));
    return makeError("outer fails");
  }));
  EXPECT_EQ(values(r), "ac");
}

// The writer's log is copied back into the database file while it stays open (by the checkpoint
// thread: the writer's own commits no longer do it), and the rows are all there afterwards.
TEST_F(TempHome, WriteAheadLogIsCheckpointedWhileOpen) {
  ASSERT_FALSE(InitDB());
  auto db = handle();
  ASSERT_FALSE(db->execScript("CREATE TABLE big (v blob)"));
  std::string path = dbPath();
  // Gives 0 for a missing file, so the base size below is never negative.
  auto size = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? int64_t(st.st_size) : int64_t(0);
  };
  // In write-ahead mode the inserts first land in the -wal file. The database file grows past the
  // base only when a checkpoint copies them, and the test waits for over 4 MB of that growth.
  int64_t before = size(path);
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 100; i++)  // 6.4 MB: well over the 1000 pages that ask for a checkpoint
    ASSERT_FALSE(db->transaction([&]() -> Err { return db->exec("INSERT INTO big VALUES (?)", {chunk}); }));
  // The checkpoint runs on a thread of its own.
  bool copied = ferry::testing::waitUntil([&] { return size(path) > before + 4 * 1024 * 1024; });
  EXPECT_TRUE(copied) << "database file " << size(path) << " bytes, was " << before;
  std::vector<Row> rows;
  ASSERT_FALSE(reader()->query("SELECT COUNT(*) AS n FROM big", {}, rows));
  // All 100 rows must be readable through a reader after the checkpoint.
  EXPECT_EQ(rows.at(0).integer("n"), 100);
}

TEST_F(TempHome, OpeningFailures) {
  // A file that is no database fails at once, and the handle stays empty.
  writeFile(dbPath(), std::string(4096, 'z'));
  // 4096 bytes of 'z' is no database. InitDB must fail with the connection-failure prefix and
  // leave the handle empty.
  Err e = InitDB();
  ASSERT_TRUE(e);
  EXPECT_EQ(errText(e).rfind("连接数据库失败: ", 0), 0u) << errText(e);
  EXPECT_FALSE(handle());

  // A data folder that cannot be created.
  writeFile(home + "/plainfile", "");
  // HOME now names a plain file, so creating the data folder below it fails with a not-a-directory
  // error.
  setenv("HOME", (home + "/plainfile").c_str(), 1);
  e = InitDB();
  ASSERT_TRUE(e);
  EXPECT_EQ(errText(e), "创建数据目录失败: mkdir " + home + "/plainfile: not a directory");
  EXPECT_FALSE(handle());
  // With no handle, reads and writes report "database not initialized". The one exception is a
  // debug log line, which is dropped without an error.
  Err got;
  EXPECT_EQ(GetConfig("debug", &got), "");
  EXPECT_EQ(errText(got), "database not initialized");
  EXPECT_EQ(errText(SaveConfig("a", "b")), "database not initialized");
  EXPECT_EQ(errText(AppendLog("info", "m", "app")), "database not initialized");
  EXPECT_FALSE(AppendLog("debug", "m", "app"));  // dropped silently
}

TEST_F(TempHome, RecordsTakeDefaultsAndWriteTheirJsonNames) {
  openFresh();
  Db& db = *handle();
  MonitorConfig rule;
  rule.ChatID = "@c";
  // insertRecord fills the generated ID back into the record, as the rule.ID check below shows.
  ASSERT_FALSE(insertRecord(db, rule));
  DownloadTask task;
  task.TaskID = "t-9";
  ASSERT_FALSE(insertRecord(db, task));
  DownloadItem item;
  item.TaskID = "t-9";
  ASSERT_FALSE(insertRecord(db, item));
  Account acc;
  acc.Namespace = "n";
  ASSERT_FALSE(insertRecord(db, acc));
  EXPECT_GT(rule.ID, 0u);
  // Fields left unset take the column defaults: idle, pending, waiting and active.
  EXPECT_EQ(scalar("SELECT status FROM monitor_configs WHERE id = ?", {int64_t(rule.ID)}), "idle");
  EXPECT_EQ(scalar("SELECT status FROM download_tasks"), "pending");
  EXPECT_EQ(scalar("SELECT status FROM download_items"), "waiting");
  EXPECT_EQ(scalar("SELECT status FROM accounts"), "active");

  std::vector<Row> rows;
  ASSERT_FALSE(db.query(DownloadTask::table().selectAll(), {}, rows));
  DownloadTask back = DownloadTask::fromRow(rows.at(0));
  EXPECT_EQ(back.CreatedAt, task.CreatedAt);  // nanoseconds survive the file
  // A StartedAt never set reads back as empty.
  EXPECT_FALSE(back.StartedAt);
  // The nested account is written even when zero-valued, with the zero time text. Optional members
  // that are empty are left out.
  json j = back.toJson();
  EXPECT_TRUE(j.contains("account"));
  EXPECT_EQ(j["account"]["id"], 0);
  EXPECT_EQ(j["account"]["createdAt"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j["account"].contains("phone"));
  for (const char* omitted :
       {"currentFile", "fileTypes", "speed", "eta", "error", "statsJson", "sourceTaskIds", "startedAt", "completedAt"})
    EXPECT_FALSE(j.contains(omitted)) << omitted;
  for (const char* present : {"id", "taskId", "accountId", "type", "source", "status", "progress", "totalFiles",
                              "downloadedFiles", "downloadPath", "skipSame", "createdAt"})
    EXPECT_TRUE(j.contains(present)) << present;
  // createdAt must be RFC 3339 text.
  EXPECT_TRUE(ferry::gocompat::parseRFC3339(j["createdAt"].get<std::string>()));

  back.CurrentFile = "a.mp4";
  back.CompletedAt = now();
  back.Status = "completed";
  // Once updateRecord has run, the optional fields that were filled appear in the JSON.
  ASSERT_FALSE(updateRecord(db, back));
  rows.clear();
  ASSERT_FALSE(db.query(DownloadTask::table().selectAll(), {}, rows));
  json k = DownloadTask::fromRow(rows.at(0)).toJson();
  EXPECT_EQ(k["currentFile"], "a.mp4");
  EXPECT_EQ(k["status"], "completed");
  EXPECT_TRUE(k.contains("completedAt"));

  Chat chat;
  chat.ChatID = "-100";
  // membersCount appears only once it is set. A log entry with an empty source also leaves that
  // member out.
  EXPECT_FALSE(chat.toJson().contains("membersCount"));
  chat.MembersCount = 5;
  EXPECT_EQ(chat.toJson()["membersCount"], 5);
  LogEntry entry{1, "info", "m", "", now()};
  EXPECT_FALSE(entry.toJson().contains("source"));
}

// An item's list text is the encoder's text of its tree, byte for byte, optional fields included.
TEST(DownloadItemText, SameTextAsItsTree) {
  DownloadItem plain;
  DownloadItem full;
  // These values push the hand-written appender to match the encoder: the largest uint64 id,
  // quotes and backslashes, invalid UTF-8, control characters, and a double that needs 17 digits.
  full.ID = 18446744073709551615ull;
  full.TaskID = "t\"1\\";
  full.SourceTaskID = "s <x>&'y' ~";  // printable ASCII: written as it stands
  full.DialogID = -1001;
  full.ExpectedName = "a\xff\x01<b>&\xe2\x80\xa8.mp4";  // invalid UTF-8 and control characters
  full.Text = "line\nnext\t\"q\"";
  full.Progress = 33.333333333333336;
  full.Size = int64_t(1) << 40;
  full.CreatedAt = now();
  full.CompletedAt = now();
  for (const DownloadItem* d : {&plain, &full}) {
    std::string text;
    d->appendJson(text);
    // With the replace handler, dump turns invalid UTF-8 into U+FFFD instead of throwing. With
    // ensure_ascii false, it keeps other non-ASCII characters as raw bytes. appendJson must do
    // both.
    EXPECT_EQ(text, d->toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // A character the encoder escapes or replaces, at every place of a text's words and of its tail.
  for (char bad : {'\x01', '\x1f', '"', '\\', '\x7f', '\x80', '\xff'})
    for (size_t at = 0; at < 19; ++at) {
      // Each bad character is tried at every index of a 19-character text.
      DownloadItem d;
      d.Text = std::string(19, 'a');
      d.Text[at] = bad;
      std::string text;
      d.appendJson(text);
      EXPECT_EQ(text, d.toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
          << int(bad) << " at " << at;
    }
}

namespace {
// The zone for local times while a test runs.
struct Zone {
  // Sets TZ and calls tzset so local-time conversions use the new zone. The destructor restores
  // the previous TZ, or unsets it, so later tests keep their zone.
  explicit Zone(const char* tz) {
    if (const char* old = getenv("TZ")) saved = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (saved)
      setenv("TZ", saved->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Empty when TZ was not set, so the destructor unsets TZ instead of setting an empty zone.
  std::optional<std::string> saved;
};
}  // namespace

// Stored times: UTC with nine fraction digits, read back to the same instant over Go's whole range;
// the zero time is Go's (the stored "no time"), the epoch a time like any other.
TEST(DbTime, StoredTextAndBack) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {Time{}, "0001-01-01 00:00:00.000000000+00:00"},
      {Time::unix(0), "1970-01-01 00:00:00.000000000+00:00"},
      {Time::unix(1765884000, 123456789), "2025-12-16 11:20:00.123456789+00:00"},
      {Time::unix(-1, 999999999), "1969-12-31 23:59:59.999999999+00:00"},
      {Time::unix(-5000000000LL), "1811-07-23 15:06:40.000000000+00:00"},
      {Time::unix(-59006361601LL, 5), "0100-02-28 23:59:59.000000005+00:00"},
      {Time::unix(10413792000LL), "2300-01-01 00:00:00.000000000+00:00"},
      {Time::unix(253402300799LL, 999999999), "9999-12-31 23:59:59.999999999+00:00"},
  };
  // Each time must print as its text and parse back to the same instant. Times before 1970 count
  // too: Time::unix(-1, 999999999) is one nanosecond before the epoch, 1969-12-31
  // 23:59:59.999999999.
  for (const auto& c : cases) {
    EXPECT_EQ(dbTime(c.t), c.text);
    EXPECT_EQ(parseDbTime(c.text), c.t) << c.text;
  }
  // The forms Go's driver writes, and the JSON form of each.
  EXPECT_EQ(parseDbTime("0001-01-01 00:00:00+00:00"), Time{});
  // A zero time without fraction digits parses as well. Its JSON form uses T and Z and drops the
  // fraction.
  EXPECT_EQ(jsonTime(*parseDbTime("0001-01-01 00:00:00+00:00")), "0001-01-01T00:00:00Z");
  // TZ is UTC from here on. The JSON forms drop trailing fraction zeros, so .5 stays .5.
  Zone utc("UTC0");
  EXPECT_EQ(jsonTime(*parseDbTime("1970-01-01T00:00:00Z")), "1970-01-01T00:00:00Z");
  EXPECT_EQ(jsonTime(*parseDbTime("2300-06-01 12:00:00+00:00")), "2300-06-01T12:00:00Z");
  EXPECT_EQ(jsonTime(*parseDbTime("9999-12-31 23:59:59.5+00:00")), "9999-12-31T23:59:59.5Z");
}

// Items written straight from the statement's rows give the text of fromRow's tree, byte for byte,
// also for columns that hold what this program never stores: NULL, other types, odd times.
TEST_F(TempHome, ItemRowsWrittenFromTheStatementGiveTheTextOfTheirTrees) {
  openFresh();
  Db& db = *handle();
  // Expected values follow the offset and the column's storage kind. '-03:30' on 14:40:00.1 gives
  // 18:10:00.1Z, and the integer 1700000000 reads as 2023-11-14T22:13:20Z.
  struct Case {
    const char* what;
    const char* set;  // the row's columns (constant SQL of this test)
    std::vector<Value> values;
    json expect;  // members of the item; null: left out
  } cases[] = {
      {"plain row",
       "source_task_id = ?, expected_name = ?, progress = ?, completed_at = ?",
       {"src-1", "a.mp4", 100.0, "2026-12-16 14:41:00.500000000+00:00"},
       {{"sourceTaskId", "src-1"},
        {"expectedName", "a.mp4"},
        {"progress", 100.0},
        {"createdAt", "2026-12-16T14:40:00.123456789Z"},
        {"completedAt", "2026-12-16T14:41:00.5Z"}}},
      {"NULL columns",
       "source_task_id = NULL, account_id = NULL, dialog_id = NULL, message_id = NULL, expected_name = NULL, "
       "ext = NULL, size = NULL, text = NULL, progress = NULL, status = NULL, saved_path = NULL, url = NULL, "
       "created_at = NULL, completed_at = NULL",
       {},
       {{"sourceTaskId", nullptr},
        {"accountId", 0},
        {"expectedName", ""},
        {"size", 0},
        {"progress", 0.0},
        {"status", ""},
        {"createdAt", "0001-01-01T00:00:00Z"},
        {"completedAt", nullptr}}},
      {"non-ASCII and escaped texts",
       "expected_name = ?, text = ?, saved_path = ?, url = ?",
       {"Grüße \"q\" \\ <b>&'", "line\nnext\t\xe2\x80\xa8\x01", "/dl/中文/ф.mp4", "a\x7f~"},
       {{"expectedName", "Grüße \"q\" \\ <b>&'"},
        {"text", "line\nnext\t\xe2\x80\xa8\x01"},
        {"savedPath", "/dl/中文/ф.mp4"},
        {"url", "a\x7f~"}}},
      {"blobs with invalid UTF-8 and NUL",
       "text = X'FF41', url = X'6100', ext = X''",
       {},
       {{"text",
         "\xef\xbf\xbd"
         "A"},
        {"url", std::string("a\0", 2)},
        {"ext", ""}}},
      {"numbers in text columns (stored as SQLite's texts)",
       "task_id = 7, expected_name = 123, text = 1.5, status = -0.25",
       {},
       {{"taskId", "7"}, {"expectedName", "123"}, {"text", "1.5"}, {"status", "-0.25"}}},
      {"texts and reals in number columns",
       "account_id = '12abc', dialog_id = ' -7x', message_id = 'true', size = 'x', progress = 'abc'",
       {},
       {{"accountId", 12}, {"dialogId", -7}, {"messageId", 1}, {"size", 0}, {"progress", 0.0}}},
      {"out of range and fractions",
       "size = '99999999999999999999x', dialog_id = 2.9, message_id = -3.9, progress = 7",
       {},
       {{"size", 0}, {"dialogId", 2}, {"messageId", -3}, {"progress", 7.0}}},
      {"unix seconds",
       "created_at = 1700000000, completed_at = '1700000001'",
       {},
       {{"createdAt", "2023-11-14T22:13:20Z"}, {"completedAt", "2023-11-14T22:13:21Z"}}},
      {"the epoch in seconds",
       "created_at = 0, completed_at = 0",
       {},
       {{"createdAt", "1970-01-01T00:00:00Z"}, {"completedAt", "1970-01-01T00:00:00Z"}}},
      {"the epoch as text",
       "created_at = '1970-01-01T00:00:00Z', completed_at = '1970-01-01 00:00:00+00:00'",
       {},
       {{"createdAt", "1970-01-01T00:00:00Z"}, {"completedAt", "1970-01-01T00:00:00Z"}}},
      {"Go's zero time",
       "created_at = '0001-01-01 00:00:00+00:00', completed_at = '0001-01-01 00:00:00+00:00'",
       {},
       {{"createdAt", "0001-01-01T00:00:00Z"}, {"completedAt", nullptr}}},
      {"years past the nanosecond range",
       "created_at = '2300-01-01 00:00:00+00:00', completed_at = '1601-01-01T00:00:00Z'",
       {},
       {{"createdAt", "2300-01-01T00:00:00Z"}, {"completedAt", "1601-01-01T00:00:00Z"}}},
      {"times that do not parse",
       "created_at = 'garbage', completed_at = '2026-02-30 10:00:00+00:00'",
       {},
       {{"createdAt", "0001-01-01T00:00:00Z"}, {"completedAt", nullptr}}},
      {"empty time texts",
       "created_at = '', completed_at = ' '",
       {},
       {{"createdAt", "0001-01-01T00:00:00Z"}, {"completedAt", nullptr}}},
      {"real times",
       "created_at = 1.5, completed_at = 1700000000.25",
       {},
       {{"createdAt", "0001-01-01T00:00:00Z"}, {"completedAt", nullptr}}},
      {"spaces, no zone, other offsets",
       "created_at = ?, completed_at = '2026-12-16T14:41:00'",
       {"\xc2\xa0 2026-12-16 14:40:00.5+08:00 \n"},
       {{"createdAt", "2026-12-16T06:40:00.5Z"}, {"completedAt", "2026-12-16T14:41:00Z"}}},
      {"odd offsets and fractions",
       "created_at = '2026-12-16 14:40:00.100000000-03:30', completed_at = '2026-12-16 14:41:00,25Z'",
       {},
       {{"createdAt", "2026-12-16T18:10:00.1Z"}, {"completedAt", "2026-12-16T14:41:00.25Z"}}},
  };
  // Each case inserts a base row, then overwrites only the columns it names. The new id is
  // appended last to bind the WHERE placeholder.
  for (const auto& c : cases) {
    int64_t id = 0;
    ASSERT_FALSE(
        db.insert("INSERT INTO download_items (task_id, status, ext, progress, created_at) VALUES "
                  "('t', 'completed', 'mp4', 50, '2026-12-16 14:40:00.123456789+00:00')",
                  {}, &id));
    std::vector<Value> params = c.values;
    params.emplace_back(id);
    ASSERT_FALSE(db.exec(std::string("UPDATE download_items SET ") + c.set + " WHERE id = ?", params)) << c.what;
  }
  const std::string sql = DownloadItem::table().selectAll() + " ORDER BY id";
  // XST+3:30 puts local time 3:30 behind UTC. The streamed text must equal the trees in both
  // zones, so neither path may depend on the local zone.
  for (const char* zone : {"UTC0", "XST+3:30"}) {
    Zone z(zone);
    std::string trees = "[";
    // Reference text: fromRow then toJson for each row, joined as a JSON array.
    ASSERT_FALSE(db.each(sql, {}, [&](const Row& r) {
      if (trees.size() > 1) trees += ',';
      trees += DownloadItem::fromRow(r).toJson().dump(-1, ' ', false, json::error_handler_t::replace);
    }));
    trees += ']';
    std::vector<std::uint8_t> bytes{'['};
    DownloadItem::JsonWriter writer(bytes);
    // The same rows go through RowView and JsonWriter, appending bytes without building a tree.
    ASSERT_FALSE(db.stream(sql, {}, [&](const RowView& r) {
      if (bytes.size() > 1) bytes.push_back(',');
      writer.append(r);
    }));
    bytes.push_back(']');
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), trees) << zone;
    // The expected members are checked once, in UTC. The byte comparison above already covered the
    // other zone.
    if (std::string(zone) != "UTC0") continue;
    json items = json::parse(trees);
    ASSERT_EQ(items.size(), std::size(cases));
    for (size_t k = 0; k < items.size(); ++k)
      for (const auto& [name, value] : cases[k].expect.items()) {
        // A null expectation means the member must be absent, as for a completedAt that is empty
        // or does not parse.
        if (value.is_null())
          EXPECT_FALSE(items[k].contains(name)) << cases[k].what << ": " << name;
        else
          EXPECT_EQ(items[k].value(name, json()), value) << cases[k].what << ": " << name;
      }
  }
}

// A database that cannot be written or is damaged is found before anything is written to it: InitDB
// answers the message key naming the file, keeps the problem for the page, and leaves the file as
// it was. A file SQLite may only read (its header asks for a newer writer) stands for one the user
// cannot write, also for root.
TEST_F(TempHome, ReadOnlyOrDamagedDatabaseIsReportedAndLeftAsItIs) {
  struct Case {
    const char* what;
    void (*harm)(const std::string& path);
    StartupProblem::Kind kind;
    const char* key;
    int handleSet;  // -1: either (the file may fail already when it is opened)
  } cases[] = {
      {"read only",
       [](const std::string& p) {
         // Raising the header's write version makes SQLite open the file read only. This holds
         // even for root, where permission bits would not stop writes.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(18);
         f.put(char(3));  // the file format's write version
       },
       StartupProblem::Kind::ReadOnly, "common:errors.database_read_only", 1},
      {"truncated to half", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); },
       StartupProblem::Kind::Damaged, "common:errors.database_damaged", -1},
      {"no database", [](const std::string& p) { writeFile(p, std::string(8192, 'z')); }, StartupProblem::Kind::Damaged,
       "common:errors.database_damaged", 0},
  };
  // Each case starts from an empty data folder and a database with no problem.
  for (const auto& c : cases) {
    fs::remove_all(home + "/.ferry");
    openFresh();
    EXPECT_FALSE(startupProblem()) << c.what;
    // 300 log rows of 200 bytes fill several pages, so halving the file cuts into stored data.
    // They also give the read-only case rows to count.
    for (int i = 0; i < 300; i++) ASSERT_FALSE(AppendLog("info", std::string(200, char('a' + i % 26)), "app"));
    setHandle(nullptr);  // closed: the log is folded into the file
    // Closing folded the log into the file, so the harm acts on the whole database and the byte
    // comparison covers everything.
    ASSERT_FALSE(fs::exists(dbPath() + "-wal")) << c.what;
    c.harm(dbPath());
    const std::string before = readFile(dbPath());

    Err e = InitDB();
    ASSERT_TRUE(e) << c.what;
    StartupProblem p = startupProblem();
    EXPECT_EQ(p.kind, c.kind) << c.what << ": " << p.detail;
    EXPECT_EQ(p.path, dbPath());
    json key = json::parse(p.message());
    EXPECT_EQ(key["key"], c.key) << c.what;
    EXPECT_EQ(key["args"]["path"], dbPath());
    // When a handle was kept, the error text is the message key's JSON. When opening failed, it
    // carries the connection-failure prefix instead.
    if (handle())
      EXPECT_EQ(json::parse(errText(e))["key"], c.key) << errText(e);
    else
      EXPECT_EQ(errText(e).rfind("连接数据库失败: ", 0), 0u) << errText(e);
    // -1 skips the check, since a truncated file may fail either at open or at the check.
    if (c.handleSet >= 0) {
      EXPECT_EQ(bool(handle()), c.handleSet == 1) << c.what;
    }
    if (c.kind == StartupProblem::Kind::ReadOnly) {
      // A read-only database stays open, so its rows can still be read.
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_entries"), "300");  // still read
    }
    setHandle(nullptr);
    // Compared after closing, so a write made on close would also show.
    EXPECT_EQ(readFile(dbPath()), before) << c.what << ": the file was changed";
  }
  // Once the file is whole again, the next start finds nothing wrong.
  fs::remove_all(home + "/.ferry");
  // A fresh data folder gives a whole database, and the problem is cleared.
  openFresh();
  EXPECT_FALSE(startupProblem());
}

// The check on its own: a connection that may only read, and a whole, writable database.
TEST_F(TempHome, CheckTellsReadOnlyFromWritable) {
  openFresh();
  // A whole, writable connection gives no problem.
  EXPECT_FALSE(checkDatabase(*handle()));
  Err e;
  auto readOnly = Db::openReader(dbPath(), &e);
  ASSERT_TRUE(readOnly) << errText(e);
  // A reader connection is reported as read only. The check must leave no ferry_write_probe table
  // behind.
  StartupProblem p = checkDatabase(*readOnly);
  EXPECT_EQ(p.kind, StartupProblem::Kind::ReadOnly) << p.detail;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ferry_write_probe'"), "0");
}

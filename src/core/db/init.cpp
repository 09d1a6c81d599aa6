#include "core/db/init.h"

#include <sqlite3.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "core/db/journal.h"
#include "core/i18nmsg/i18nmsg.h"
#include "core/db/models.h"
#include "core/db/settings.h"
#include "support/log.h"
#include "support/os.h"
#include "platform/folders.h"

namespace ferry::database {
namespace {

// A marker beside the database: a legacy copy failed and is tried again at the next start.
constexpr const char* kRetryMarker = "legacy-copy.pending";

std::string quoteIdent(const char* name) { return std::string("\"") + name + "\""; }

bool tableExists(Db& db, const char* name, Err& err) {
  std::vector<Row> rows;
  err = db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(name)}, rows);
  return !err && !rows.empty();
}

std::string columnDef(const Column& c, bool adding) {
  std::string def = quoteIdent(c.name) + " " + c.type;
  if (c.notNull) def += " NOT NULL";
  if (c.defaultValue) def += std::string(" DEFAULT ") + c.defaultValue;
  // SQLite adds a NOT NULL column to existing rows only with a default.
  else if (adding && c.notNull)
    def += " DEFAULT ''";
  return def;
}

Err migrateTable(Db& db, const Table& tb) {
  Err err;
  bool exists = tableExists(db, tb.name, err);
  if (err) return err;
  if (!exists) {
    std::string sql = "CREATE TABLE " + quoteIdent(tb.name) + " (\"id\" integer PRIMARY KEY AUTOINCREMENT";
    for (const auto& c : tb.columns) sql += ", " + columnDef(c, false);
    if (tb.foreignAccount)
      sql += std::string(", CONSTRAINT ") + quoteIdent(tb.foreignAccount) +
             " FOREIGN KEY (\"account_id\") REFERENCES \"accounts\"(\"id\")";
    sql += ")";
    if ((err = db.execScript(sql))) return err;
  } else {
    std::set<std::string> have;
    err = db.each(std::string("PRAGMA table_info(") + quoteIdent(tb.name) + ")", {},
                  [&](const Row& r) { have.insert(r.text("name")); });
    if (err) return err;
    if (!have.count("id")) return makeError(std::string("table ") + tb.name + " has no id column");
    for (const auto& c : tb.columns) {
      if (have.count(c.name)) continue;
      if ((err = db.execScript("ALTER TABLE " + quoteIdent(tb.name) + " ADD COLUMN " + columnDef(c, true)))) return err;
    }
  }
  for (const auto& c : tb.columns) {
    if (c.index == IndexKind::None) continue;
    std::string idx = std::string("idx_") + tb.name + "_" + c.name;
    std::string sql = std::string("CREATE ") + (c.index == IndexKind::Unique ? "UNIQUE " : "") +
                      "INDEX IF NOT EXISTS " + quoteIdent(idx.c_str()) + " ON " + quoteIdent(tb.name) + "(" +
                      quoteIdent(c.name) + ")";
    if ((err = db.execScript(sql))) return err;
  }
  return nullptr;
}

void removeWithSidecars(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
}

// True when the database at `path` holds nothing the user made (accounts, tasks, rules).
bool holdsNoUserData(const std::string& path) {
  Err err;
  auto db = Db::open(path, &err);
  if (!db) return false;
  for (const char* table : {"accounts", "download_tasks", "monitor_configs"}) {
    Err e;
    if (!tableExists(*db, table, e)) {
      if (e) return false;
      continue;
    }
    std::vector<Row> rows;
    if (db->query(std::string("SELECT 1 FROM ") + quoteIdent(table) + " LIMIT 1", {}, rows) || !rows.empty())
      return false;
  }
  return true;
}

}  // namespace

Err migrate(Db& db) {
  for (const Table* tb : allTables())
    if (Err e = migrateTable(db, *tb)) return e;
  return nullptr;
}

Err copyLegacyDatabase(const std::string& legacyPath, const std::string& dbPath) {
  std::string tmp = dbPath + ".copy-" + std::to_string(::getpid());
  removeWithSidecars(tmp);
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  auto fail = [&](const std::string& what) {
    std::string msg = what;
    if (src) sqlite3_close_v2(src);
    if (dst) sqlite3_close_v2(dst);
    removeWithSidecars(tmp);
    return makeError(msg);
  };
  if (sqlite3_open_v2(legacyPath.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return fail(std::string("open legacy database: ") + (src ? sqlite3_errmsg(src) : "out of memory"));
  if (sqlite3_open_v2(tmp.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    return fail(std::string("create database copy: ") + (dst ? sqlite3_errmsg(dst) : "out of memory"));
  sqlite3_busy_timeout(src, 5000);
  sqlite3_busy_timeout(dst, 5000);
  sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
  if (!backup) return fail(std::string("copy legacy database: ") + sqlite3_errmsg(dst));
  int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    // The step's own code names the failure (a source that is no database, a full disk...).
    int code = sqlite3_errcode(dst) != SQLITE_OK ? sqlite3_errcode(dst) : rc;
    return fail(std::string("copy legacy database: ") + sqlite3_errstr(code));
  }
  // The copy must read back as a database before it may become the live one.
  char* msg = nullptr;
  if (sqlite3_exec(dst, "PRAGMA quick_check", nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(dst);
    sqlite3_free(msg);
    return fail("check database copy: " + text);
  }
  sqlite3_close_v2(src);
  src = nullptr;
  if (sqlite3_close_v2(dst) != SQLITE_OK) {
    dst = nullptr;
    return fail("close database copy");
  }
  dst = nullptr;
  // Stale sidecar files of an earlier file at dbPath must not be applied to the copy.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((dbPath + suffix).c_str());
  if (std::rename(tmp.c_str(), dbPath.c_str()) != 0) return fail("rename database copy: " + gocompat::errnoText(errno));
  ::unlink((tmp + "-journal").c_str());
  return nullptr;
}

namespace {

// The data folder and the database files are this user's alone: the database holds account names,
// chat names and message texts. Folders and files made by older versions are tightened here; the
// database is created 0600 before SQLite opens it, and SQLite gives its WAL and shared-memory files
// the mode of the database file.
void keepDataPrivate(const std::string& dataDir, const std::string& dbPath) {
  struct stat st {};
  if (::lstat(dataDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(dataDir.c_str(), 0700);
  int fd = ::open(dbPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::string p = dbPath + suffix;
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
      ::chmod(p.c_str(), 0600);
  }
}

}  // namespace

namespace {

std::mutex& problemMutex() {
  static auto* m = new std::mutex();
  return *m;
}
StartupProblem& problemSlot() {
  static auto* p = new StartupProblem();
  return *p;
}
void setStartupProblem(StartupProblem p) {
  std::lock_guard lock(problemMutex());
  problemSlot() = std::move(p);
}

// The problem an SQLite error shows about the file (Kind::None for a passing one, such as a lock).
StartupProblem::Kind problemOf(const Err& e) {
  switch (sqliteCode(e)) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return StartupProblem::Kind::Damaged;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return StartupProblem::Kind::ReadOnly;
    case SQLITE_CANTOPEN: return StartupProblem::Kind::CannotOpen;
    default: return StartupProblem::Kind::None;
  }
}

const char* problemKey(StartupProblem::Kind kind) {
  switch (kind) {
    case StartupProblem::Kind::ReadOnly: return "common:errors.database_read_only";
    case StartupProblem::Kind::Damaged: return "common:errors.database_damaged";
    case StartupProblem::Kind::CannotOpen: return "common:errors.database_cannot_open";
    case StartupProblem::Kind::Moved: return "common:errors.database_moved";
    case StartupProblem::Kind::MovedUnsaved: return "common:errors.database_moved_unsaved";
    case StartupProblem::Kind::RestoreInterrupted: return "common:errors.database_restore_interrupted";
    case StartupProblem::Kind::None: break;
  }
  return "";
}

json problemArgs(const StartupProblem& p) {
  json args = {{"path", p.path}, {"detail", p.detail}};
  if (!p.kept.empty()) args["kept"] = p.kept;
  return args;
}

std::string problemKeyOf(const StartupProblem& p) {
  if (p.kind == StartupProblem::Kind::Moved && !p.kept.empty()) return "common:errors.database_moved_kept";
  return problemKey(p.kind);
}

}  // namespace

std::string StartupProblem::message() const {
  if (kind == Kind::None) return "";
  return i18nmsg::Key(problemKeyOf(*this), problemArgs(*this));
}

Err StartupProblem::error() const {
  if (kind == Kind::None) return nullptr;
  return i18nmsg::New(problemKeyOf(*this), problemArgs(*this));
}

std::string StartupProblem::text() const {
  if (kind == Kind::None) return "";
  if (kind == Kind::RestoreInterrupted)
    return "Ferryline was stopped while it wrote back the database file " + path +
           ", which had been removed while it ran; what it had written is kept as " + kept;
  if (kind == Kind::Moved || kind == Kind::MovedUnsaved) {
    std::string t = "The database file " + path + " or its log was removed or replaced while Ferryline ran; ";
    if (kind == Kind::MovedUnsaved) return t + "writing what Ferryline holds back failed so far (" + detail + ")";
    return t + "what Ferryline held was written back there" +
           (kept.empty() ? "" : "; the file found there is kept as " + kept);
  }
  const char* what = kind == Kind::ReadOnly  ? "The database cannot be written: "
                     : kind == Kind::Damaged ? "The database file is damaged: "
                                             : "The database cannot be opened: ";
  return what + path + (detail.empty() ? "" : " (" + detail + ")");
}

StartupProblem startupProblem() {
  std::lock_guard lock(problemMutex());
  return problemSlot();
}

namespace {
// The problem an SQLite error shows about db's file, or none.
StartupProblem problemFrom(Db& db, const Err& e) {
  StartupProblem::Kind kind = problemOf(e);
  if (kind == StartupProblem::Kind::None) return {};
  return {kind, db.path(), errText(e), ""};
}
}  // namespace

StartupProblem checkDatabase(Db& db) {
  // The probe's own error undoes the write; any other error is the database's. Its transaction
  // reads the file's header and schema, where SQLite finds a file cut short.
  static const Err kUndo = makeError("undo the write probe");
  Err e = db.transaction([&]() -> Err {
    if (Err w = db.execScript("CREATE TABLE ferry_write_probe (x)")) return w;
    return kUndo;
  });
  return e == kUndo ? StartupProblem{} : problemFrom(db, e);
}

StartupProblem checkIntegrity(Db& db) {
  std::vector<Row> rows;
  if (Err e = db.query("PRAGMA quick_check", {}, rows)) {
    // Only damage is the check's to find (a check that could not read says nothing of the file).
    StartupProblem p = problemFrom(db, e);
    return p.kind == StartupProblem::Kind::Damaged ? p : StartupProblem{};
  }
  if (rows.size() == 1 && rows[0].text("quick_check") == "ok") return {};
  return {StartupProblem::Kind::Damaged, db.path(), rows.empty() ? std::string() : rows[0].text("quick_check"), ""};
}

StartupProblem checkWholeDatabase() {
  auto db = handle();
  if (!db || startupProblem().stopsRuns()) return {};
  Err err;
  // A connection of its own, which only reads: the writer and the lists go on beside it.
  auto reader = Db::openReader(db->path(), &err);
  if (!reader) return {};
  StartupProblem p = checkIntegrity(*reader);
  if (p) {
    std::lock_guard lock(problemMutex());
    if (!problemSlot().stopsRuns()) problemSlot() = p;
  }
  return p;
}

StartupProblem watchDatabaseFile() {
  auto db = handle();
  if (!db) return {};
  StartupProblem was = startupProblem();
  bool retry = was.kind == StartupProblem::Kind::MovedUnsaved;
  if (!retry && !db->placement().moved()) return {};
  // The problem's readers wait while what the writer holds is put back: no run starts meanwhile,
  // and what they read afterwards is how it went.
  std::lock_guard lock(problemMutex());
  StartupProblem p{StartupProblem::Kind::Moved, db->path(), "", ""};
  if (Err e = db->restoreAtPath(&p.kept)) {
    p.kind = StartupProblem::Kind::MovedUnsaved;
    p.detail = errText(e);
  }
  if (retry && p.kind == was.kind && p.detail == was.detail) return {};  // nothing new to tell
  // A start-up problem of the file itself stays what the banner says (the move is told on the console).
  StartupProblem::Kind k = problemSlot().kind;
  if (k == StartupProblem::Kind::None || k == StartupProblem::Kind::Moved || k == StartupProblem::Kind::MovedUnsaved ||
      k == StartupProblem::Kind::RestoreInterrupted)
    problemSlot() = p;
  return p;
}

namespace {

// The restore copies beside the database that a stopped program left: whole ones (".restored-") and
// those it was still writing (".restore-"), without their journals.
struct LeftRestores {
  std::vector<std::string> whole, unfinished;
};
LeftRestores leftRestores(const std::string& dataDir) {
  LeftRestores out;
  DIR* d = ::opendir(dataDir.c_str());
  if (!d) return out;
  auto endsWith = [](const std::string& s, const char* tail) {
    size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
  };
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (endsWith(name, "-journal") || endsWith(name, "-wal") || endsWith(name, "-shm")) continue;
    if (name.rfind("ferry.db.restored-", 0) == 0) out.whole.push_back(dataDir + "/" + name);
    if (name.rfind("ferry.db.restore-", 0) == 0) out.unfinished.push_back(dataDir + "/" + name);
  }
  ::closedir(d);
  return out;
}

// A whole copy goes where the database was: what stands at the path is moved aside with its log,
// the old -wal and -shm go (no log of theirs is applied to the copy). The file moved aside, or "".
std::string putRestoreInPlace(const std::string& copy, const std::string& dbPath, Err* err) {
  std::string aside;
  struct stat st {};
  if (::lstat(dbPath.c_str(), &st) == 0) {
    aside = dbPath + ".replaced-" + std::to_string(::time(nullptr));
    if (std::rename(dbPath.c_str(), aside.c_str()) != 0) {
      *err = gocompat::errnoError("rename " + dbPath, errno);
      return "";
    }
    std::rename((dbPath + "-wal").c_str(), (aside + "-wal").c_str());
  }
  for (const char* suffix : {"-wal", "-shm"}) ::unlink((dbPath + suffix).c_str());
  if (std::rename(copy.c_str(), dbPath.c_str()) != 0) *err = gocompat::errnoError("rename " + copy, errno);
  return aside;
}

// What an interrupted restore left, dealt with before the database opens (see InitDB).
struct SettledRestore {
  bool finished = false;   // a whole copy was put in place
  std::string aside;       // the file it found at the path, moved aside ("" none)
  StartupProblem problem;  // an unfinished copy, kept: the start's problem
};
SettledRestore settleLeftRestore(const std::string& dataDir, const std::string& dbPath) {
  LeftRestores left = leftRestores(dataDir);
  SettledRestore out;
  for (const auto& copy : left.whole) {
    Err err;
    std::string aside = putRestoreInPlace(copy, dbPath, &err);
    if (err) {
      log::error("an interrupted restore of %s is not finished: %s", dbPath.c_str(), errText(err).c_str());
      continue;
    }
    out.finished = true, out.aside = aside;
    log::warn("the restore of %s that a stopped Ferryline began is finished%s", dbPath.c_str(),
              aside.empty() ? "" : ("; the file found there is kept as " + aside).c_str());
    break;  // one copy is the database; any other stays where it is
  }
  for (const auto& copy : left.unfinished) {
    std::string kept = dbPath + ".unfinished-" + std::to_string(::time(nullptr));
    if (std::rename(copy.c_str(), kept.c_str()) != 0) kept = copy;
    std::rename((copy + "-journal").c_str(), (kept + "-journal").c_str());
    out.problem = {StartupProblem::Kind::RestoreInterrupted, dbPath, "", kept};  // said by start-up step 21
  }
  return out;
}

}  // namespace

Err InitDB() {
  setStartupProblem({});
  std::string home = platform::homeDir();
  if (home.empty()) home = ".";
  std::string dataDir = home == "." ? home + "/.ferry" : platform::dataDir();
  std::string dbPath = dataDir + "/ferry.db";
  if (Err e = gocompat::mkdirAll(dataDir, 0700)) {
    setStartupProblem({StartupProblem::Kind::CannotOpen, dbPath, errText(e), ""});
    return wrapError("创建数据目录失败: ", e);
  }
  SettledRestore restore = settleLeftRestore(dataDir, dbPath);
  std::string legacyPath = home + "/.ferryline/ferryline.db";
  std::string marker = dataDir + "/" + kRetryMarker;

  // One-time copy of the legacy database. A failed copy is retried at the next start as long as
  // the database made meanwhile holds nothing of the user's.
  Err copyErr;
  struct stat st {};
  bool dbMissing = ::stat(dbPath.c_str(), &st) != 0 && errno == ENOENT;
  bool retry = !dbMissing && ::access(marker.c_str(), F_OK) == 0;
  bool legacyFile = ::stat(legacyPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  if (retry && !(legacyFile && holdsNoUserData(dbPath))) {
    ::unlink(marker.c_str());
    retry = false;
  }
  if ((dbMissing || retry) && legacyFile) {
    copyErr = copyLegacyDatabase(legacyPath, dbPath);
    if (copyErr) {
      if (FILE* f = std::fopen(marker.c_str(), "w")) std::fclose(f);
    } else {
      ::unlink(marker.c_str());
    }
  }

  keepDataPrivate(dataDir, dbPath);
  Err err;
  auto db = Db::open(dbPath, &err);
  if (!db) {
    StartupProblem::Kind kind = problemOf(err);
    setStartupProblem(
        {kind == StartupProblem::Kind::None ? StartupProblem::Kind::CannotOpen : kind, dbPath, errText(err), ""});
    return wrapError("连接数据库失败: ", err);
  }
  setHandle(db);
  // Before anything is written: a damaged file is left as it is, one that cannot be written is
  // still read.
  if (StartupProblem p = checkDatabase(*db)) {
    setStartupProblem(p);
    return i18nmsg::Wrap(problemKey(p.kind), {{"path", p.path}}, makeError(p.detail));
  }
  if (Err e = migrate(*db)) return wrapError("迁移表结构失败: ", e);
  initDefaultConfig();
  if (restore.problem) setStartupProblem(restore.problem);
  if (restore.finished)
    ignoreErr(
        AppendLogI18n("warning", restore.aside.empty() ? "database_restore_finished" : "database_restore_finished_kept",
                      {{"path", dbPath}, {"kept", restore.aside}}, "app"),
        "the restore is told on the console already");
  if (copyErr) {
    log::warn("legacy database copy failed: %s", errText(copyErr).c_str());
    ignoreErr(AppendLogI18n("warning", "legacy_copy_failed", {{"detail", errText(copyErr)}}, "app"),
              "the warning is on the console already");
  }
  return nullptr;
}

void ensureItemLookupIndex(const std::shared_ptr<Db>& db) {
  static std::mutex mu;
  static std::weak_ptr<Db> done;
  if (!db) return;
  std::lock_guard lk(mu);
  if (done.lock() == db) return;
  if (!db->exec("CREATE INDEX IF NOT EXISTS idx_download_items_task_message ON download_items(task_id, message_id)"))
    done = db;
}

}  // namespace ferry::database

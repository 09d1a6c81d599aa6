// Opening the database at start-up: data folder, one-time copy of the legacy database, open, a
// check that the file is whole and can be written, additive migration and the default settings.
#pragma once
#include <memory>
#include <string>

#include "core/db/db.h"

namespace ferry::database {

// What stops the database from being used, as found at start-up.
// Moved: the open database or its -wal was deleted or replaced while the program ran, and what it
// held was written back to the path (`kept`: where a file found in the database's place was moved,
// "" when none); MovedUnsaved: the same, but writing it back failed so far (`detail` says why).
// RestoreInterrupted: the program that was writing it back was stopped before its copy was whole;
// that copy is `kept`, and the database at the path is what this start found there (often a new,
// empty one).
struct StartupProblem {
  enum class Kind { None, ReadOnly, Damaged, CannotOpen, Moved, MovedUnsaved, RestoreInterrupted };
  Kind kind = Kind::None;
  std::string path;    // the database file
  std::string detail;  // SQLite's text of the failure
  std::string kept;
  explicit operator bool() const { return kind != Kind::None; }
  // Whether no engine run may start meanwhile (an interrupted restore is told, the database works).
  bool stopsRuns() const { return kind != Kind::None && kind != Kind::RestoreInterrupted; }
  // The message key naming the file and what is wrong ("common:errors.database_read_only",
  // "common:errors.database_damaged", "common:errors.database_cannot_open",
  // "common:errors.database_moved", "common:errors.database_moved_kept",
  // "common:errors.database_moved_unsaved", "common:errors.database_restore_interrupted"), with the
  // arguments `path` and `detail` (and `kept`).
  std::string message() const;
  // The same as an error, which the engine runs that are refused meanwhile end with.
  Err error() const;
  // The same as one English sentence, for the console.
  std::string text() const;
};

// Opens ~/.ferry/ferry.db into the shared handle. A restore of the file (Db::restoreAtPath) that a
// stopped program left is dealt with first: a whole copy is put in place, as that program would
// have, and said on the console and in the journal; an unfinished one is kept aside and becomes the
// start's problem (RestoreInterrupted), so the user hears of it. Errors: "创建数据目录失败: ...",
// "连接数据库失败: ..." (handle stays empty), the message key of a file that is no database, is cut
// short or cannot be written (handle set; nothing is written to the file, nor is it replaced) and
// "迁移表结构失败: ..." (handle set). A database that cannot be used is also kept as startupProblem().
// Its cost does not grow with the database: it reads the header and the schema only.
Err InitDB();

// Whether an open database can be written (a write in a transaction that is rolled back), decided
// by SQLite's result codes; the write reads the file's header and schema, so a file that is no
// database or is cut short shows here too. It reads nothing else of the file: InitDB runs it, and
// the whole file is checked later (checkWholeDatabase). A database held by another writer is no
// problem.
StartupProblem checkDatabase(Db& db);

// Whether every page of an open database reads as it should (SQLite's quick integrity check): a
// pass over the whole file.
StartupProblem checkIntegrity(Db& db);

// The integrity check of the shared handle's file on a read-only connection of its own, so the
// writer and the lists go on meanwhile; a damaged file becomes startupProblem(). Nothing when the
// database is not open or a problem is already known.
StartupProblem checkWholeDatabase();

// What the last InitDB, or the whole-file check after it, or the watch of the file's place found
// wrong with the database (Kind::None when it is usable or not opened yet).
StartupProblem startupProblem();

// The watch of the shared handle's files (Db::placement), one look: when the database, its -wal or
// its -shm is no longer the file at its path, what the handle holds is put back at the path
// (Db::restoreAtPath) while the problem's readers wait, and the problem becomes Moved (from then on
// no engine run starts); a failure to put it back (MovedUnsaved) is tried again at the next look.
// Returns the problem when this look set or changed it, else Kind::None.
StartupProblem watchDatabaseFile();

// Creates missing tables, adds missing columns and indexes; never drops anything.
Err migrate(Db& db);

// Copies the legacy database into `dbPath` through SQLite's backup API: into a temporary file beside
// it, renamed into place only when the copy is complete. A failed copy leaves no file at `dbPath`.
Err copyLegacyDatabase(const std::string& legacyPath, const std::string& dbPath);

// The index (task_id, message_id) that the progress records' item lookups use; created once per
// database handle.
void ensureItemLookupIndex(const std::shared_ptr<Db>& db);

}  // namespace ferry::database

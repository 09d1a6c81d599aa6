// A thin layer over one SQLite connection: bound parameters only, cached statements, and
// transactions that hold the connection for their whole length (no other thread's statement can
// land inside one). SQL text is always a constant of the program; values travel as parameters.
// Besides the one writer, read-only connections of their own serve the long lists (WAL lets them
// read beside the writer), so a list never waits for the writer's lock nor holds it.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "support/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ferry::database {

using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;
// A parameter that borrows its text: for statements built and run at once on a hot path, where the
// caller's strings outlive the statement.
using ParamView = std::variant<std::nullptr_t, int64_t, double, std::string_view>;

// One result row. Columns are looked up by name; a missing or NULL column reads as empty/zero.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}
  const Value& get(std::string_view column) const;
  std::string text(std::string_view column) const;
  int64_t integer(std::string_view column) const;
  double real(std::string_view column) const;
  bool boolean(std::string_view column) const { return integer(column) != 0; }
  bool isNull(std::string_view column) const;
  bool isInteger(std::string_view column) const;
  const std::vector<Value>& values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
  mutable size_t next_ = 0;  // where the next lookup starts
};

// The current row of a running statement, its columns by index in select order. Texts are views of
// the statement's own buffers, valid until the next row; every column reads as Row reads it.
class RowView {
 public:
  int size() const { return columns_; }
  bool isNull(int i) const;
  bool isInteger(int i) const;
  std::string_view text(int i) const;
  int64_t integer(int i) const;
  double real(int i) const;
  bool boolean(int i) const { return integer(i) != 0; }
  Value value(int i) const;  // a copy

 private:
  friend class Db;
  RowView(sqlite3_stmt* st, int columns) : st_(st), columns_(columns), numberTexts_(static_cast<size_t>(columns)) {}
  sqlite3_stmt* st_;
  int columns_;
  mutable std::vector<std::string> numberTexts_;  // the texts of number columns read as text
};

class Db {
 public:
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens (creating when missing) the database file, sets WAL mode and a 5000 ms busy time-out,
  // and probes the file so that one that is no database fails here.
  static std::shared_ptr<Db> open(const std::string& path, Err* err);
  // A read-only connection to an existing database file (same busy time-out).
  static std::shared_ptr<Db> openReader(const std::string& path, Err* err);

  // Runs one statement. `changes` receives the number of rows it changed.
  Err exec(std::string_view sql, const std::vector<Value>& params = {}, int64_t* changes = nullptr);
  // The same with borrowed parameters.
  Err execView(std::string_view sql, std::span<const ParamView> params, int64_t* changes = nullptr);
  // Runs one INSERT and gives the new row's id (taken under the same lock as the statement).
  Err insert(std::string_view sql, const std::vector<Value>& params, int64_t* id);
  // Runs one query and appends its rows to `out`.
  Err query(std::string_view sql, const std::vector<Value>& params, std::vector<Row>& out);
  // Streams rows one at a time (no copy of the whole result).
  Err each(std::string_view sql, const std::vector<Value>& params, const std::function<void(const Row&)>& fn);
  // The same without a copy of any row: fn reads each row where the statement holds it.
  Err stream(std::string_view sql, const std::vector<Value>& params, const std::function<void(const RowView&)>& fn);
  // Runs fn inside BEGIN IMMEDIATE ... COMMIT; an error from fn (or from COMMIT) rolls back.
  // Statements that fn runs on this Db from the same thread are part of the transaction. Called
  // inside another transaction of the same thread, fn runs in a savepoint of it: an error rolls
  // back fn's own writes only, and they are committed with the outer transaction.
  Err transaction(const std::function<Err()>& fn);
  // Several statements without parameters (schema work).
  Err execScript(const std::string& sql);
  int64_t lastInsertId();
  std::string path() const { return path_; }
  // Hands back the cached pages that no open statement uses (the writer's cache fills over the runs
  // of a long session; a run's end gives it back). Nothing while a transaction is open.
  void releaseMemory();
  // The SQL texts of the statements this connection has prepared and keeps (to check their plans).
  std::vector<std::string> preparedStatements();

  // Copies the whole log into the database file and empties the log, waiting for readers up to
  // the busy time-out (a clean stop: the database file alone then holds the data). The writer also
  // does this by itself once no write has come for a second.
  Err checkpointAll();
  // Whether the files this connection has open are still the files at their paths. The database:
  // SQLite's own test of its open file against the path; the -wal and -shm: their device and inode
  // when the connection opened them against the path's now. A file that was deleted, or that another
  // file took the place of, counts as moved.
  struct Placement {
    bool db = false, wal = false, shm = false;
    bool moved() const { return db || wal || shm; }
  };
  Placement placement();
  // Puts what this connection holds (the database as it reads it, its log included) back at its
  // path as a whole database file and goes on there: a copy beside the path, renamed into place, a
  // file that had taken the database's place moved aside to *kept ("" when there was none), the
  // -wal and -shm of the old files removed, and the connection opened again on the new file. The
  // statements of the old connection are dropped; readers of the old files are not handed out
  // again. On an error nothing at the path has changed and the old connection goes on.
  Err restoreAtPath(std::string* kept);
  // Counts the times the connection was moved to a new file (readers of an older one are stale).
  uint64_t generation() const { return generation_.load(); }

 private:
  friend std::shared_ptr<Db> reader();
  Db(sqlite3* db, std::string path);
  static std::unique_ptr<Db> connect(const std::string& path, int flags, Err* err);
  static sqlite3* rawConnect(const std::string& path, int flags, Err* err);
  // The writer's settings, its checkpoint hook and the identity of its -wal and -shm.
  void configureWriter();
  Err prepare(std::string_view sql, const std::vector<Value>& params, sqlite3_stmt** out);
  Err prepare(std::string_view sql, std::span<const ParamView> params, sqlite3_stmt** out);
  Err statement(std::string_view sql, sqlite3_stmt** out);
  template <class P>
  Err execWith(std::string_view sql, const P& params, int64_t* changes);
  Err lastError(const char* what);

  class Checkpointer;
  std::unique_ptr<Checkpointer> checkpointer_;  // the writer's (open); stopped before the handle closes
  sqlite3* db_;
  std::string path_;
  std::recursive_mutex mu_;
  int depth_ = 0;  // transactions open on this connection (guarded by mu_)
  struct FileId {
    bool known = false;
    unsigned long long dev = 0, ino = 0;
  };
  FileId walId_, shmId_;  // the writer's log and shared memory as it opened them (guarded by mu_)
  std::atomic<uint64_t> generation_{0};
  static FileId identityOf(const std::string& path);
  // Statements by their SQL text, found without copying the text of each call.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

// Process-wide SQLite settings. Call first thing in main, before any thread starts: SQLite takes
// them only before its first use, and not while another thread uses it.
void configureSqliteAtStart();

// The process-wide handle: empty until the database file has been opened at start-up.
std::shared_ptr<Db> handle();
void setHandle(std::shared_ptr<Db> db);
// A read-only connection to the handle's file for one list, taken from a small pool and given back
// when the last copy is dropped; the handle itself when no reader can be opened (null without a
// handle). Never use it for writes.
std::shared_ptr<Db> reader();

// An error reported by SQLite: its text and its extended result code.
class SqliteError final : public ErrorValue {
 public:
  SqliteError(std::string text, int code) : text_(std::move(text)), code_(code) {}
  std::string text() const override { return text_; }
  int code() const { return code_; }

 private:
  std::string text_;
  int code_;
};
// The primary result code (SQLITE_READONLY, SQLITE_CORRUPT...) of the first SQLite error along the
// chain of causes; 0 (SQLITE_OK) when there is none.
int sqliteCode(const Err& e);

// The error of operations that need the database while it is not open.
Err notInitialized();  // "database not initialized"

}  // namespace ferry::database

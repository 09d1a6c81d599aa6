#include "core/db/db.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <utility>

#include "support/os.h"

namespace ferry::database {
namespace {
const Value kNull = nullptr;

std::mutex& handleMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::shared_ptr<Db>& handleSlot() {
  static auto* h = new std::shared_ptr<Db>();
  return *h;
}

// The conversions of a column read as another type, one for Row and RowView.
std::string integerText(int64_t n) { return std::to_string(n); }
std::string realText(double d) { return std::to_string(d); }
// "true" is 1; otherwise the leading number as std::stoll reads it, 0 when there is none or it is
// out of range. `p` ends with a NUL after its `size` bytes.
int64_t textInteger(const char* p, size_t size) {
  if (std::string_view(p, size) == "true") return 1;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(p, &end, 10);
  if (end == p || errno == ERANGE) return 0;
  return n;
}

struct Reset {
  sqlite3_stmt* st;
  ~Reset() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};
}  // namespace

const Value& Row::get(std::string_view column) const {
  // Readers mostly ask for the columns in their select order: the one after the last found first.
  const auto& names = *names_;
  size_t n = names.size();
  for (size_t k = 0; k < n; ++k) {
    size_t i = (next_ + k) % n;
    if (names[i] == column) {
      next_ = i + 1;
      return values_[i];
    }
  }
  return kNull;
}

std::string Row::text(std::string_view column) const {
  const Value& v = get(column);
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto n = std::get_if<int64_t>(&v)) return integerText(*n);
  if (auto d = std::get_if<double>(&v)) return realText(*d);
  return "";
}

int64_t Row::integer(std::string_view column) const {
  const Value& v = get(column);
  if (auto n = std::get_if<int64_t>(&v)) return *n;
  if (auto d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (auto s = std::get_if<std::string>(&v)) return textInteger(s->c_str(), s->size());
  return 0;
}

double Row::real(std::string_view column) const {
  const Value& v = get(column);
  if (auto d = std::get_if<double>(&v)) return *d;
  if (auto n = std::get_if<int64_t>(&v)) return static_cast<double>(*n);
  return 0;
}

bool Row::isNull(std::string_view column) const { return std::holds_alternative<std::nullptr_t>(get(column)); }
bool Row::isInteger(std::string_view column) const { return std::holds_alternative<int64_t>(get(column)); }

// Each column is read through its value in the statement (one look-up of the column per read).
// Blobs read as texts, as they always have.
bool RowView::isNull(int i) const { return sqlite3_value_type(sqlite3_column_value(st_, i)) == SQLITE_NULL; }
bool RowView::isInteger(int i) const { return sqlite3_value_type(sqlite3_column_value(st_, i)) == SQLITE_INTEGER; }

std::string_view RowView::text(int i) const {
  sqlite3_value* v = sqlite3_column_value(st_, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: return {};
    case SQLITE_INTEGER: return numberTexts_[size_t(i)] = integerText(sqlite3_value_int64(v));
    case SQLITE_FLOAT: return numberTexts_[size_t(i)] = realText(sqlite3_value_double(v));
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v))) : std::string_view();
    }
  }
}

int64_t RowView::integer(int i) const {
  sqlite3_value* v = sqlite3_column_value(st_, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: return 0;
    case SQLITE_INTEGER: return sqlite3_value_int64(v);
    case SQLITE_FLOAT: return static_cast<int64_t>(sqlite3_value_double(v));
    default: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return p ? textInteger(p, static_cast<size_t>(sqlite3_value_bytes(v))) : 0;
    }
  }
}

double RowView::real(int i) const {
  sqlite3_value* v = sqlite3_column_value(st_, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return static_cast<double>(sqlite3_value_int64(v));
    case SQLITE_FLOAT: return sqlite3_value_double(v);
    default: return 0;
  }
}

Value RowView::value(int i) const {
  sqlite3_value* v = sqlite3_column_value(st_, i);
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_value_int64(v));
    case SQLITE_FLOAT: return sqlite3_value_double(v);
    case SQLITE_NULL: return nullptr;
    default: return std::string(text(i));
  }
}

namespace {
// A connection whose close must not remove the log and shared memory by their names: names that
// may by then stand for another file's (the database put back at its path has its own).
void keepLogAtClose(sqlite3* conn) {
  int persist = 1;
  sqlite3_file_control(conn, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
}
}  // namespace

// Checkpoints of the writer's WAL on a thread of their own. SQLite's automatic checkpoint runs
// inside the commit that crosses its threshold and syncs the database file there, which stalls
// that writer (a batch run's output reader) for tens of milliseconds; here the writer's WAL hook
// only notes the commit, and another connection copies the pages back meanwhile: a passive
// checkpoint once the log reaches kFrames, and once no write has come for kIdle a checkpoint that
// also empties the log, so an idle program's database file alone holds its data.
class Db::Checkpointer {
 public:
  explicit Checkpointer(std::string path) : path_(std::move(path)) {}
  ~Checkpointer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // From the writer's commit: cheap, never waits for a checkpoint.
  void written(int frames) {
    lastWrite_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    bool full = frames >= kFrames;
    if (!full && dirty_.load(std::memory_order_relaxed)) return;  // the thread knows already
    std::lock_guard lock(mu_);
    dirty_ = true;
    if (full) wanted_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_one();
  }
  // The database was put back at its path as a new file: the next checkpoint connects to it.
  void reconnect() {
    std::lock_guard lock(mu_);
    reconnect_ = true;
  }
  // The size at which SQLite's own automatic checkpoint would run.
  static constexpr int kFrames = 1000;
  static constexpr std::chrono::milliseconds kIdle{1000};

 private:
  std::chrono::nanoseconds sinceWrite() const {
    return std::chrono::steady_clock::now().time_since_epoch() -
           std::chrono::steady_clock::duration(lastWrite_.load(std::memory_order_relaxed));
  }
  void run() {
    sqlite3* conn = nullptr;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return wanted_ || dirty_ || stop_; });
      if (stop_) break;
      int mode = SQLITE_CHECKPOINT_PASSIVE;
      if (wanted_) {
        wanted_ = false;
      } else if (auto since = sinceWrite(); since < kIdle) {
        cv_.wait_for(lock, kIdle - since, [&] { return wanted_ || stop_; });
        continue;
      } else {
        dirty_ = false;
        mode = SQLITE_CHECKPOINT_TRUNCATE;
      }
      bool fresh = std::exchange(reconnect_, false);
      lock.unlock();
      if (fresh) sqlite3_close_v2(std::exchange(conn, nullptr));
      if (!conn) conn = connectLog();
      // Passive copies what no reader still needs and never waits; the idle one waits for no one
      // either (no busy time-out): a reader or writer in the way leaves it for the next idle span.
      int rc = conn ? sqlite3_wal_checkpoint_v2(conn, nullptr, mode, nullptr, nullptr) : SQLITE_CANTOPEN;
      lock.lock();
      if (mode == SQLITE_CHECKPOINT_TRUNCATE && rc != SQLITE_OK) {
        // Another idle second before the next try.
        dirty_ = true;
        lastWrite_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      }
    }
    lock.unlock();
    sqlite3_close_v2(conn);
  }
  // The checkpoint's own connection (null when it cannot be had now: the next request tries again).
  // Its first read opens the log: until then it does not know that the file is in WAL mode.
  sqlite3* connectLog() {
    sqlite3* conn = rawConnect(path_, SQLITE_OPEN_READWRITE, nullptr);
    if (!conn) return nullptr;
    sqlite3_busy_timeout(conn, 0);
    // Its close never removes the log: it is never the last connection of the writer's files, and
    // after the files were put back at the path it may be the last of the old ones.
    keepLogAtClose(conn);
    return conn;
  }
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false, stop_ = false, reconnect_ = false;
  std::atomic<bool> dirty_{false};
  std::atomic<std::chrono::steady_clock::rep> lastWrite_{0};
  std::thread thread_;
};

Db::Db(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

Db::~Db() {
  checkpointer_.reset();
  for (auto& [_, st] : cache_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

sqlite3* Db::rawConnect(const std::string& path, int flags, Err* err) {
  sqlite3* raw = nullptr;
  // Every Db serialises its own calls (mu_) and its handle never leaves it, so no connection needs
  // SQLite's own per-call mutex, which a write takes for every bind and a long list for every column.
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    int code = raw ? sqlite3_extended_errcode(raw) : rc;
    sqlite3_close_v2(raw);
    if (err) *err = std::make_shared<SqliteError>(msg, code);
    return nullptr;
  }
  sqlite3_busy_timeout(raw, 5000);
  // The probe: a file that is not a database fails on its first read.
  char* msg = nullptr;
  if (sqlite3_exec(raw, "PRAGMA schema_version;", nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(raw);
    sqlite3_free(msg);
    if (err) *err = std::make_shared<SqliteError>(text, sqlite3_extended_errcode(raw));
    sqlite3_close_v2(raw);
    return nullptr;
  }
  if (err) *err = nullptr;
  return raw;
}

std::unique_ptr<Db> Db::connect(const std::string& path, int flags, Err* err) {
  sqlite3* raw = rawConnect(path, flags, err);
  if (!raw) return nullptr;
  return std::unique_ptr<Db>(new Db(raw, path));
}

void configureSqliteAtStart() {
  // SQLite's memory statistics take a global mutex on every allocation; nothing here reads them.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

std::shared_ptr<Db> Db::open(const std::string& path, Err* err) {
  std::shared_ptr<Db> db = connect(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, err);
  if (!db) return db;
  db->checkpointer_ = std::make_unique<Checkpointer>(path);
  db->configureWriter();
  return db;
}

void Db::configureWriter() {
  // 16 MB of cached pages (SQLite's default is 2 MB): a large batch's items and their indexes stay
  // in memory through its run and its closing tally.
  ignoreErr(execScript("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-16384; "
                       "PRAGMA schema_version;"),
            "a file that cannot take these settings works without them; the start-up check reports one that "
            "cannot be written");
  // The hook takes the place of SQLite's automatic checkpoint (which is a WAL hook too).
  sqlite3_wal_hook(
      db_,
      [](void* ctx, sqlite3*, const char*, int frames) {
        static_cast<Checkpointer*>(ctx)->written(frames);
        return SQLITE_OK;
      },
      checkpointer_.get());
  // The log and the shared memory are open now (the last read was one in WAL mode).
  walId_ = identityOf(path_ + "-wal");
  shmId_ = identityOf(path_ + "-shm");
}

std::shared_ptr<Db> Db::openReader(const std::string& path, Err* err) {
  return connect(path, SQLITE_OPEN_READONLY, err);
}

Db::FileId Db::identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, (unsigned long long)st.st_dev, (unsigned long long)st.st_ino};
}

Err Db::checkpointAll() {
  std::lock_guard lock(mu_);
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
    return lastError("checkpoint");
  return nullptr;
}

Db::Placement Db::placement() {
  std::lock_guard lock(mu_);
  Placement p;
  int moved = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK) p.db = moved != 0;
  auto gone = [](const FileId& was, const std::string& path) {
    if (!was.known) return false;
    FileId now = identityOf(path);
    return !now.known || now.dev != was.dev || now.ino != was.ino;
  };
  p.wal = gone(walId_, path_ + "-wal");
  p.shm = gone(shmId_, path_ + "-shm");
  return p;
}

namespace {
// Renames what stands at `from` to `to`; nothing when there is nothing.
bool moveAside(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return false;
  return std::rename(from.c_str(), to.c_str()) == 0;
}
void syncFolderOf(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) ::fsync(fd), ::close(fd);
}
}  // namespace

Err Db::restoreAtPath(std::string* kept) {
  std::lock_guard lock(mu_);
  if (kept) kept->clear();
  Placement was;
  int moved = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK) was.db = moved != 0;
  FileId walNow = identityOf(path_ + "-wal"), shmNow = identityOf(path_ + "-shm");
  auto same = [](const FileId& a, const FileId& b) { return a.known && b.known && a.dev == b.dev && a.ino == b.ino; };
  // 1. The whole database as this connection reads it, into a new file beside the path (made first
  //    with the database's own mode; the folder too when it went).
  std::string dir = path_.substr(0, path_.rfind('/') == std::string::npos ? 0 : path_.rfind('/'));
  if (!dir.empty()) ignoreErr(gocompat::mkdirAll(dir, 0700), "the copy below says what is wrong");
  std::string copy = path_ + ".restore-" + std::to_string(::getpid());
  for (const char* suffix : {"", "-journal"}) ::unlink((copy + suffix).c_str());
  int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return gocompat::errnoError("create " + copy, errno);
  ::close(fd);
  sqlite3* dst = nullptr;
  std::string failed;
  if (sqlite3_open_v2(copy.c_str(), &dst, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    failed = dst ? sqlite3_errmsg(dst) : "out of memory";
  } else if (sqlite3_backup* b = sqlite3_backup_init(dst, "main", db_, "main"); !b) {
    failed = sqlite3_errmsg(dst);
  } else {
    int rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) failed = sqlite3_errstr(sqlite3_errcode(dst) != SQLITE_OK ? sqlite3_errcode(dst) : rc);
  }
  if (failed.empty() && sqlite3_close_v2(dst) != SQLITE_OK) failed = "close the copy";
  if (!failed.empty()) {
    if (dst) sqlite3_close_v2(dst);
    for (const char* suffix : {"", "-journal"}) ::unlink((copy + suffix).c_str());
    return makeError("copy the database to " + copy + ": " + failed);
  }
  // The copy is whole: under this name a start after a crash from here on finishes the restore (a
  // ".restore-" copy is one that was still being written).
  std::string whole = path_ + ".restored-" + std::to_string(::getpid());
  if (std::rename(copy.c_str(), whole.c_str()) != 0) {
    Err e = gocompat::errnoError("rename " + copy, errno);
    ::unlink(copy.c_str());
    return e;
  }
  syncFolderOf(path_);
  copy = whole;
  // 2. What took the database's place is kept aside (with its log, so the two still belong
  //    together); the old files' -wal and -shm go, so no log of theirs is ever applied to the copy.
  std::string aside = path_ + ".replaced-" + std::to_string(::time(nullptr));
  bool foreignWal = walNow.known && !same(walNow, walId_);
  if (was.db && moveAside(path_, aside)) {
    if (kept) *kept = aside;
    if (foreignWal) moveAside(path_ + "-wal", aside + "-wal");
  }
  if (walNow.known && !(foreignWal && kept && !kept->empty())) ::unlink((path_ + "-wal").c_str());
  if (shmNow.known) ::unlink((path_ + "-shm").c_str());
  if (std::rename(copy.c_str(), path_.c_str()) != 0) {
    Err e = gocompat::errnoError("rename " + copy, errno);
    ::unlink(copy.c_str());
    return e;
  }
  syncFolderOf(path_);
  // 3. The connection goes on at the path. The old one keeps its files to itself (its log is never
  //    removed by name), and readers of the old files are not handed out again.
  Err err;
  sqlite3* fresh = rawConnect(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &err);
  if (!fresh) return err;
  for (auto& [_, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
  keepLogAtClose(db_);  // what is at the path now is not its to remove
  sqlite3_close_v2(std::exchange(db_, fresh));
  configureWriter();
  if (checkpointer_) checkpointer_->reconnect();
  generation_++;
  return nullptr;
}

Err Db::lastError(const char* what) {
  std::string msg = sqlite3_errmsg(db_);
  return std::make_shared<SqliteError>(what ? std::string(what) + ": " + msg : msg, sqlite3_extended_errcode(db_));
}

Err Db::statement(std::string_view sql, sqlite3_stmt** out) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    *out = it->second;
    return nullptr;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
    return lastError(nullptr);
  cache_.emplace(std::string(sql), st);
  *out = st;
  return nullptr;
}

namespace {
// Texts are bound without a copy: every caller keeps its parameters until the statement has run,
// and the statement's bindings are cleared when it is reset.
template <class Text, class P>
void bindAll(sqlite3_stmt* st, const P& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    const auto& v = params[i];
    if (std::holds_alternative<std::nullptr_t>(v))
      sqlite3_bind_null(st, idx);
    else if (auto n = std::get_if<int64_t>(&v))
      sqlite3_bind_int64(st, idx, *n);
    else if (auto d = std::get_if<double>(&v))
      sqlite3_bind_double(st, idx, *d);
    else {
      const Text& s = std::get<Text>(v);
      sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    }
  }
}
}  // namespace

void Db::releaseMemory() {
  std::lock_guard lock(mu_);
  if (depth_ == 0) sqlite3_db_release_memory(db_);
}

std::vector<std::string> Db::preparedStatements() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(cache_.size());
  for (const auto& [sql, st] : cache_) out.push_back(sql);
  return out;
}

Err Db::prepare(std::string_view sql, const std::vector<Value>& params, sqlite3_stmt** out) {
  if (Err e = statement(sql, out)) return e;
  bindAll<std::string>(*out, params);
  return nullptr;
}

Err Db::prepare(std::string_view sql, std::span<const ParamView> params, sqlite3_stmt** out) {
  if (Err e = statement(sql, out)) return e;
  bindAll<std::string_view>(*out, params);
  return nullptr;
}

template <class P>
Err Db::execWith(std::string_view sql, const P& params, int64_t* changes) {
  std::lock_guard lock(mu_);
  sqlite3_stmt* st = nullptr;
  if (Err e = prepare(sql, params, &st)) return e;
  Reset reset{st};
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return lastError(nullptr);
  if (changes) *changes = sqlite3_changes64(db_);
  return nullptr;
}

Err Db::exec(std::string_view sql, const std::vector<Value>& params, int64_t* changes) {
  return execWith(sql, params, changes);
}

Err Db::execView(std::string_view sql, std::span<const ParamView> params, int64_t* changes) {
  return execWith(sql, params, changes);
}

Err Db::insert(std::string_view sql, const std::vector<Value>& params, int64_t* id) {
  std::lock_guard lock(mu_);
  Err e = exec(sql, params);
  if (!e && id) *id = sqlite3_last_insert_rowid(db_);
  return e;
}

Err Db::stream(std::string_view sql, const std::vector<Value>& params, const std::function<void(const RowView&)>& fn) {
  std::lock_guard lock(mu_);
  sqlite3_stmt* st = nullptr;
  if (Err e = prepare(sql, params, &st)) return e;
  Reset reset{st};
  RowView row(st, sqlite3_column_count(st));
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) fn(row);
  if (rc != SQLITE_DONE) return lastError(nullptr);
  return nullptr;
}

Err Db::each(std::string_view sql, const std::vector<Value>& params, const std::function<void(const Row&)>& fn) {
  std::shared_ptr<std::vector<std::string>> names;
  return stream(sql, params, [&](const RowView& view) {
    int n = view.size();
    if (!names) {
      names = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < n; ++i) names->push_back(sqlite3_column_name(view.st_, i));
    }
    std::vector<Value> values;
    values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(view.value(i));
    fn(Row(names, std::move(values)));
  });
}

Err Db::query(std::string_view sql, const std::vector<Value>& params, std::vector<Row>& out) {
  return each(sql, params, [&](const Row& r) { out.push_back(r); });
}

Err Db::transaction(const std::function<Err()>& fn) {
  std::lock_guard lock(mu_);
  const bool nested = depth_ > 0;
  if (Err e = execScript(nested ? "SAVEPOINT nested" : "BEGIN IMMEDIATE")) return e;
  ++depth_;
  struct Depth {
    int& d;
    ~Depth() { --d; }
  } depth{depth_};
  Err e = fn();
  if (nested) {
    if (e) ignoreErr(execScript("ROLLBACK TO nested"), "fn's error is returned; the outer transaction rolls back");
    ignoreErr(execScript("RELEASE nested"), "an open savepoint ends with the outer transaction");
    return e;
  }
  if (!e) e = execScript("COMMIT");
  if (e) ignoreErr(execScript("ROLLBACK"), "the error that ended the transaction is returned");
  return e;
}

Err Db::execScript(const std::string& sql) {
  std::lock_guard lock(mu_);
  char* msg = nullptr;
  if (int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg); rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return std::make_shared<SqliteError>(text, sqlite3_extended_errcode(db_) ? sqlite3_extended_errcode(db_) : rc);
  }
  return nullptr;
}

int64_t Db::lastInsertId() {
  std::lock_guard lock(mu_);
  return sqlite3_last_insert_rowid(db_);
}

std::shared_ptr<Db> handle() {
  std::lock_guard lock(handleMutex());
  return handleSlot();
}

void setHandle(std::shared_ptr<Db> db) {
  std::lock_guard lock(handleMutex());
  handleSlot() = std::move(db);
}

namespace {
// Idle readers of the handle's file; emptied when the handle changes.
struct ReaderPool {
  std::mutex mu;
  std::string path;
  uint64_t generation = 0;  // of the writer whose file the idle readers read
  std::vector<std::unique_ptr<Db>> idle;
};
ReaderPool& readerPool() {
  static auto* p = new ReaderPool();
  return *p;
}
constexpr size_t kIdleReaders = 4;
}  // namespace

std::shared_ptr<Db> reader() {
  auto writer = handle();
  if (!writer) return nullptr;
  const std::string path = writer->path();
  const uint64_t generation = writer->generation();
  auto& pool = readerPool();
  std::unique_ptr<Db> conn;
  {
    std::lock_guard lk(pool.mu);
    if (pool.path != path || pool.generation != generation)
      pool.idle.clear(), pool.path = path, pool.generation = generation;
    if (!pool.idle.empty()) conn = std::move(pool.idle.back()), pool.idle.pop_back();
  }
  if (!conn) conn = Db::connect(path, SQLITE_OPEN_READONLY, nullptr);
  if (!conn) return writer;
  Db* raw = conn.release();
  return std::shared_ptr<Db>(raw, [path, generation](Db* db) {
    auto& pool = readerPool();
    std::unique_ptr<Db> owned(db);
    std::lock_guard lk(pool.mu);
    if (pool.path == path && pool.generation == generation && pool.idle.size() < kIdleReaders)
      pool.idle.push_back(std::move(owned));
  });
}

int sqliteCode(const Err& e) {
  auto found = findError<SqliteError>(e);
  return found ? found->code() & 0xff : SQLITE_OK;
}

Err notInitialized() { return makeError("database not initialized"); }

}  // namespace ferry::database

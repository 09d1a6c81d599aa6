// The start of `ferryline --listen` over a database of 10,000, 100,000 and 1,000,000 download items
// (FERRY_BENCH_ONLY=10000|100000|1000000 picks one): the time from the spawn to the start line, which
// comes once every start-up step has run (the window would be shown), warm (the database file in the
// page cache, after one start that is not counted) and cold (the database file dropped from the page
// cache first). Beside it the bytes the process had read by then (/proc/PID/io rchar) against the
// database's size: a start that passes over the whole database before it is ready reads about as much
// as the file holds. Then (FERRY_BENCH_ONLY=planted) the start with 200,000 files named like the
// program's own in its TMPDIR. Min and median of 3 rounds; prints its figures, asserts nothing.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "bench/app_harness.h"

using namespace bench;

namespace {

constexpr int64_t kChat = 1700000101;
constexpr int kItemsPerTask = 1000;
FILE* gOut = stdout;
std::vector<std::string>* gHomes = nullptr;  // the session's

void exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql, msg ? msg : "?");
    std::exit(1);
  }
}

// A history of `items` downloads in batches of 1,000 (the last one paused with its items waiting),
// written with SQLite directly into the program's own schema.
void fillHistory(const std::string& dbPath, const std::string& home, int items) {
  sqlite3* db = nullptr;
  if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) std::exit(1);
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "BEGIN");
  sqlite3_stmt* task = nullptr;
  sqlite3_stmt* item = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO download_tasks (task_id, account_id, type, source, status, progress, total_files, "
                     "downloaded_files, download_path, skip_same, stats_json, created_at, completed_at) VALUES (?, 1, "
                     "'batch', ?, ?, ?, ?, ?, ?, 0, '', '2026-01-01 00:00:00+00:00', ?)",
                     -1, &task, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO download_items (task_id, source_task_id, account_id, dialog_id, message_id, "
                     "expected_name, ext, size, text, progress, status, saved_path, url, created_at, completed_at) "
                     "VALUES (?, '', 1, ?, ?, ?, 'bin', 4096, ?, ?, ?, ?, ?, '2026-01-01 00:00:00+00:00', ?)",
                     -1, &item, nullptr);
  std::string folder = home + "/dl/" + std::to_string(kChat), source = "chat:" + std::to_string(kChat);
  int tasks = (items + kItemsPerTask - 1) / kItemsPerTask;
  for (int t = 0; t < tasks; t++) {
    bool last = t == tasks - 1;
    std::string id = "bench-task-" + std::to_string(t);
    const char* status = last ? "paused" : "completed";
    sqlite3_bind_text(task, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(task, 2, source.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(task, 3, status, -1, SQLITE_STATIC);
    sqlite3_bind_double(task, 4, last ? 0 : 100);
    sqlite3_bind_int(task, 5, kItemsPerTask);
    sqlite3_bind_int(task, 6, last ? 0 : kItemsPerTask);
    sqlite3_bind_text(task, 7, folder.c_str(), -1, SQLITE_TRANSIENT);
    if (last)
      sqlite3_bind_null(task, 8);
    else
      sqlite3_bind_text(task, 8, "2026-01-01 01:00:00+00:00", -1, SQLITE_STATIC);
    sqlite3_step(task);
    sqlite3_reset(task);
    for (int k = 0; k < kItemsPerTask && t * kItemsPerTask + k < items; k++) {
      int64_t msg = int64_t(t) * kItemsPerTask + k + 1;
      std::string name = std::to_string(kChat) + "_" + std::to_string(msg) + "_f_" + std::to_string(msg) + ".bin";
      std::string text = "message " + std::to_string(msg) + " of the bench chat, with a few words of text";
      std::string saved = last ? "" : folder + "/" + name;
      std::string url = "https://t.me/c/" + std::to_string(kChat) + "/" + std::to_string(msg);
      sqlite3_bind_text(item, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(item, 2, kChat);
      sqlite3_bind_int64(item, 3, msg);
      sqlite3_bind_text(item, 4, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(item, 5, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(item, 6, last ? 0 : 100);
      sqlite3_bind_text(item, 7, last ? "waiting" : "completed", -1, SQLITE_STATIC);
      sqlite3_bind_text(item, 8, saved.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(item, 9, url.c_str(), -1, SQLITE_TRANSIENT);
      if (last)
        sqlite3_bind_null(item, 10);
      else
        sqlite3_bind_text(item, 10, "2026-01-01 00:30:00+00:00", -1, SQLITE_STATIC);
      sqlite3_step(item);
      sqlite3_reset(item);
    }
  }
  sqlite3_finalize(task);
  sqlite3_finalize(item);
  exec(db, "COMMIT");
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

// Drops the database's files from the page cache (written back first), as after a reboot.
void dropFromCache(const std::string& dbPath) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    int fd = open((dbPath + suffix).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
}

double megabytes(int64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

struct Start {
  double readyMs = 0;
  int64_t readBytes = 0;
};

Start startOnce(const Programs& p, const std::string& home) {
  App app;
  Start s;
  if (!app.start(p.app, home + "/app.log", &s.readyMs)) std::fprintf(gOut, "  the program gave no start line\n");
  s.readBytes = app.readBytes();
  app.stop();
  return s;
}

// A home with the account and `items` downloads; the database file's path.
std::string homeWithHistory(int items, std::string* dbPath) {
  std::string home = freshHome("startup-" + std::to_string(items), gHomes);
  writeWorld(home, kChat, 10, 256);
  must(ferry::database::handle()->exec(
           "INSERT INTO accounts (namespace, name, status, is_current) VALUES ('bench', 'b', 'active', 1)"),
       "insert account");
  *dbPath = ferry::database::handle()->path();
  // Every index the program makes, so that its first start does not build one (into a WAL that the
  // next start would read back).
  ferry::database::ensureItemLookupIndex(ferry::database::handle());
  ferry::database::setHandle(nullptr);
  if (items > 0) fillHistory(*dbPath, home, items);
  return home;
}

// What a warm start over no history reads before it is ready (the engine's installation is
// checked, the program's own files): the part of the reads that is not the database's.
double gBaselineReadMB = 0;

void benchEmpty(const Programs& p) {
  std::string dbPath, home = homeWithHistory(0, &dbPath);
  startOnce(p, home);  // installs the engine
  Figure warm, read;
  for (int round = 0; round < rounds(); round++) {
    Start s = startOnce(p, home);
    warm.add(s.readyMs), read.add(megabytes(s.readBytes));
  }
  gBaselineReadMB = read.min();
  std::fprintf(gOut, "no history: warm start min %.0f / median %.0f ms; read before ready min %.1f / median %.1f MB\n",
               warm.min(), warm.median(), read.min(), read.median());
  fs::remove_all(home);
}

void benchStart(const Programs& p, int items) {
  auto t0 = Clock::now();
  std::string dbPath, home = homeWithHistory(items, &dbPath);
  int64_t dbBytes = int64_t(fs::file_size(dbPath));
  std::fprintf(gOut, "%d items: database %.0f MB, written in %.1f s\n", items, megabytes(dbBytes),
               ms(Clock::now() - t0) / 1000);
  // The first start installs the engine and brings what an older build left up to date.
  Start first = startOnce(p, home);
  std::fprintf(gOut, "  first start (engine installed): %.0f ms\n", first.readyMs);
  Figure warm, warmRead, cold, coldRead;
  for (int round = 0; round < rounds(); round++) {
    Start w = startOnce(p, home);
    warm.add(w.readyMs), warmRead.add(megabytes(w.readBytes));
    dropFromCache(dbPath);
    Start c = startOnce(p, home);
    cold.add(c.readyMs), coldRead.add(megabytes(c.readBytes));
  }
  std::fprintf(gOut, "  warm start: min %.0f / median %.0f ms; read before ready min %.1f / median %.1f MB\n",
               warm.min(), warm.median(), warmRead.min(), warmRead.median());
  std::fprintf(gOut, "  cold start: min %.0f / median %.0f ms; read before ready min %.1f / median %.1f MB\n",
               cold.min(), cold.median(), coldRead.min(), coldRead.median());
  // Beyond what a start over no history reads, about the whole file, or a small part of it.
  double ownMB = warmRead.median() - gBaselineReadMB;
  std::fprintf(gOut, "  read before ready beyond a start over no history: %.1f MB of the %.0f MB file: %s\n", ownMB,
               megabytes(dbBytes), ownMB > megabytes(dbBytes) / 2 ? "a pass over the whole database" : "no whole pass");
  fs::remove_all(home);
}

// 200,000 files named like the program's own ("FRY-*.json") in the temporary folder the program is
// given (`TMPDIR`), as another user (uid 65534, where the benchmark runs as root) could leave them in
// a shared /tmp:
// the time to the start line beside a start with an empty temporary folder, the two alternating.
void benchPlanted(const Programs& p) {
  constexpr int kPlanted = 200000;
  std::string dbPath, home = homeWithHistory(0, &dbPath);
  std::string shared = home + "-shared-tmp";
  fs::create_directories(shared);
  for (int i = 0; i < kPlanted; i++) {
    std::string f = shared + "/FRY-export-planted-" + std::to_string(i) + ".json";
    int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    // Another user's where the benchmark may give them away (as root): no start removes them.
    [[maybe_unused]] int given = fchown(fd, 65534, 65534);
    close(fd);
  }
  startOnce(p, home);  // installs the engine
  Figure empty, planted;
  for (int round = 0; round < rounds(); round++) {
    setenv("TMPDIR", home.c_str(), 1);
    empty.add(startOnce(p, home).readyMs);
    setenv("TMPDIR", shared.c_str(), 1);
    planted.add(startOnce(p, home).readyMs);
  }
  setenv("TMPDIR", home.c_str(), 1);
  size_t left = 0;
  for (auto it = fs::directory_iterator(shared); it != fs::directory_iterator(); ++it) left++;
  std::fprintf(gOut,
               "%d planted files in TMPDIR: start min %.0f / median %.0f ms; empty TMPDIR min %.0f / median %.0f ms; "
               "planted files left %zu\n",
               kPlanted, planted.min(), planted.median(), empty.min(), empty.median(), left);
  fs::remove_all(shared);
  fs::remove_all(home);
}

}  // namespace

int main() {
  ferry::database::configureSqliteAtStart();
  Programs p;
  if (!findPrograms("bench_startup", &p)) return 0;
  Session session("bench-startup");
  gOut = session.out;
  gHomes = &session.homes;
  benchEmpty(p);
  for (int items : {10000, 100000, 1000000})
    if (selected(std::to_string(items))) benchStart(p, items);
  if (selected("planted")) benchPlanted(p);
  return 0;
}

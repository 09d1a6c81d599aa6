// Figures of the batch download: (1) StartBatchDownload over an export of 100,000 messages against a
// bare sqlite3 insert of the same rows in one transaction; (2) a batch of 20,000 small files through
// the stand-in engine at unlimited speed against the engine alone over the same export file, and the
// per-item cost at two task sizes. Prints its figures; asserts nothing.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <thread>
#include <vector>

#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/init.h"
#include "core/db/settings.h"
#include "tdl/nslock.h"
#include "tdl/client.h"
#include "tdl/export.h"

#ifndef FERRY_ENGINE_PATH
#define FERRY_ENGINE_PATH ""
#endif

using namespace ferry;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
extern char** environ;

namespace {

FILE* gOut = stdout;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string gHome, gEngine, gTmp = fs::temp_directory_path().string();

void freshHome(const std::string& tag) {
  gHome = gTmp + "/ferry-bench-dl-" + tag + "-" + std::to_string(getpid());
  fs::remove_all(gHome);
  fs::create_directories(gHome);
  setenv("HOME", gHome.c_str(), 1);
  setenv("TMPDIR", gHome.c_str(), 1);
  for (const char* v : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) unsetenv(v);
  database::setHandle(nullptr);
  if (Err e = database::InitDB()) std::fprintf(stderr, "InitDB: %s\n", errText(e).c_str());
  database::SaveConfig("downloadPath", gHome + "/dl");
}

void writeWorld(int count, int size) {
  json w = {{"speed", "unlimited"},
            {"accounts", {{{"key", "alice"}, {"phone", "+1 555 0100"}, {"code", "12345"}, {"user_id", 7012345601}}}},
            {"chats",
             {{{"id", 1700000101},
               {"title", "Bench"},
               {"type", "group"},
               {"generate", {{"count", count}, {"first_id", 1}, {"size", size}, {"name", "f_{id}.bin"}, {"text", "m {id}"}}}}}}};
  std::string path = gHome + "/world.json";
  std::ofstream(path) << w.dump();
  setenv("FERRY_SIM_WORLD", path.c_str(), 1);
}

int64_t signIn() {
  auto c = tdl::NewClient();
  c->Run({"login", "-n", "bench", "-T", "code", "--phone", "+1 555 0100"}, nullptr);
  c->Run({"login", "-n", "bench", "-T", "code", "--code", "12345"}, nullptr);
  int64_t id = 0;
  database::handle()->insert("INSERT INTO accounts (namespace, name, status, is_current) VALUES ('bench', 'b', 'active', 1)",
                             {}, &id);
  return id;
}

int runEngine(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::string waitFinal(const std::string& taskId) {
  for (;;) {
    std::vector<database::Row> rows;
    database::handle()->query("SELECT status FROM download_tasks WHERE task_id = ?", {taskId}, rows);
    std::string s = rows.empty() ? "" : rows[0].text("status");
    if (s != "downloading" && s != "checking_comments" && s != "pending") return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string startBatch(int64_t account, double* took) {
  auto t0 = Clock::now();
  json r = (*findOperation("StartBatchDownload"))(json::array({{{"accountId", account}, {"chatId", "1700000101"}}}));
  *took = ms(Clock::now() - t0);
  return r.value("taskId", "");
}

// The same rows as the batch's items, inserted by bare sqlite3 in one transaction.
double bareInsert(const std::string& exportPath) {
  auto file = tdl::readExportFile(exportPath);
  std::string dbPath = gHome + "/bare.db";
  sqlite3* db = nullptr;
  sqlite3_open(dbPath.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE download_items (id INTEGER PRIMARY KEY AUTOINCREMENT, task_id text NOT NULL, "
               "source_task_id text, account_id integer, dialog_id integer, message_id integer, expected_name text, "
               "ext text, size integer, text text, progress real DEFAULT 0, status text DEFAULT 'waiting', "
               "saved_path text, url text, created_at datetime, completed_at datetime);"
               "CREATE INDEX i1 ON download_items(task_id); CREATE INDEX i2 ON download_items(source_task_id);",
               nullptr, nullptr, nullptr);
  auto t0 = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO download_items (task_id, source_task_id, account_id, dialog_id, message_id, "
                     "expected_name, ext, size, text, progress, status, saved_path, url, created_at) VALUES "
                     "(?, '', 1, ?, ?, ?, 'bin', ?, ?, 0, 'waiting', '', ?, '2026-01-01')",
                     -1, &st, nullptr);
  for (const auto& m : file->messages) {
    std::string name = std::to_string(file->id) + "_" + std::to_string(m.id) + "_" + m.file;
    std::string url = "https://t.me/c/1700000101/" + std::to_string(m.id);
    sqlite3_bind_text(st, 1, "task", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, file->id);
    sqlite3_bind_int64(st, 3, m.id);
    sqlite3_bind_text(st, 4, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 5, m.size);
    sqlite3_bind_text(st, 6, m.text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 7, url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  double took = ms(Clock::now() - t0);
  sqlite3_close(db);
  return took;
}

std::string exportPathOf(const std::string& taskId) {
  std::vector<database::Row> rows;
  database::handle()->query("SELECT stats_json FROM download_tasks WHERE task_id = ?", {taskId}, rows);
  return rows.empty() ? "" : rows[0].text("stats_json");
}

void benchStart() {
  freshHome("start");
  writeWorld(100000, 4096);
  tdl::setClientForTest(std::make_shared<tdl::Client>(gEngine));
  int64_t account = signIn();
  // The engine's export alone, for reference.
  auto t0 = Clock::now();
  runEngine({gEngine, "chat", "export", "-n", "bench", "-c", "1700000101", "-o", gHome + "/ref.json", "--with-content"});
  double exportMs = ms(Clock::now() - t0);
  double took = 0;
  // Only the request is measured here: its worker waits for the namespace and then finds the task
  // cancelled.
  nslock::Acquire("bench", "bench", std::chrono::seconds(1));
  std::string taskId = startBatch(account, &took);
  database::handle()->exec("UPDATE download_tasks SET status = 'cancelled' WHERE task_id = ?", {taskId});
  nslock::Release("bench", "bench");
  std::string exportPath = exportPathOf(taskId);
  double bare = bareInsert(exportPath);
  std::fprintf(gOut, "StartBatchDownload, 100000 messages: %.0f ms to the task id (engine export alone %.0f ms)\n", took,
              exportMs);
  std::fprintf(gOut, "  without the export: %.0f ms; bare sqlite3 insert of the same rows: %.0f ms; ratio %.2fx (goal <= 3x)\n",
              took - exportMs, bare, (took - exportMs) / bare);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void benchRun(int files) {
  freshHome("run" + std::to_string(files));
  writeWorld(files, 256);
  tdl::setClientForTest(std::make_shared<tdl::Client>(gEngine));
  int64_t account = signIn();
  double took = 0;
  auto t0 = Clock::now();
  std::string taskId = startBatch(account, &took);
  auto tRun = Clock::now();
  std::string status = waitFinal(taskId);
  double ferry = ms(Clock::now() - t0), runOnly = ms(Clock::now() - tRun);
  std::string exportPath = exportPathOf(taskId);
  fs::remove_all(gHome + "/dl2");
  auto t1 = Clock::now();
  runEngine({gEngine, "download", "-n", "bench", "-f", exportPath, "-d", gHome + "/dl2", "--log-format", "json",
             "--progress-interval", "500ms", "-l", "6", "--pool", "12"});
  double alone = ms(Clock::now() - t1);
  std::fprintf(gOut, "batch of %d files (%s): Ferryline %.0f ms (download part %.0f ms), engine alone %.0f ms, ratio %.2fx "
              "(goal <= 1.25x); %.1f us per item\n",
              files, status.c_str(), ferry, runOnly, alone, runOnly / alone, runOnly * 1000.0 / files);
}

}  // namespace

int main(int argc, char** argv) {
  gEngine = argc > 1 ? argv[1] : FERRY_ENGINE_PATH;
  if (const char* e = std::getenv("FERRY_BENCH_ENGINE")) gEngine = e;
  if (gEngine.empty() || !fs::exists(gEngine)) {
    std::printf("bench_downloads: no engine (pass its path)\n");
    return 0;
  }
  // The figures go to the real standard output; the console lines of the runs are dropped.
  gOut = fdopen(dup(1), "w");
  setvbuf(gOut, nullptr, _IONBF, 0);
  if (!std::getenv("FERRY_BENCH_VERBOSE") && !freopen("/dev/null", "w", stdout)) return 1;
  benchStart();
  if (std::getenv("FERRY_BENCH_ONLY_START")) return 0;
  benchRun(5000);
  benchRun(20000);
  fs::remove_all(gHome);
  return 0;
}

// Figures of the batch download, each the min and median of 3 rounds (ratios within one round):
// (1) StartBatchDownload over an export of 100,000 messages, its own export taken out, against a bare
//     sqlite3 insert of the same rows (same task id, same table and indexes as the application's);
// (2) a batch of 20,000 small files through the application against the stand-in engine alone over
//     the same export file (the two runs' order alternates from round to round);
// (3) the page open: `ferryline --listen` downloads 40,000 small files alone, then again while two
//     loops call GetDownloadItems({}) back to back (as the status bar and Dashboard do); one
//     GetDownloadItems({}) over the 40,000 items; the process's peak resident memory.
// Prints its figures with the machine's load; asserts nothing.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/registry.h"
#include "tdl/nslock.h"
#include "tdl/export.h"
#include "bench/app_harness.h"

using namespace ferry;
using bench::App;
using bench::Clock;
using bench::Figure;
using bench::json;
using bench::ms;
using bench::spawnWith;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 3;
constexpr int64_t kChat = 1700000101;
FILE* gOut = stdout;
std::string gHome, gEngine, gApp, gTmp = fs::temp_directory_path().string();
std::string gConsole;                        // where the application's console lines go
std::vector<std::string>* gHomes = nullptr;  // the session's

void freshHome(const std::string& tag) { gHome = bench::freshHome("dl-" + tag, gHomes); }

void writeWorld(int count, int size) { bench::writeWorld(gHome, kChat, count, size); }

// The engine's session of namespace "bench" and its account row.
int64_t signIn() { return bench::signIn(gEngine, "bench"); }

int runEngine(const std::vector<std::string>& args) {
  pid_t pid = spawnWith(args, "/dev/null");
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return status;
}

std::string taskText(const std::string& taskId, const char* column) {
  return bench::taskColumn(*database::handle(), taskId, column);
}

std::string waitFinal(const std::string& taskId) { return bench::waitTaskEnd(*database::handle(), taskId); }

std::string startBatch(int64_t account, double* took) {
  auto t0 = Clock::now();
  json r = (*findOperation("StartBatchDownload"))(
      json::array({{{"accountId", account}, {"chatId", std::to_string(kChat)}}}));
  *took = ms(Clock::now() - t0);
  return r.value("taskId", "");
}

// The request's own export time, from its console line "... export to ... took N ms".
double exportMsFromConsole() {
  std::fflush(stdout);
  std::ifstream f(gConsole);
  double last = -1;
  for (std::string line; std::getline(f, line);) {
    if (line.find("StartBatchDownload: export to") == std::string::npos) continue;
    size_t at = line.rfind(" took ");
    if (at != std::string::npos) last = std::atof(line.c_str() + at + 6);
  }
  return last;
}

// The application's download_items table and indexes, as its database has them.
std::vector<std::string> itemSchema() {
  std::vector<std::string> out;
  must(database::handle()->each("SELECT sql FROM sqlite_master WHERE tbl_name = 'download_items' AND sql IS NOT NULL "
                                "ORDER BY type = 'index'",
                                {}, [&](const database::Row& r) { out.push_back(r.text("sql")); }),
       "each");
  return out;
}

// The same rows as the batch's items (the batch's own task id), inserted by bare sqlite3 in one
// transaction into a table with the application's schema and indexes.
double bareInsert(const std::string& exportPath, const std::string& taskId) {
  auto file = tdl::readExportFile(exportPath);
  std::string dbPath = gHome + "/bare.db";
  fs::remove(dbPath);
  sqlite3* db = nullptr;
  sqlite3_open(dbPath.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  for (const auto& sql : itemSchema()) sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  auto t0 = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO download_items (task_id, source_task_id, account_id, dialog_id, message_id, "
                     "expected_name, ext, size, text, progress, status, saved_path, url, created_at) VALUES "
                     "(?, '', 1, ?, ?, ?, 'bin', ?, ?, 0, 'waiting', '', ?, '2026-01-01 00:00:00.000000000+00:00')",
                     -1, &st, nullptr);
  for (const auto& m : file->messages) {
    std::string name = std::to_string(file->id) + "_" + std::to_string(m.id) + "_" + m.file;
    std::string url = "https://t.me/c/" + std::to_string(kChat) + "/" + std::to_string(m.id);
    sqlite3_bind_text(st, 1, taskId.c_str(), -1, SQLITE_STATIC);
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

std::string exportPathOf(const std::string& taskId) { return taskText(taskId, "stats_json"); }

void benchStart() {
  Figure request, bare, ratio, exportMs;
  for (int round = 0; round < kRounds; round++) {
    freshHome("start");
    writeWorld(100000, 4096);
    tdl::setClientForTest(std::make_shared<tdl::Client>(gEngine));
    int64_t account = signIn();
    double took = 0;
    // Only the request is measured here: its worker waits for the namespace and then finds the
    // task cancelled.
    must(nslock::Acquire("bench", "bench", std::chrono::seconds(1)), "Acquire");
    std::string taskId = startBatch(account, &took);
    must(database::handle()->exec("UPDATE download_tasks SET status = 'cancelled' WHERE task_id = ?", {taskId}),
         "exec");
    nslock::Release("bench", "bench");
    double exp = exportMsFromConsole();
    double b = bareInsert(exportPathOf(taskId), taskId);
    request.add(took - exp), bare.add(b), ratio.add((took - exp) / b), exportMs.add(exp);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::fprintf(
      gOut,
      "StartBatchDownload, 100000 messages, without its own export (export %.0f ms): min %.0f / median %.0f ms; "
      "fair bare insert min %.0f / median %.0f ms; ratio min %.2fx / median %.2fx (goal <= 2x)\n",
      exportMs.median(), request.min(), request.median(), bare.min(), bare.median(), ratio.min(), ratio.median());
}

void benchRun(int files) {
  Figure app, alone, ratio;
  // The engine-alone run reads a second link to the first round's export file (the finished task's
  // own is removed with it), made while the worker has only just started. Each run starts after a
  // sync, so that neither meets the other's files still being written back, and rounds alternate
  // which run goes first.
  std::string exportCopy = gTmp + "/ferry-bench-export-" + std::to_string(getpid()) + ".json";
  auto runAlone = [&] {
    fs::remove_all(gHome + "/dl2");
    sync();
    auto t1 = Clock::now();
    runEngine({gEngine, "download", "-n", "bench", "-f", exportCopy, "-d", gHome + "/dl2", "--log-format", "json",
               "--progress-interval", "500ms", "-l", "6", "--pool", "12"});
    return ms(Clock::now() - t1);
  };
  for (int round = 0; round < kRounds; round++) {
    freshHome("run" + std::to_string(files));
    writeWorld(files, 256);
    tdl::setClientForTest(std::make_shared<tdl::Client>(gEngine));
    int64_t account = signIn();
    bool aloneFirst = round % 2 == 1;
    double a = aloneFirst ? runAlone() : 0;
    sync();
    double took = 0;
    std::string taskId = startBatch(account, &took);
    auto tRun = Clock::now();
    if (round == 0) {
      std::error_code linkErr;
      fs::create_hard_link(exportPathOf(taskId), exportCopy, linkErr);
    }
    waitFinal(taskId);
    double runOnly = ms(Clock::now() - tRun);
    if (!aloneFirst) a = runAlone();
    app.add(runOnly), alone.add(a), ratio.add(runOnly / a);
  }
  fs::remove(exportCopy);
  std::fprintf(gOut,
               "batch of %d files: Ferryline download part min %.0f / median %.0f ms, engine alone min %.0f / median "
               "%.0f ms; ratio min %.2fx / median %.2fx (goal <= 1.10x)\n",
               files, app.min(), app.median(), alone.min(), alone.median(), ratio.min(), ratio.median());
}

// ---- the page open, through `ferryline --listen` ----

// A fresh home with the engine's session and the account row, then the application listening on
// the same database; `db` receives a read-only connection to it.
App startApp(int files, int64_t* account, std::shared_ptr<database::Db>* db) {
  freshHome("page");
  writeWorld(files, 256);
  tdl::setClientForTest(std::make_shared<tdl::Client>(gEngine));
  *account = signIn();
  std::string dbPath = database::handle()->path();
  database::setHandle(nullptr);
  App app;
  app.start(gApp, gHome + "/app.log");
  Err err;
  *db = database::Db::openReader(dbPath, &err);
  return app;
}

// One 40,000-file batch through the listening application; with `loops`, two page loops call
// GetDownloadItems({}) back to back until the batch ends. Fills the batch's time, the calls' times
// and the peak memory of the process.
void pageRun(int files, int loops, double* batchMs, Figure* callMs, int64_t* peakKB, double* oneListMs) {
  int64_t account = 0;
  std::shared_ptr<database::Db> db;
  App app = startApp(files, &account, &db);
  auto t0 = Clock::now();
  json r = app.call("StartBatchDownload", json::array({{{"accountId", account}, {"chatId", std::to_string(kChat)}}}));
  std::string taskId = r.is_object() ? r["result"].value("taskId", "") : "";
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  std::mutex mu;
  for (int i = 0; i < loops; i++)
    threads.emplace_back([&] {
      while (!done) {
        double took = 0;
        app.call("GetDownloadItems", json::array({json::object()}), &took);
        std::lock_guard lk(mu);
        callMs->add(took);
      }
    });
  for (;;) {
    std::vector<database::Row> rows;
    if (db) must(db->query("SELECT status FROM download_tasks WHERE task_id = ?", {taskId}, rows), "query");
    if (taskId.empty() || (!rows.empty() && !bench::working(rows[0].text("status")))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  *batchMs = ms(Clock::now() - t0);
  done = true;
  for (auto& t : threads) t.join();
  if (oneListMs) {
    Figure one;
    for (int i = 0; i < kRounds; i++) {
      double took = 0;
      app.call("GetDownloadItems", json::array({json::object()}), &took);
      one.add(took);
    }
    *oneListMs = one.median();
  }
  *peakKB = app.peakKB();
  app.stop();
}

void benchPageOpen(int files) {
  if (gApp.empty() || !fs::exists(gApp)) {
    std::fprintf(gOut, "page open: no ferryline executable (FERRY_BENCH_APP)\n");
    return;
  }
  Figure alone, withLoops, ratio, oneList, peakMB, calls;
  for (int round = 0; round < kRounds; round++) {
    double a = 0, b = 0, one = 0;
    int64_t peakA = 0, peakB = 0;
    Figure none;
    pageRun(files, 0, &a, &none, &peakA, nullptr);
    pageRun(files, 2, &b, &calls, &peakB, &one);
    alone.add(a), withLoops.add(b), ratio.add(b / a), oneList.add(one);
    peakMB.add(double(std::max(peakA, peakB)) / 1024.0);
  }
  std::fprintf(gOut,
               "page open, %d files through ferryline --listen: alone min %.0f / median %.0f ms; with two "
               "GetDownloadItems loops min %.0f / median %.0f ms (%zu calls, median %.0f ms each); ratio min %.2fx / "
               "median %.2fx (goal <= 1.2x)\n",
               files, alone.min(), alone.median(), withLoops.min(), withLoops.median(), calls.v.size(), calls.median(),
               ratio.min(), ratio.median());
  std::fprintf(gOut, "  one GetDownloadItems({}) over %d items: min %.0f / median %.0f ms (goal <= 300 ms)\n", files,
               oneList.min(), oneList.median());
  std::fprintf(gOut, "  peak resident memory over the case: min %.0f / median %.0f MB (goal <= 500 MB)\n", peakMB.min(),
               peakMB.median());
}

}  // namespace

int main(int argc, char** argv) {
  database::configureSqliteAtStart();  // as the application's main does
  gEngine = argc > 1 ? argv[1] : FERRY_ENGINE_PATH;
  if (const char* e = std::getenv("FERRY_BENCH_ENGINE")) gEngine = e;
  gApp = FERRY_APP_PATH;
  if (const char* e = std::getenv("FERRY_BENCH_APP")) gApp = e;
  if (gEngine.empty() || !fs::exists(gEngine)) {
    std::printf("bench_downloads: no engine (pass its path)\n");
    return 0;
  }
  // The console lines of the runs go to the session's file (the request's export time is read from
  // it).
  bench::Session session("bench-downloads");
  gOut = session.out;
  gConsole = session.console;
  gHomes = &session.homes;
  const char* only = std::getenv("FERRY_BENCH_ONLY");  // "start", "run" or "page"
  std::string o = only ? only : "";
  if (o.empty() || o == "start") benchStart();
  if (o.empty() || o == "run") benchRun(20000);
  if (o.empty() || o == "page") benchPageOpen(40000);
  database::setHandle(nullptr);
  return 0;
}

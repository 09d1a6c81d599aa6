// "Resume all" (ResumeAllDownloads) over one paused batch of small files, against ResumeBatchDownload
// of the same task, through `ferryline --listen`: the time from the call to the task's end, and the
// items that failed and those fetched. The paused task is made as a user makes one: a batch whose
// engine is paused before its first file. 10,000 open items by default; FERRY_BENCH_BIG=1 adds
// 45,000 and 100,000 (FERRY_BENCH_ONLY=<count> picks one). Min and median of 3 rounds, each case in a
// fresh home; the ratio is taken within each round. Prints its figures, asserts nothing.
#include <cinttypes>

#include "bench/app_harness.h"

using namespace bench;

namespace {

constexpr int64_t kChat = 1700000101;
FILE* gOut = stdout;
std::vector<std::string>* gHomes = nullptr;  // the session's

int64_t countItems(ferry::database::Db& db, const char* where, const std::string& taskId = "") {
  std::vector<ferry::database::Row> rows;
  std::string sql = std::string("SELECT COUNT(*) AS n FROM download_items WHERE ") + where;
  std::vector<ferry::database::Value> params;
  if (!taskId.empty()) {
    sql += " AND task_id = ?";
    params.push_back(taskId);
  }
  must(db.query(sql, params, rows), "count items");
  return rows[0].integer("n");
}

constexpr const char* kOpen = "status IN ('waiting', 'downloading', 'paused')";

// One resume of a fresh paused batch of `items` files.
struct Outcome {
  double ms = 0;
  int64_t open = 0, failed = 0, fetched = 0;
  std::string status;
};

// A batch of `items` files paused before its first file, in a fresh home with the program running.
struct PausedBatch {
  App app;
  std::string home, taskId;
  std::shared_ptr<ferry::database::Db> db;
};

bool makePausedBatch(const Programs& p, int items, PausedBatch* b) {
  b->home = freshHome("resume-" + std::to_string(items), gHomes);
  // The engine falls silent before its first file until it is interrupted.
  writeWorld(b->home, kChat, items, 256, {{"stall_after", 0}});
  int64_t account = signIn(p.engine, "bench");
  std::string dbPath = ferry::database::handle()->path();
  ferry::database::setHandle(nullptr);
  if (!b->app.start(p.app, b->home + "/app.log")) return false;
  ferry::Err err;
  b->db = ferry::database::Db::openReader(dbPath, &err);
  must(err, "open reader");
  json r = b->app.result(
      "StartBatchDownload",
      json::array(
          {{{"accountId", account}, {"chatId", std::to_string(kChat)}, {"mode", "quantity"}, {"limit", items}}}));
  b->taskId = r.is_object() ? r.value("taskId", "") : "";
  if (b->taskId.empty()) return false;
  // Paused once its engine runs (a pause before the engine has started reaches no run).
  auto until = Clock::now() + std::chrono::minutes(2);
  while (taskColumn(*b->db, b->taskId, "status") != "paused" && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    b->app.call("PauseBatchDownload", json::array({{{"taskId", b->taskId}}}));
  }
  writeWorld(b->home, kChat, items, 256);
  return taskColumn(*b->db, b->taskId, "status") == "paused";
}

Outcome resume(const Programs& p, int items, bool all) {
  PausedBatch b;
  Outcome o;
  if (!makePausedBatch(p, items, &b)) {
    o.status = "setup failed";
    b.app.stop();
    return o;
  }
  o.open = countItems(*b.db, kOpen);
  auto t0 = Clock::now();
  std::string taskId = b.taskId;
  if (all) {
    json r = b.app.result("ResumeAllDownloads", json::array({json::object()}));
    taskId = r.is_object() ? r.value("taskId", "") : "";
  } else {
    b.app.result("ResumeBatchDownload", json::array({{{"taskId", b.taskId}}}));
  }
  o.status = taskId.empty() ? "not started" : waitTaskEnd(*b.db, taskId, all ? "" : "paused");
  o.ms = ms(Clock::now() - t0);
  o.failed = countItems(*b.db, "status = 'failed'");
  o.fetched = countItems(*b.db, "status IN ('completed', 'exists')");
  b.app.stop();
  b.db.reset();
  fs::remove_all(b.home);
  return o;
}

void benchResume(const Programs& p, int items) {
  Figure direct, all, ratio, failedAll, failedDirect;
  int64_t open = 0, fetchedAll = items, fetchedDirect = items;
  std::string statusAll, statusDirect;
  for (int round = 0; round < rounds(); round++) {
    Outcome d = resume(p, items, false);
    Outcome a = resume(p, items, true);
    direct.add(d.ms), all.add(a.ms), ratio.add(d.ms > 0 ? a.ms / d.ms : 0);
    failedAll.add(double(a.failed)), failedDirect.add(double(d.failed));
    open = a.open;
    fetchedAll = std::min(fetchedAll, a.fetched), fetchedDirect = std::min(fetchedDirect, d.fetched);
    statusAll = a.status, statusDirect = d.status;
  }
  std::fprintf(gOut, "paused batch of %d files (%" PRId64 " open):\n", items, open);
  std::fprintf(gOut,
               "  ResumeBatchDownload: min %.0f / median %.0f ms; failed min %.0f / median %.0f; fetched at least "
               "%" PRId64 "; ends %s\n",
               direct.min(), direct.median(), failedDirect.min(), failedDirect.median(), fetchedDirect,
               statusDirect.c_str());
  std::fprintf(gOut,
               "  ResumeAllDownloads:  min %.0f / median %.0f ms; failed min %.0f / median %.0f; fetched at least "
               "%" PRId64 "; ends %s\n",
               all.min(), all.median(), failedAll.min(), failedAll.median(), fetchedAll, statusAll.c_str());
  std::fprintf(gOut, "  ratio all / direct: min %.2fx / median %.2fx (goal <= 2x at 10,000; 0 failed)\n", ratio.min(),
               ratio.median());
}

}  // namespace

int main() {
  ferry::database::configureSqliteAtStart();
  Programs p;
  if (!findPrograms("bench_resume_all", &p)) return 0;
  Session session("bench-resume");
  gOut = session.out;
  gHomes = &session.homes;
  const char* big = std::getenv("FERRY_BENCH_BIG");
  bool withBig = big && std::string(big) == "1";
  const char* only = std::getenv("FERRY_BENCH_ONLY");
  for (int items : {10000, 45000, 100000}) {
    bool named = only && *only && std::to_string(items) == only;
    if (named || (selected(std::to_string(items)) && (items == 10000 || withBig))) benchResume(p, items);
  }
  if (!withBig) std::fprintf(gOut, "(45,000 and 100,000 items: FERRY_BENCH_BIG=1)\n");
  return 0;
}

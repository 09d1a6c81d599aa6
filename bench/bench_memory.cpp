// Memory over a long session of `ferryline --listen` (FERRY_BENCH_ONLY=batches|monitor|large picks
// one): the process's RssAnon after each of 15 batches of 3,000 small files run one after the other
// (each over the 3,000 messages added to the chat since the last one), and after each of 15 monitor
// jobs of 3,000 new messages each (the world grows by 3,000 messages before each job; the monitor
// checks every second); FERRY_BENCH_RUNS sets another number of runs. The figure is the growth from
// the 5th run to the last, which stays small when nothing of a run is kept after it. Then one batch of
// 100,000 files: RssAnon before it, at its end and 30 s after, when what the run used should be back
// with the system. Min and median of 3 sessions. Prints its figures, asserts nothing.
#include "bench/app_harness.h"

using namespace bench;

namespace {

constexpr int64_t kChat = 1700000101;
// The runs of a session: FERRY_BENCH_RUNS (at least 5), else 15.
const int kRuns = [] {
  const char* r = std::getenv("FERRY_BENCH_RUNS");
  return std::max(r ? std::atoi(r) : 15, 5);
}();
constexpr int kFiles = 3000;
FILE* gOut = stdout;
std::vector<std::string>* gHomes = nullptr;  // the session's

// What one session of the program gives: RssAnon (MB) after each run, and the runs that did not complete.
struct Series {
  std::vector<double> rssMB;
  int notCompleted = 0;
  double growth() const { return rssMB.size() >= size_t(kRuns) ? rssMB[kRuns - 1] - rssMB[4] : 0; }
};

double rssAfterSettling(const App& app) {
  // The runs' own threads end a moment after their task's last write.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return double(app.rssAnonKB()) / 1024.0;
}

std::shared_ptr<ferry::database::Db> readerOf(const std::string& dbPath) {
  ferry::Err err;
  auto db = ferry::database::Db::openReader(dbPath, &err);
  must(err, "open reader");
  return db;
}

Series batchSession(const Programs& p) {
  std::string home = freshHome("memory-batches", gHomes);
  writeWorld(home, kChat, kFiles, 64);
  int64_t account = signIn(p.engine, "bench");
  std::string dbPath = ferry::database::handle()->path();
  ferry::database::setHandle(nullptr);
  App app;
  Series s;
  if (!app.start(p.app, home + "/app.log")) return s;
  auto db = readerOf(dbPath);
  for (int run = 0; run < kRuns; run++) {
    // Each batch takes the chat's newest 3,000 messages, new ones every time.
    if (run > 0) writeWorld(home, kChat, (run + 1) * kFiles, 64);
    json r = app.result(
        "StartBatchDownload",
        json::array(
            {{{"accountId", account}, {"chatId", std::to_string(kChat)}, {"mode", "quantity"}, {"limit", kFiles}}}));
    std::string taskId = r.is_object() ? r.value("taskId", "") : "";
    if (taskId.empty() || waitTaskEnd(*db, taskId) != "completed") s.notCompleted++;
    s.rssMB.push_back(rssAfterSettling(app));
  }
  app.stop();
  fs::remove_all(home);
  return s;
}

int64_t monitorTasksEnded(ferry::database::Db& db, int64_t* completed) {
  std::vector<ferry::database::Row> rows;
  must(db.query("SELECT COUNT(*) AS n, SUM(status = 'completed') AS c FROM download_tasks WHERE type = 'monitor' AND "
                "status NOT IN ('downloading', 'checking_comments', 'pending', 'preparing')",
                {}, rows),
       "query");
  *completed = rows[0].integer("c");
  return rows[0].integer("n");
}

Series monitorSession(const Programs& p) {
  std::string home = freshHome("memory-monitor", gHomes);
  constexpr int kFirst = 10;
  writeWorld(home, kChat, kFirst, 64);
  int64_t account = signIn(p.engine, "bench");
  std::string dbPath = ferry::database::handle()->path();
  ferry::database::setHandle(nullptr);
  setenv("FERRY_MONITOR_INTERVAL", "1s", 1);
  App app;
  Series s;
  bool started = app.start(p.app, home + "/app.log");
  unsetenv("FERRY_MONITOR_INTERVAL");
  if (!started) return s;
  auto db = readerOf(dbPath);
  json saved = app.result("SaveMonitorConfig", json::array({{{"accountId", account},
                                                             {"chatId", std::to_string(kChat)},
                                                             {"chatName", "Bench"},
                                                             {"fileTypes", ""},
                                                             {"maxFileSize", 0},
                                                             {"enabled", true}}}));
  if (!saved.is_object() || !saved.value("success", false)) {
    std::fprintf(gOut, "  SaveMonitorConfig failed: %s\n", saved.dump().c_str());
    app.stop();
    return s;
  }
  // The rule learns its baseline when it is saved; every job then finds 3,000 new messages.
  auto until = Clock::now() + std::chrono::minutes(1);
  for (std::vector<ferry::database::Row> rows; Clock::now() < until; rows.clear()) {
    must(db->query("SELECT latest_message_id AS v FROM monitor_configs", {}, rows), "query");
    if (!rows.empty() && !rows[0].text("v").empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int run = 0; run < kRuns; run++) {
    writeWorld(home, kChat, kFirst + (run + 1) * kFiles, 64);
    int64_t completed = 0;
    until = Clock::now() + std::chrono::minutes(10);
    while (monitorTasksEnded(*db, &completed) < run + 1 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.notCompleted = int(run + 1 - completed);
    s.rssMB.push_back(rssAfterSettling(app));
  }
  app.stop();
  fs::remove_all(home);
  return s;
}

// RssAnon (MB) of one large batch: before it, at its end, 30 s after.
struct Large {
  double before = 0, atEnd = 0, after = 0;
  bool completed = false;
};

constexpr int kLargeFiles = 100000;

Large largeSession(const Programs& p) {
  std::string home = freshHome("memory-large", gHomes);
  writeWorld(home, kChat, kLargeFiles, 16);
  int64_t account = signIn(p.engine, "bench");
  std::string dbPath = ferry::database::handle()->path();
  ferry::database::setHandle(nullptr);
  App app;
  Large l;
  if (!app.start(p.app, home + "/app.log")) return l;
  auto db = readerOf(dbPath);
  l.before = rssAfterSettling(app);
  json r = app.result(
      "StartBatchDownload",
      json::array(
          {{{"accountId", account}, {"chatId", std::to_string(kChat)}, {"mode", "quantity"}, {"limit", kLargeFiles}}}));
  std::string taskId = r.is_object() ? r.value("taskId", "") : "";
  l.completed = !taskId.empty() && waitTaskEnd(*db, taskId) == "completed";
  l.atEnd = double(app.rssAnonKB()) / 1024.0;
  std::this_thread::sleep_for(std::chrono::seconds(30));
  l.after = double(app.rssAnonKB()) / 1024.0;
  app.stop();
  fs::remove_all(home);
  return l;
}

void reportLarge(const std::vector<Large>& sessions) {
  Figure before, atEnd, after, kept;
  int failed = 0;
  for (const auto& l : sessions) {
    before.add(l.before);
    atEnd.add(l.atEnd);
    after.add(l.after);
    kept.add(l.after - l.before);
    failed += l.completed ? 0 : 1;
  }
  std::fprintf(gOut,
               "a batch of %d files: RssAnon before min %.1f / median %.1f MB, at its end %.1f / %.1f MB, 30 s after "
               "%.1f / %.1f MB: %+.1f / %+.1f MB kept (goal <= 40 MB); runs not completed: %d\n",
               kLargeFiles, before.min(), before.median(), atEnd.min(), atEnd.median(), after.min(), after.median(),
               kept.min(), kept.median(), failed);
}

void report(const char* what, const std::vector<Series>& sessions) {
  Figure growth, last;
  int failed = 0;
  for (const auto& s : sessions) {
    growth.add(s.growth());
    last.add(s.rssMB.empty() ? 0 : s.rssMB.back());
    failed += s.notCompleted;
  }
  std::fprintf(gOut, "%s: RssAnon growth from the 5th to the last run min %.1f / median %.1f MB (goal <= 10 MB); ",
               what, growth.min(), growth.median());
  std::fprintf(gOut, "after the last min %.1f / median %.1f MB; runs not completed: %d\n", last.min(), last.median(),
               failed);
  if (sessions.empty()) return;
  std::fprintf(gOut, "  RssAnon after each run of the first session (MB):");
  for (double mb : sessions[0].rssMB) std::fprintf(gOut, " %.1f", mb);
  std::fprintf(gOut, "\n");
}

}  // namespace

int main() {
  ferry::database::configureSqliteAtStart();
  Programs p;
  if (!findPrograms("bench_memory", &p)) return 0;
  Session session("bench-memory");
  gOut = session.out;
  gHomes = &session.homes;
  std::vector<Series> batches, jobs;
  std::vector<Large> large;
  for (int round = 0; round < rounds(); round++) {
    if (selected("batches")) batches.push_back(batchSession(p));
    if (selected("monitor")) jobs.push_back(monitorSession(p));
    if (selected("large")) large.push_back(largeSession(p));
  }
  std::string b = std::to_string(kRuns) + " batches of " + std::to_string(kFiles) + " files";
  std::string m = std::to_string(kRuns) + " monitor jobs of " + std::to_string(kFiles) + " files";
  if (selected("batches")) report(b.c_str(), batches);
  if (selected("monitor")) report(m.c_str(), jobs);
  if (selected("large")) reportLarge(large);
  return 0;
}

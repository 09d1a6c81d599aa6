// A database that cannot be used, as the start-up found it or as the watch of its file's place
// finds it later (deleted or replaced while the program runs: what it holds is put back at the
// path): said on standard error, given to the page by GetStartupProblem, and no download runs
// meanwhile (the repairs of the previous run's
// downloads and the monitor service are skipped, the operations that start an engine run answer
// the problem's message key). The check of the whole file runs once the window is shown; damage it
// finds is said and shown the same way, and the operations that start an engine run are refused
// from then on.
#include "core/startup_problem.h"

#include <chrono>
#include <thread>

#include "core/args.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/init.h"
#include "platform/pathwatch.h"
#include "support/log.h"

namespace ferry {
namespace {

// The failure that the refused operations answer while the database cannot be used.
json databaseRefusal() {
  database::StartupProblem p = database::startupProblem();
  if (!p.stopsRuns()) return nullptr;
  return failure(p.message());
}

const RefusalRegistrar refuseDownloads({"Download", "StartBatchDownload", "ResumeBatchDownload", "ResumeAllDownloads",
                                        "ResumeDownloadItem"},
                                       {"monitorRulesIdle", "monitorBaselinesCleared", "recoverInterruptedDownloads",
                                        "purgeOrphanedData", "startMonitorService"},
                                       databaseRefusal);

}  // namespace

void reportDatabaseProblem() {
  if (database::StartupProblem p = database::startupProblem()) log::err("[ERROR] %s", p.text().c_str());
}

FERRY_STARTUP_STEP(21, reportDatabaseProblem) { reportDatabaseProblem(); }

void checkWholeDatabaseNow() {
  auto t0 = std::chrono::steady_clock::now();
  database::StartupProblem p = database::checkWholeDatabase();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  if (!p) {
    log::info("database check: no damage found (%lld ms)", (long long)took.count());
    return;
  }
  reportDatabaseProblem();
  emitEvent("database:problem", {{"problem", p.message()}});
}

void watchDatabaseFileNow() {
  database::StartupProblem p = database::watchDatabaseFile();
  if (!p) return;
  log::err("[ERROR] %s", p.text().c_str());
  emitEvent("database:problem", {{"problem", database::startupProblem().message()}});
}

// For as long as the process runs: a deleted or replaced database file or log is noticed while what
// the program holds can still be put back. A look follows each change at the files' paths (none
// while nothing changes there), and every second while what it holds could not be put back.
FERRY_STARTUP_STEP(22, watchDatabaseFile) {
  auto db = database::handle();
  std::string path = db ? db->path() : "";
  std::thread([path] {
    platform::PathWatch watch({path, path + "-wal", path + "-shm"});
    for (;;) {
      bool unsaved = database::startupProblem().kind == database::StartupProblem::Kind::MovedUnsaved;
      watch.wait(unsaved ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(-1));
      watchDatabaseFileNow();
    }
  }).detach();
}

// The last shut-down step: the log's pages go into the database file, so the file alone holds the
// data once the program has stopped (a write that still comes lands in the log, as any other).
FERRY_SHUTDOWN_STEP(90, checkpointDatabase) {
  if (auto db = database::handle())
    if (Err e = db->checkpointAll()) log::warn("database checkpoint at the stop: %s", errText(e).c_str());
}

// After the page's first loads, which it would slow down on a cold disk.
FERRY_STARTUP_STEP(115, checkWholeDatabase) {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    checkWholeDatabaseNow();
  }).detach();
}

// {"success": true, "problem": message key text of what is wrong with the database, "" when nothing}
FERRY_OPERATION(GetStartupProblem) { return success({{"problem", database::startupProblem().message()}}); }

}  // namespace ferry

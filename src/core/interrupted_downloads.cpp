// Start-up repair of downloads that were running when the previous process ended.

#include "core/purge.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/init.h"
#include "core/db/item_queries.h"
#include "core/db/statuses.h"
#include "core/db/task_queries.h"
#include "core/i18nmsg/i18nmsg.h"
#include "support/log.h"

namespace ferry {

Err recoverInterruptedDownloads(const std::shared_ptr<database::Db>& db) {
  if (!db) return nullptr;
  std::string message = i18nmsg::Key("common:status.interrupted_by_restart");
  return db->transaction([&]() -> Err {
    // A task left in any working state by a crash is paused; its waiting items stay waiting. Its
    // counters lagged behind its items (they were written less often): they are counted again.
    if (Err e = database::pauseTasksLeftRunning(*db, message)) return e;
    return database::markItemsIn(*db, "paused", nullptr, database::sqlList<database::kDownloadingItem>(), nullptr,
                                 nullptr);
  });
}

FERRY_STARTUP_STEP(63, recoverInterruptedDownloads) {
  auto db = database::handle();
  database::ensureItemLookupIndex(db);
  ignoreErr(recoverInterruptedDownloads(db), "a database that cannot be written is reported by the start-up check");
}

FERRY_STARTUP_STEP(64, purgeOrphanedData) {
  Err err;
  purgeCounts c = purgeOrphanedData(database::handle(), &err);
  removeSpentExportFiles(database::handle());    // of batches that ended before this start
  removeLeftTemporaryFiles(database::handle());  // of runs that a crash ended
  if (!err && (c.Tasks > 0 || c.Items > 0 || c.MonitorRules > 0)) {
    log::tagged("CLEANUP", "purged orphaned rows: tasks=%lld items=%lld monitorRules=%lld", (long long)c.Tasks,
                (long long)c.Items, (long long)c.MonitorRules);
  }
}

}  // namespace ferry

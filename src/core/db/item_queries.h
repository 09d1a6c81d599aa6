// Statements over download_items that the download subsystem runs: reading, marking and removing
// items by id, by task and by status set, moving items into another task, and the tally of a task's
// items by status.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/db/db.h"
#include "core/db/models.h"

namespace ferry::database {

// ---- batch, manual and recovery runs ----

// The task's items whose status is in `fromSql` (one of the lists of core/db/statuses.h, never
// outside text) take `status`; with `completedAt` their completion time too. `changed`: rows written.
Err markTaskItems(Db& db, const std::string& taskId, const char* fromSql, const std::string& status,
                  const std::optional<std::string>& completedAt = std::nullopt, int64_t* changed = nullptr);
// The same for the task's items that are "downloading".
Err markDownloadingItems(Db& db, const std::string& taskId, const std::string& status,
                         const std::optional<std::string>& completedAt = std::nullopt);
// The open items (core/db/statuses.h kOpenItem) among `ids` take `status` and the completion time
// `completedAt`, a few hundred ids a statement.
Err markOpenItemsById(Db& db, const std::vector<int64_t>& ids, const std::string& status,
                      const std::string& completedAt);
// Moves the items `ids` into the task `taskId` as "waiting" with no progress nor completion time;
// each keeps the task it came from as its source task (the one it had, else its former task).
Err moveItemsToTask(Db& db, const std::string& taskId, const std::vector<int64_t>& ids);

// The task's items, by id.
Err readTaskItems(Db& db, const std::string& taskId, std::vector<DownloadItem>* out);
// Every open item, by id, whose task has no worker that still holds it (core/db/statuses.h
// kHeldTask), one at a time.
Err eachRecoverableItem(Db& db, const std::function<void(DownloadItem&&)>& fn);
// The message id of each of the task's "failed" items, by item id.
Err eachFailedItemMessage(Db& db, const std::string& taskId, const std::function<void(int64_t messageId)>& fn);

// A task's items counted by status in one pass: all of them, those a run still owes (kRunItem),
// the open ones (kOpenItem), the succeeded and unsuccessful ones, and those "no_permission" and
// "failed".
struct ItemTally {
  int64_t total = 0, running = 0, open = 0, succeeded = 0, unsuccessful = 0, noPermission = 0, failed = 0;
};
// All zero when the items cannot be counted.
Err tallyTaskItems(Db& db, const std::string& taskId, ItemTally* out);


// ---- single items, lists and the global controls ----



}  // namespace ferry::database

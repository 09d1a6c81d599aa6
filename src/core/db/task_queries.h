// Statements over download_tasks that the monitor and the download subsystem run: a task's status,
// its cancel, the count of its items by status set and an item's extension and size, and the task
// rows of the download runs.
#pragma once
#include <cstdint>
#include <string>

#include "core/db/db.h"

namespace ferry::database {

// The task's stored status as written ("" when there is no such task or it cannot be read).
std::string storedTaskStatus(Db& db, const std::string& taskId);
// Status "cancelled" and the completion time `at`.
Err cancelTaskRow(Db& db, const std::string& taskId, const std::string& at);
// The task's items, all of them or those whose status is in `statusSql` (one of the lists of
// core/db/statuses.h, never outside text); 0 when they cannot be counted.
int64_t countTaskItems(Db& db, const std::string& taskId, const char* statusSql = nullptr);
// The item's stored extension and size; false when there is no such item.
bool itemExtAndSize(Db& db, int64_t rowId, std::string* ext, int64_t* size);

// ---- batch, manual and recovery runs ----



// ---- single items, lists and the global controls ----



}  // namespace ferry::database

// Download controls: batch pause, cancel and resume, the lists and global controls, single items and
// the recovery of unfinished items. What these files share among themselves lives here.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/models.h"
#include "downloads/batch.h"
#include "downloads/items.h"
#include "downloads/task_helpers.h"

namespace ferry::tdl {
struct DownloadOptions;
}

namespace ferry {

// Work that a live worker of this process still owns: the recovery does not move it.
// Tasks: batch resumes and recovery tasks; items: single-item runs. Counted, so nested marks work.
void markLiveTask(const std::string& taskId, bool live);
void markLiveItem(int64_t itemId, bool live);
bool isLiveTask(const std::string& taskId);
bool isLiveItem(int64_t itemId);

// A chat reference or link from a stored row as it may reach the engine: trimmed, and "" when it
// would begin with "-" (it would read as an option).
std::string engineValue(const std::string& v);

// Runs a download again while the engine reports its storage busy (another engine process of the
// account, for instance one a crashed program left, still holds it), for as long as the namespace
// lock would wait: after each busy failure onBusy(attempt, err) is called and the run sleeps
// unit × attempt (at most unit × kBusyRetryMaxUnits). Returns the last run's error: a storage-busy
// error when the storage stayed busy, which callers record as "paused", never "failed".
inline constexpr int kBusyRetryMaxUnits = 8;
Err downloadWithBusyRetry(tdl::DownloadOptions& opts,
                          const std::function<void(int attempt, const Err& err)>& onBusy = nullptr);

// Trimmed and lower-cased.
std::string lowerTrim(const std::string& s);
// Task status, trimmed and lower-cased; "" when the task is missing.
std::string taskStatusOf(const std::shared_ptr<database::Db>& db, const std::string& taskId);

// The task row with that id (compared exactly), or nothing.
std::optional<database::DownloadTask> loadTask(const std::shared_ptr<database::Db>& db, const std::string& taskId);

// Recovery of unfinished items (recovery.cpp).
std::vector<database::DownloadItem> collectRecoveryItems(const std::shared_ptr<database::Db>& db, Err* err);
std::string createRecoveryTask(const std::shared_ptr<database::Db>& db,
                               const std::vector<database::DownloadItem>& items, Err* err);
void runRecoveryTask(const std::string& taskId);
std::string recoveryFolderName(const std::shared_ptr<database::Db>& db, const std::string& baseFolder,
                               const database::DownloadItem& item);

}  // namespace ferry

// Download controls: batch pause, cancel and resume, the lists and global controls, single items and
// the recovery of unfinished items. What these files share among themselves lives here.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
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
// The task's status as every call shows it (shownTaskStatus: the stored one, or the one its writes
// waiting for the database leave), trimmed and lower-cased; "" when the task is missing. The
// database's error when the stored status cannot be read.
Err taskStatusOf(const std::shared_ptr<database::Db>& db, const std::string& taskId, std::string* status);
// A worker's question whether its task still shows `status` (it goes on only then): false when it
// does not, and false with *readErr when the status cannot be read, so the worker ends its run
// through the run end with that reason.
bool taskStillShows(const std::shared_ptr<database::Db>& db, const std::string& taskId, const char* status,
                    Err* readErr);
// The task row as every call shows it: its status (and, while its writes wait for the database,
// the database's error as its error) as shownTaskStatus gives it.
void showTask(database::DownloadTask& task);

// The task row with that id (compared exactly), empty when there is none; the database's error when
// it cannot be read.
Err loadTask(const std::shared_ptr<database::Db>& db, const std::string& taskId,
             std::optional<database::DownloadTask>* task);

// Recovery of unfinished items (recovery.cpp).
std::vector<database::DownloadItem> collectRecoveryItems(const std::shared_ptr<database::Db>& db, Err* err);
std::string createRecoveryTask(const std::shared_ptr<database::Db>& db,
                               const std::vector<database::DownloadItem>& items, Err* err);
void runRecoveryTask(const std::string& taskId);

// The tasks a recovery's items came from, each read once however many items name it.
class RecoverySourceTasks {
 public:
  explicit RecoverySourceTasks(std::shared_ptr<database::Db> db) : db_(std::move(db)) {}
  std::optional<database::DownloadTask> find(const std::string& taskId);
  // The chat its source names ("chat:<ref>" without the prefix, trimmed), "" when none.
  std::string chatOf(const std::string& taskId);
  // The first read that failed (what it answered stands for no task): the caller that decides from
  // these tasks gives up with it.
  const Err& readErr() const { return err_; }

 private:
  std::shared_ptr<database::Db> db_;
  Err err_;
  std::map<std::string, std::optional<database::DownloadTask>> tasks_;
  std::map<std::string, std::string> chats_;
};
std::string recoveryFolderName(RecoverySourceTasks& tasks, const std::string& baseFolder,
                               const database::DownloadItem& item);

// What the engine fetches an item of a recovery by: an item that names its chat and message, or
// whose source task names a numeric chat, through an export file of that chat (File, chatId); one
// with only a link by its link (Link, text); one whose source task names a chat by another reference
// by "-c" and "-m" (Chat, text). None: the engine cannot be given the item.
struct RecoverySource {
  enum Kind { None, File, Link, Chat } kind = None;
  int64_t chatId = 0;
  std::string text;
  int64_t msg = 0;
};
RecoverySource recoverySourceOf(const database::DownloadItem& item, RecoverySourceTasks& tasks);

// One engine run of a recovery (its size: DownloadTimings::recoveryRuns).
struct RecoveryChunk {
  std::vector<size_t> items;  // indexes into the group's items
  std::vector<std::string> links;
  std::map<int64_t, std::vector<int64_t>> files;      // chat id -> message ids: one export file each
  std::map<std::string, std::vector<int64_t>> chats;  // chat reference -> message ids ("-c", "-m")
  int sources = 0;                                    // the distinct files the run fetches
  size_t argBytes = 0;
};
// The sources of items cut into runs, in their order (a run's items: indexes into sources); an item
// whose file another item already names joins that item's run. The indexes of the items without a
// source go to withoutSource.
std::vector<RecoveryChunk> chunkRecoverySources(const std::vector<RecoverySource>& sources,
                                                const RecoveryChunking& limits, std::vector<size_t>* withoutSource);

}  // namespace ferry

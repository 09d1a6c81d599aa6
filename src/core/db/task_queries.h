// Statements over download_tasks that the monitor and the download subsystem run: a task's status,
// its cancel, the count of its items by status set and an item's extension and size, and the task
// rows of the download runs.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/db.h"
#include "core/db/models.h"

namespace ferry::database {

// The task's stored status as written ("" when there is no such task); the database's error when it
// cannot be read.
Err storedTaskStatus(Db& db, const std::string& taskId, std::string* status);
// Status "cancelled" and the completion time `at`.
Err cancelTaskRow(Db& db, const std::string& taskId, const std::string& at);
// The task's items, all of them or those whose status is in `statusSql` (one of the lists of
// core/db/statuses.h, never outside text).
Err countTaskItems(Db& db, const std::string& taskId, const char* statusSql, int64_t* n);
// The item's stored extension and size; *found false when there is no such item.
Err itemExtAndSize(Db& db, int64_t rowId, std::string* ext, int64_t* size, bool* found);

// ---- batch, manual and recovery runs ----

// The task row with that id (compared exactly); `out` is empty when there is none.
Err readTask(Db& db, const std::string& taskId, std::optional<DownloadTask>& out);
// The batches that hold the batch slot (core/db/statuses.h kBatchSlotTask), at most 64.
Err batchSlotTasks(Db& db, std::vector<std::string>* ids);
// The number of tasks that are "downloading".
Err countDownloadingTasks(Db& db, int64_t* n);
// A new manual task over `links` links into `folder`, "preparing", created and started at `at`.
Err insertManualTask(Db& db, const std::string& taskId, uint64_t accountId, int64_t links, const std::string& folder,
                     bool skipSame, const std::string& fileTypes, const std::string& at);
// "downloading" -> "paused" at `at`: a pause of a task whose worker runs no engine now; `changed` is 0
// when it was not downloading.
Err pauseDownloadingTask(Db& db, const std::string& taskId, const std::string& at, int64_t* changed);
// "preparing" -> "downloading": the worker takes the task; `changed` is 0 when it was not preparing.
Err startPreparedTask(Db& db, const std::string& taskId, int64_t* changed);
// Status "cancelled" and the completion time `at`, only while the task is open (kOpenTask).
Err cancelOpenTask(Db& db, const std::string& taskId, const std::string& at, int64_t* changed);
// Status "superseded": a recovery task took over the task's items.
Err supersedeTask(Db& db, const std::string& taskId);

// ---- single items, lists and the global controls ----

// Task columns listed in the order they are written; names are the program's constants.
using TaskColumns = std::vector<std::pair<const char*, Value>>;
// Writes the columns of a task that no control cancelled or superseded. Built in the thread's own
// buffers: a batch run writes its task's counters on every record.
Err updateTaskUnlessStopped(Db& db, const std::string& taskId, const TaskColumns& columns, int64_t* changed);
// total_files, downloaded_files and progress.
Err setTaskCounters(Db& db, const std::string& taskId, int64_t total, int64_t finished, double progress);
// One more finished file: downloaded_files + 1 and the progress it makes of total_files, in one
// statement over the task's row (a run counts its files as they end, never by reading its items).
Err countFinishedFile(Db& db, const std::string& taskId);
// Status "cancelled", the completion time left as it is (the task of a cancelled item).
Err markTaskCancelled(Db& db, const std::string& taskId);

// Every task, newest first (by creation, then id), as table().selectAll() reads it, and their number.
Err readTaskList(Db& db, const std::function<void(const Row&)>& row);
Err countTaskList(Db& db, int64_t* n);
// The number of tasks with that status.
Err countTasksWithStatus(Db& db, std::string_view status, int64_t* n);

// Pause-all: the tasks in a run or waiting for one become "paused".
Err pauseTasksForPauseAll(Db& db);
// At start: every task left running by the previous process becomes "paused" with `error`, its
// counters counted again from its finished items.
Err pauseTasksLeftRunning(Db& db, const std::string& error);
// Cancel-all: every unfinished task becomes "cancelled" at `at`, with its open items; the tasks named
// in `except` (whose runs are over while their ends wait to be written) and their items stay as they
// are. `cancelled`: the ids of the tasks cancelled.
Err cancelUnfinishedTasks(Db& db, const std::string& at, const std::vector<std::string>& except,
                          std::vector<std::string>* cancelled);
// The namespace of the account of the manual task while its engine run is under way; empty when
// the task is not in one.
Err manualRunNamespace(Db& db, const std::string& taskId, std::optional<std::string>* ns);
// The manual task becomes "cancelled" at `at`.
Err cancelManualTask(Db& db, const std::string& taskId, const std::string& at, int64_t* changed);

// ---- account removal and start-up purge ----

// The ids of the tasks of no account (a recovery task that still holds items of an existing account
// excepted), or of the account.
Err orphanTaskIds(Db& db, std::vector<std::string>* out);
Err accountTaskIds(Db& db, int64_t accountId, std::vector<std::string>* out);
// The export file recorded by the batch task ("" for any other task); fn is called once when it has one.
Err eachBatchExportFile(Db& db, const std::string& taskId, const std::function<void(std::string file)>& fn);
// The export files recorded by ended batch tasks (of the task only when taskId is not empty), and
// the forgetting of one once it is removed.
Err eachSpentExportFile(Db& db, const std::string& taskId,
                        const std::function<void(std::string taskId, std::string file)>& fn);
Err forgetExportFile(Db& db, const std::string& taskId, const std::string& file);
// Every file a task still records as its export (stats_json), trimmed.
Err eachRecordedExportFile(Db& db, const std::function<void(std::string file)>& fn);
Err deleteTaskRow(Db& db, const std::string& taskId, int64_t* deleted);
Err deleteAccountTasks(Db& db, int64_t accountId, int64_t* deleted);
// A task of the account that still holds items of another existing account (a recovery task
// gathers items of every account), or with accountId 0 a recovery task of no account that does,
// passes to the first of them, so that no item is left in a task that is gone.
Err handOverSharedTasks(Db& db, int64_t accountId, int64_t* changed);

}  // namespace ferry::database

// Statements over download_items that the download subsystem runs: reading, marking and removing
// items by id, by task and by status set, moving items into another task, and the tally of a task's
// items by status.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/db.h"
#include "core/db/models.h"

namespace ferry::database {

// ---- batch, manual and recovery runs ----

// The task's items whose status is in `fromSql` (one of the lists of core/db/statuses.h, never
// outside text) take `status`; with `completedAt` their completion time too, with `error` that reason
// (message-key text, "" none). `changed`: rows written.
Err markTaskItems(Db& db, const std::string& taskId, const char* fromSql, const std::string& status,
                  const std::optional<std::string>& completedAt = std::nullopt, int64_t* changed = nullptr,
                  const std::optional<std::string>& error = std::nullopt);
// The same for the task's items that are "downloading".
Err markDownloadingItems(Db& db, const std::string& taskId, const std::string& status,
                         const std::optional<std::string>& completedAt = std::nullopt,
                         const std::optional<std::string>& error = std::nullopt);
// The open items (core/db/statuses.h kOpenItem) among `ids` take `status`, the completion time
// `completedAt` and, when given, the reason `error`, a few hundred ids a statement.
Err markOpenItemsById(Db& db, const std::vector<int64_t>& ids, const std::string& status,
                      const std::string& completedAt, const std::optional<std::string>& error = std::nullopt);
// The items `ids` name the chat `chat` (learned from the engine's report of their link).
Err setItemsChat(Db& db, const std::vector<int64_t>& ids, int64_t chat);
// Moves the items `ids` into the task `taskId` as "waiting" with no progress, completion time nor reason;
// each keeps the task it came from as its source task (the one it had, else its former task).
Err moveItemsToTask(Db& db, const std::string& taskId, const std::vector<int64_t>& ids);

// The task's items, by id.
Err readTaskItems(Db& db, const std::string& taskId, std::vector<DownloadItem>* out);
// The task's open items with only what names each item's file to the engine filled in (id, task,
// source task, account, chat, message, link): a recovery of 100,000 items reads no texts it does not use.
Err readTaskItemSources(Db& db, const std::string& taskId, std::vector<DownloadItem>* out);
// Every open item, by id, whose task has no worker that still holds it (core/db/statuses.h
// kHeldTask), one at a time.
Err eachRecoverableItem(Db& db, const std::function<void(DownloadItem&&)>& fn);
// The message id of each of the task's "failed" items, by item id.
Err eachFailedItemMessage(Db& db, const std::string& taskId, const std::function<void(int64_t messageId)>& fn);
// The chat of the task's first item (by id: a batch's or a monitor job's own chat), 0 when it has none.
Err firstItemChat(Db& db, const std::string& taskId, int64_t* chat);
// The chat and message of each open item of the task whose chat is not the chat of the task's first
// item (a batch's comment items: its own chat's messages come first), by item id.
Err eachOpenCommentItem(Db& db, const std::string& taskId,
                        const std::function<void(int64_t dialogId, int64_t messageId)>& fn);

// A task's items counted by status in one pass: all of them, those a run still owes (kRunItem),
// the open ones (kOpenItem), the succeeded and unsuccessful ones, and those "no_permission",
// "failed" and "downloading".
struct ItemTally {
  int64_t total = 0, running = 0, open = 0, succeeded = 0, unsuccessful = 0, noPermission = 0, failed = 0,
          downloading = 0;
};
// All zero when the items cannot be counted.
Err tallyTaskItems(Db& db, const std::string& taskId, ItemTally* out);
// The reasons of the task's unsuccessful items by their kind (the message key of their error, or
// the error itself when it is no key): at most `most` kinds, each with one of its items' errors and
// how many items have it.
struct ReasonKind {
  std::string error;
  int64_t items = 0;
};
Err unsuccessfulItemReasons(Db& db, const std::string& taskId, int most, std::vector<ReasonKind>* out);

// ---- single items, lists and the global controls ----

// One item row to insert (a download_items row).
struct NewItem {
  std::string TaskID;
  uint64_t AccountID = 0;
  int64_t DialogID = 0;
  int64_t MessageID = 0;
  std::string ExpectedName;
  std::string Ext;
  int64_t Size = 0;
  std::string Text;
  std::string URL;
  std::string Status = "waiting";
  std::string CreatedAt;
  std::string Error;  // the reason of an item stored as failed
};
// Inserts the rows in statements of 50, without a transaction of its own.
Err insertItemRows(Db& db, std::span<const NewItem> items);

// The item a progress record's key names: the task's first item (by id) with the message id whose
// chat is `chat`; any chat when chat is 0. The texts are borrowed for the statement.
struct ItemKey {
  std::string_view taskId;
  int64_t message = 0;
  int64_t chat = 0;
};
// The id and expected name of the item the key names; id 0 when none matches.
Err findItemByKey(Db& db, const ItemKey& key, int64_t* rowId, std::string* expectedName);
// A column an item write sets (a constant of the program) and its value, borrowed.
using ItemColumn = std::pair<const char*, ParamView>;
// Appends "a = ?, b = ?" of the columns (names: constants of the program) to sql and each value as
// view(value) makes it a ParamView to params, which starts empty: the SET list of a write built in a
// thread's own buffers.
template <class Columns, class View>
void appendSetList(std::string& sql, std::vector<ParamView>& params, const Columns& columns, const View& view) {
  for (const auto& [column, value] : columns) {
    if (!params.empty()) sql += ", ";
    sql += column;
    sql += " = ?";
    params.push_back(view(value));
  }
}
// Sets the columns of one item, only while it is not "cancelled" (a control's word stands), or with
// onlyOpen only while it is open. Built in the thread's own buffers: a run writes one per record.
Err writeItemColumnsById(Db& db, std::span<const ItemColumn> columns, int64_t rowId, bool onlyOpen, int64_t* changed);
Err writeItemColumnsByKey(Db& db, std::span<const ItemColumn> columns, const ItemKey& key, bool onlyOpen,
                          int64_t* changed);

// Sets the status of the items whose status is in `statusSql` (one of the lists of
// core/db/statuses.h, never outside text): the task's items, or every item when taskId is null;
// completed_at too when completedAt is given.
Err markItemsIn(Db& db, std::string_view status, const std::string* taskId, const char* statusSql,
                const std::string* completedAt, int64_t* changed);
// The number of the task's items and of those finished (core/db/statuses.h).
Err countTaskItemsFinished(Db& db, const std::string& taskId, int64_t* total, int64_t* finished);

// The item with the id; `out` is empty when there is none.
Err readItem(Db& db, int64_t id, std::optional<DownloadItem>* out);
// The item's status; completed_at too when completedAt is given.
Err setItemStatus(Db& db, int64_t id, std::string_view status, const std::string* completedAt = nullptr);
// "downloading" at progress 0 without a reason: a single-item run begins.
Err startItemRun(Db& db, int64_t id);
Err deleteItem(Db& db, int64_t id);
// The saved paths of the items other than `id` whose saved path contains needle.
Err eachOtherSavedPath(Db& db, int64_t id, const std::string& needle, const std::function<void(std::string_view)>& fn);
// The number of open items other than `id` that expect a file of that name.
Err countOtherOpenItemsNamed(Db& db, int64_t id, const std::string& expectedName, int64_t* n);

// The item lists, newest first (by id): every item or the task's (at most 100,000), or the open
// items (the progress poll). The rows come as table().selectAll() reads them, where the statement
// holds them; the count of the same list reads on the same connection.
enum class ItemList { All, OfTask, Open };
Err readItemList(Db& db, ItemList list, const std::string& taskId, const std::function<void(const RowView&)>& row);
Err countItemList(Db& db, ItemList list, const std::string& taskId, int64_t* n);
// The expected name and task folder ("" when the task has none) of the failed or cancelled items
// whose name no open item expects: their partial files may go.
Err eachSpentPartialFile(Db& db, const std::function<void(const std::string& name, const std::string& folder)>& fn);
// Each cancelled item of the task: its row, chat (0 while not known), message, expected name and task
// folder ("" when the task has none).
struct CancelledItemFile {
  int64_t id = 0, dialogId = 0, messageId = 0;
  std::string name, folder;
};
Err eachCancelledItemFile(Db& db, const std::string& taskId, const std::function<void(const CancelledItemFile&)>& fn);
// Removes the finished, failed and cancelled items.
Err deleteEndedItems(Db& db);

// ---- account removal, start-up purge and download settings ----

// Removal of the items of no account, of the task, of the account, and of the task's items that no
// other existing account holds.
Err deleteOrphanItems(Db& db, int64_t* deleted);
Err deleteTaskItems(Db& db, const std::string& taskId, int64_t* deleted);
Err deleteAccountItems(Db& db, int64_t accountId, int64_t* deleted);
Err deleteTaskItemsNotOfOtherAccount(Db& db, const std::string& taskId, int64_t accountId, int64_t* deleted);
// The ids of the tasks that hold items of the account (or of no existing account: accountId 0).
Err tasksWithItemsOf(Db& db, int64_t accountId, std::vector<std::string>* taskIds);
// total_files, downloaded_files and progress of the task from its items.
Err recountTaskCounters(Db& db, const std::string& taskId);
// The sizes above 0 of at most `limit` of the task's items.
Err eachKnownItemSize(Db& db, const std::string& taskId, int limit, const std::function<void(int64_t size)>& fn);

}  // namespace ferry::database

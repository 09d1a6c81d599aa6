// Item rows of every download: inserting them in groups, finding the item a progress record names,
// and the conditional item writes with their `download:item:update` event.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/item_queries.h"
#include "core/registry.h"
#include "downloads/task_helpers.h"
#include "support/error.h"

namespace ferry::database {
class Db;
}
namespace ferry::tdl {
struct DownloadOptions;
struct ProgressInfo;
}  // namespace ferry::tdl

namespace ferry {

using json = nlohmann::json;

// One item row to insert (a download_items row).
using NewItem = database::NewItem;

// The index (task_id, message_id) that the progress records' item lookups use lives in the
// database layer (database::ensureItemLookupIndex).
// Inserts items in statements of 50 rows, all inside one transaction. Errors are returned.
Err insertItems(const std::shared_ptr<database::Db>& db, const std::vector<NewItem>& items);
// The same statements without a transaction of their own (for callers inside one).
Err insertItemRows(const std::shared_ptr<database::Db>& db, const std::vector<NewItem>& items);

// A record's MsgKey "chat:message" (a third part is ignored; chat 0 when not a number); none when it
// has no ":".
struct FileKey {
  int64_t chat = 0;
  int64_t message = 0;
};
std::optional<FileKey> parseFileKey(const std::string& msgKey);

// The item a progress record's MsgKey ("chat:message") names: the task's first item (by row id)
// with that message id and the key's chat; any chat when the key's chat part is 0 or not a number.
// None when the key has no ":" or no item matches.
struct ItemRef {
  int64_t rowId = 0;
  int64_t messageId = 0;
  std::string expectedName;
};
std::optional<ItemRef> findItemForKey(const std::shared_ptr<database::Db>& db, const std::string& taskId,
                                      const std::string& msgKey);

// Item changes of one per-file record, shared by every progress callback. Writes only while the
// item is not "cancelled"; sends `download:item:update`. Returns whether a row was written.
struct ItemChange {
  std::optional<std::string> status;
  std::optional<double> progress;
  std::optional<int64_t> size;
  std::optional<std::string> savedPath;
  std::optional<std::string> ext;
  std::optional<std::string> error;  // the item's own reason ("" clears it)
  bool completed = false;            // completed_at = now
  bool onlyOpen = false;             // written only while the item is open (a file an earlier run finished)
  bool empty() const { return !status && !progress && !size && !savedPath && !ext && !error && !completed; }
};
// The end of an item's file that a per-file record reports, the same for every run: file.done counts
// only when its file is at the path reported with the size reported (else the item fails with
// "common:errors.file_missing" / "common:errors.file_size_mismatch"); file.error fails it and
// file.invalid makes it "no_permission", each with the engine's own words as its reason; a skip of a
// deleted message is "deleted", any other skip "exists" (a skip of a file finished before a crash
// only while the item is open). A success clears the item's reason. Empty for a record that ends no
// file.
ItemChange fileEndChange(const tdl::ProgressInfo& p);
// Whether a skip record is one the engine names (file.skip, .finished, .no_media, .duplicate,
// .deleted): the manual and monitor runs leave an item alone for any other.
bool isNamedSkip(const std::string& event);
// The reason of an item that the program itself failed, paused or stopped: the message-key text.
std::string itemReason(const std::string& key, json args = json::object());

// emit: where the event goes (empty: emitAfterCommit).
bool applyItemChange(const std::shared_ptr<database::Db>& db, const std::string& taskId, int64_t itemRowId,
                     int64_t messageId, const ItemChange& c, const EventEmit& emit = nullptr);
// The same for the item findItemForKey names, found and written by one statement.
bool applyItemChangeForKey(const std::shared_ptr<database::Db>& db, const std::string& taskId,
                           const std::string& msgKey, const ItemChange& c, const EventEmit& emit = nullptr);

// Writes a completion that was kept (must_write.h) again: the statement's error, or none (also
// when the item is cancelled and nothing is written).
struct KeptCompletion;
Err writeKeptCompletion(const std::shared_ptr<database::Db>& db, const KeptCompletion& k);
// Runs writes in one transaction; the events they send inside go out after its commit, and only then.
Err runHoldingEvents(const std::shared_ptr<database::Db>& db, const std::function<Err()>& writes);

// Grouped writes: the records of one read of an engine's output share one transaction, and the
// events they send go out after its commit, and only when it committed. A transaction that cannot
// begin because another connection holds the database is tried again (DownloadTimings), so a record
// is never dropped to a busy database; the completions of a read that does not commit are kept and
// written later (must_write.h). Sets opts.EachRead (every engine run's options).
void groupWritesPerRead(tdl::DownloadOptions& opts);
// Runs records inside one such group.
void runGroupedWrites(const std::function<void()>& records);
// Notes a change of a task's status (written by `write`, safe to repeat) that a record of the read
// group running on this thread has just written: when the group does not commit, it is kept and
// written again (must_write.h), after the group's completions. False outside a read group.
bool keepWithReadGroup(const std::string& taskId, const std::string& status, std::function<Err()> write);
// Sends an event now, or, inside a read group of this thread, after that group's commit (name: a
// string literal, kept until then). sink: where it goes (null: emitEvent).
void emitAfterCommit(const char* name, json payload, EventHook sink = nullptr);

}  // namespace ferry

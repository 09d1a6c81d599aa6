// Item rows: inserted in statements of 50, looked up by a record's message key, written only while
// no control cancelled them.
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "core/db/db.h"
#include "core/db/init.h"
#include "core/registry.h"
#include "platform/json_text.h"
#include "downloads/items.h"
#include "downloads/must_write.h"
#include "downloads/task_helpers.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "support/redact.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/engine_reason.h"
#include "tdl/parser.h"

namespace ferry {

using database::Db;
using database::Value;

Err insertItems(const std::shared_ptr<Db>& db, const std::vector<NewItem>& items) {
  if (!db) return database::notInitialized();
  if (items.empty()) return nullptr;
  return db->transaction([&]() -> Err { return insertItemRows(db, items); });
}

Err insertItemRows(const std::shared_ptr<Db>& db, const std::vector<NewItem>& items) {
  if (!db) return database::notInitialized();
  if (items.empty()) return nullptr;
  database::ensureItemLookupIndex(db);
  return database::insertItemRows(*db, items);
}

// ---- the end of an item's file ----

std::string itemReason(const std::string& key, json args) { return i18nmsg::Key(key, std::move(args)); }

namespace {

// Why a file the engine reports as there is not what the item needs: nullopt when it is a regular
// file at its path with the size reported (a size not reported is not compared).
std::optional<std::string> fileNotThere(const std::string& path, int64_t size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return itemReason("common:errors.file_missing", {{"path", path}});
  if (size > 0 && int64_t(st.st_size) != size)
    return itemReason("common:errors.file_size_mismatch",
                      {{"path", path}, {"size", size}, {"actual", int64_t(st.st_size)}});
  return std::nullopt;
}

// The engine's words of a file it could not fetch as the item's reason, the key of what they say
// where the words name it (fallback otherwise, the words as its detail; none: `none`).
std::string engineFileReason(const std::string& words, const char* fallback, const char* none) {
  if (gocompat::isBlank(words)) return itemReason(none);
  tdl::EngineReason r = tdl::engineReason(gocompat::maskSecrets(words));
  // A file the engine gave up on is fetched again by its own download ("Download this file"), not by
  // a resume, which takes only open files: its advice says so.
  if (r.key == "common:errors.file_reference_expired") r.key = "common:errors.file_reference_expired_item";
  return r.message(fallback);
}

}  // namespace

ItemChange fileEndChange(const tdl::ProgressInfo& p) {
  ItemChange c;
  const std::string& e = p.Event;
  bool skip = e.rfind("file.skip", 0) == 0;
  if (e != "file.done" && e != "file.error" && e != "file.invalid" && !skip) return c;
  c.progress = 100.0;
  c.completed = true;
  if (p.TotalBytes > 0) c.size = p.TotalBytes;
  bool hasPath = !gocompat::isBlank(p.FullPath);
  if (e == "file.error" && hasPath && p.TotalBytes > 0 && !fileNotThere(p.FullPath, p.TotalBytes)) {
    // The file is at its path whole (another run of the same file finished it first): the disk
    // decides, as for file.done, and the item has its file.
    c.status = "exists";
    c.savedPath = p.FullPath;
    c.error = "";
    return c;
  }
  if (e == "file.error") {
    c.status = "failed";
    c.error = engineFileReason(p.Err, "common:errors.download_failed", "common:errors.file_failed");
    return c;
  }
  if (e == "file.invalid") {
    c.status = "no_permission";
    c.error = engineFileReason(p.Err, "common:errors.file_no_permission", "common:errors.file_no_permission");
    return c;
  }
  if (e == "file.skip.deleted") {
    c.status = "deleted";
    size_t colon = p.MsgKey.find(':');
    c.error = itemReason("common:errors.message_deleted",
                         {{"message", colon == std::string::npos ? std::string() : p.MsgKey.substr(colon + 1)}});
    if (hasPath) c.savedPath = p.FullPath;
    return c;
  }
  if (e == "file.done" && !hasPath) {
    // A file without a path cannot be found: it did not arrive.
    c.status = "failed";
    c.error = itemReason("common:errors.file_missing", {{"path", ""}});
    return c;
  }
  if (hasPath) {
    if (auto why = fileNotThere(p.FullPath, p.TotalBytes)) {
      // Not the file the item needs: a resume fetches it again.
      c.status = "failed";
      c.error = std::move(why);
      c.size.reset();
      return c;
    }
    c.savedPath = p.FullPath;
  }
  c.status = e == "file.done" ? "completed" : "exists";
  c.error = "";
  // A file finished before a crash, which the program never heard of; a recorded one stays as it is.
  c.onlyOpen = e == "file.skip.finished";
  return c;
}

bool isNamedSkip(const std::string& event) {
  return event == "file.skip" || event == "file.skip.finished" || event == "file.skip.no_media" ||
         event == "file.skip.duplicate" || event == "file.skip.deleted";
}

// ---- item lookups and writes ----

std::optional<FileKey> parseFileKey(const std::string& msgKey) {
  std::string key = gocompat::trimSpace(msgKey);
  size_t colon = key.find(':');
  if (key.empty() || colon == std::string::npos) return std::nullopt;
  size_t next = key.find(':', colon + 1);
  std::string chatPart = gocompat::trimSpace(key.substr(0, colon));
  std::string msgPart = key.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
  return FileKey{gocompat::atoi(chatPart).value_or(0), gocompat::atoi(msgPart).value_or(0)};
}

namespace {

database::ItemKey itemKey(const std::string& taskId, const FileKey& k) { return {taskId, k.message, k.chat}; }

// The completions written by the read group running on this thread (null outside one, and while
// kept completions are written again): kept when the group's transaction does not commit.
thread_local std::vector<KeptCompletion>* tGroupCompletions = nullptr;
// The status changes written by the read group running on this thread (null outside one).
struct GroupChange {
  std::string taskId, status;
  std::function<Err()> write;
};
thread_local std::vector<GroupChange>* tGroupChanges = nullptr;
// Set while kept completions are written again: they go to the database, not behind themselves.
thread_local bool tWritingKept = false;

// Writes the change to the row that `write` picks (write(columns, &changed)), only while that row
// is not "cancelled" (a control's word stands), and sends the item's event. A completion that the
// database does not take (or that must wait behind its task's kept writes) is kept and written
// later (must_write.h); *err receives the statement's error.
template <class Write, class Keep>
bool writeItemChange(const std::shared_ptr<Db>& db, const std::string& taskId, int64_t messageId, const ItemChange& c,
                     const Write& write, const EventEmit& emit, const Keep& keep, Err* err = nullptr) {
  if (!db || c.empty()) return false;
  if (c.completed && !tWritingKept && writesWaitFor(taskId)) {
    keepCompletions({keep()});
    return false;
  }
  database::ItemColumn columns[7];
  size_t n = 0;
  std::string completedAt;
  if (c.status) columns[n++] = {"status", std::string_view(*c.status)};
  if (c.progress) columns[n++] = {"progress", *c.progress};
  if (c.size) columns[n++] = {"size", *c.size};
  if (c.savedPath) columns[n++] = {"saved_path", std::string_view(*c.savedPath)};
  if (c.ext) columns[n++] = {"ext", std::string_view(*c.ext)};
  if (c.error) columns[n++] = {"error", std::string_view(*c.error)};
  if (c.completed) completedAt = dbNow(), columns[n++] = {"completed_at", std::string_view(completedAt)};
  int64_t changed = 0;
  if (Err e = write(std::span<const database::ItemColumn>(columns, n), &changed)) {
    if (err) *err = e;
    // Progress that is not written is overtaken by the next record; a completion is not.
    if (c.completed && !tWritingKept) keepCompletions({keep()}, e);
    return false;
  }
  if (changed == 0) return false;
  if (c.completed && tGroupCompletions) tGroupCompletions->push_back(keep());
  platform::JsonObjectText ev;  // members in key order
  if (c.error) ev.add("error", *c.error);
  if (c.ext) ev.add("ext", *c.ext);
  ev.add("messageId", messageId);
  if (c.progress) ev.add("progress", *c.progress);
  if (c.savedPath) ev.add("savedPath", *c.savedPath);
  if (c.size) ev.add("size", *c.size);
  if (c.status) ev.add("status", *c.status);
  ev.add("taskId", taskId);
  json payload = platform::rawJson(ev.take());
  if (emit)
    emit("download:item:update", std::move(payload));
  else
    emitAfterCommit("download:item:update", std::move(payload));
  return true;
}

}  // namespace

std::optional<ItemRef> findItemForKey(const std::shared_ptr<Db>& db, const std::string& taskId,
                                      const std::string& msgKey) {
  if (!db) return std::nullopt;
  auto key = parseFileKey(msgKey);
  if (!key) return std::nullopt;
  int64_t rowId = 0;
  std::string expectedName;
  // A key that cannot be read names no item, as one that matches none.
  if (database::findItemByKey(*db, itemKey(taskId, *key), &rowId, &expectedName) || rowId == 0) return std::nullopt;
  return ItemRef{rowId, key->message, expectedName};
}

namespace {

bool applyById(const std::shared_ptr<Db>& db, const std::string& taskId, int64_t itemRowId, int64_t messageId,
               const ItemChange& c, const EventEmit& emit, Err* err) {
  auto write = [&](std::span<const database::ItemColumn> columns, int64_t* changed) {
    return database::writeItemColumnsById(*db, columns, itemRowId, c.onlyOpen, changed);
  };
  auto keep = [&] { return KeptCompletion{taskId, itemRowId, "", messageId, c, emit}; };
  return writeItemChange(db, taskId, messageId, c, write, emit, keep, err);
}

bool applyByKey(const std::shared_ptr<Db>& db, const std::string& taskId, const std::string& msgKey,
                const ItemChange& c, const EventEmit& emit, Err* err) {
  auto key = parseFileKey(msgKey);
  if (!key) return false;
  auto write = [&](std::span<const database::ItemColumn> columns, int64_t* changed) {
    return database::writeItemColumnsByKey(*db, columns, itemKey(taskId, *key), c.onlyOpen, changed);
  };
  auto keep = [&] { return KeptCompletion{taskId, 0, msgKey, key->message, c, emit}; };
  return writeItemChange(db, taskId, key->message, c, write, emit, keep, err);
}

}  // namespace

bool applyItemChange(const std::shared_ptr<Db>& db, const std::string& taskId, int64_t itemRowId, int64_t messageId,
                     const ItemChange& c, const EventEmit& emit) {
  return applyById(db, taskId, itemRowId, messageId, c, emit, nullptr);
}

bool applyItemChangeForKey(const std::shared_ptr<Db>& db, const std::string& taskId, const std::string& msgKey,
                           const ItemChange& c, const EventEmit& emit) {
  return applyByKey(db, taskId, msgKey, c, emit, nullptr);
}

Err writeKeptCompletion(const std::shared_ptr<Db>& db, const KeptCompletion& k) {
  Err err;
  bool prev = tWritingKept;
  tWritingKept = true;
  if (k.rowId > 0)
    applyById(db, k.taskId, k.rowId, k.messageId, k.change, k.emit, &err);
  else
    applyByKey(db, k.taskId, k.msgKey, k.change, k.emit, &err);
  tWritingKept = prev;
  return err;
}

// ---- grouped writes per read ----

namespace {
// The events held back by the read group running on this thread (null outside one). Names are
// string literals.
struct HeldEvent {
  const char* name;
  json payload;
  EventHook sink;
};
using HeldEvents = std::vector<HeldEvent>;
thread_local HeldEvents* tHeldEvents = nullptr;
}  // namespace

void emitAfterCommit(const char* name, json payload, EventHook sink) {
  if (tHeldEvents)
    tHeldEvents->push_back({name, std::move(payload), sink});
  else if (sink)
    sink(name, payload);
  else
    emitEvent(name, payload);
}

Err runHoldingEvents(const std::shared_ptr<Db>& db, const std::function<Err()>& writes) {
  HeldEvents held;
  auto* outer = tHeldEvents;
  tHeldEvents = &held;
  Err e = db->transaction(writes);
  tHeldEvents = outer;
  if (!e)
    for (auto& ev : held) emitAfterCommit(ev.name, std::move(ev.payload), ev.sink);
  return e;
}

void runGroupedWrites(const std::function<void()>& records) {
  // The list keeps its room from one read to the next (a read holds a few hundred events).
  thread_local HeldEvents spare;
  HeldEvents held;
  held.swap(spare);
  auto* outer = tHeldEvents;
  tHeldEvents = &held;
  std::vector<KeptCompletion> completions;
  auto* outerCompletions = tGroupCompletions;
  tGroupCompletions = &completions;
  std::vector<GroupChange> changes;
  auto* outerChanges = tGroupChanges;
  tGroupChanges = &changes;
  bool ran = false, committed = false;
  Err lastErr;
  if (auto db = database::handle()) {
    // A transaction that cannot begin yet (another connection holds the write lock past the busy
    // time-out) is tried again: the records are written once it begins, never dropped.
    DownloadTimings t = downloadTimings();
    for (int attempt = 1; !ran; attempt++) {
      Err e = db->transaction([&]() -> Err {
        ran = true;
        records();
        return nullptr;
      });
      committed = ran && !e;
      lastErr = e;
      if (e) log::warn("grouped item writes%s: %s", ran ? "" : " wait", errText(e).c_str());
      if (ran || attempt >= t.groupBeginAttempts) break;
      std::this_thread::sleep_for(t.groupBeginPause);
    }
  }
  tGroupCompletions = outerCompletions;
  tGroupChanges = outerChanges;
  if (!ran) {
    // No transaction could be begun: the records still count, one by one (a completion that is
    // not written is kept).
    records();
    committed = true;
  }
  tHeldEvents = outer;
  if (committed) {
    // Only what was committed is announced.
    for (auto& ev : held) emitAfterCommit(ev.name, std::move(ev.payload), ev.sink);
  } else if (!completions.empty()) {
    // The completions of a read that did not commit are written again later, with their events.
    log::warn("grouped item writes: %zu completions kept until the database takes them", completions.size());
    keepCompletions(std::move(completions), lastErr);
  }
  if (!committed)
    for (auto& c : changes) mustWrite(c.taskId, RunWrite::Change, std::move(c.write), c.status);
  held.clear();
  held.swap(spare);
}

bool keepWithReadGroup(const std::string& taskId, const std::string& status, std::function<Err()> write) {
  if (!tGroupChanges) return false;
  tGroupChanges->push_back({taskId, status, std::move(write)});
  return true;
}

void groupWritesPerRead(tdl::DownloadOptions& opts) { opts.EachRead = runGroupedWrites; }

}  // namespace ferry

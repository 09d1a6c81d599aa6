// Item rows: inserted in statements of 50, looked up by a record's message key, written only while
// no control cancelled them.
#include <algorithm>
#include <thread>

#include "core/db/db.h"
#include "core/db/init.h"
#include "core/registry.h"
#include "platform/json_text.h"
#include "downloads/items.h"
#include "downloads/task_helpers.h"
#include "support/gocompat.h"
#include "support/log.h"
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
  static const std::string kHead =
      "INSERT INTO download_items (task_id, source_task_id, account_id, dialog_id, message_id, expected_name, ext, "
      "size, text, progress, status, saved_path, url, created_at) VALUES ";
  static const std::string kRow = "(?, '', ?, ?, ?, ?, ?, ?, ?, 0, ?, '', ?, ?)";
  auto sqlFor = [](size_t rows) {
    std::string sql = kHead;
    for (size_t i = 0; i < rows; i++) sql += (i ? ", " : "") + kRow;
    return sql;
  };
  static const std::string kFull = sqlFor(50);
  std::vector<Value> params;
  for (size_t start = 0; start < items.size(); start += 50) {
    size_t n = std::min<size_t>(50, items.size() - start);
    params.clear();
    for (size_t i = start; i < start + n; i++) {
      const NewItem& it = items[i];
      params.insert(params.end(), {Value(it.TaskID), Value(int64_t(it.AccountID)), Value(it.DialogID),
                                   Value(it.MessageID), Value(it.ExpectedName), Value(it.Ext), Value(it.Size),
                                   Value(it.Text), Value(it.Status), Value(it.URL), Value(it.CreatedAt)});
    }
    if (Err e = db->exec(n == 50 ? kFull : sqlFor(n), params)) return e;
  }
  return nullptr;
}

// ---- item lookups and writes ----

namespace {

// A record's MsgKey "chat:message" (a third part is ignored); chat 0 when not a number.
struct ParsedKey {
  int64_t chat = 0;
  int64_t message = 0;
};
std::optional<ParsedKey> parseMsgKey(const std::string& msgKey) {
  std::string key = gocompat::trimSpace(msgKey);
  size_t colon = key.find(':');
  if (key.empty() || colon == std::string::npos) return std::nullopt;
  size_t next = key.find(':', colon + 1);
  std::string chatPart = gocompat::trimSpace(key.substr(0, colon));
  std::string msgPart = key.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
  return ParsedKey{gocompat::atoi(chatPart).value_or(0), gocompat::atoi(msgPart).value_or(0)};
}

// The row of a key: the task's first item with that message id whose chat is the key's chat, items
// without a chat being the fall-back (any chat for chat 0). The parameters follow the text.
// Both walk the (task_id, message_id) index in id order: no sort, no temporary table per record.
const char* kKeyRowWithChat =
    "COALESCE((SELECT id FROM download_items WHERE task_id = ? AND message_id = ? AND dialog_id = ? "
    "ORDER BY id LIMIT 1), (SELECT id FROM download_items WHERE task_id = ? AND message_id = ? AND dialog_id = 0 "
    "ORDER BY id LIMIT 1))";
const char* kKeyRowAnyChat =
    "(SELECT id FROM download_items WHERE task_id = ? AND message_id = ? ORDER BY id LIMIT 1)";
// The parameters of a key's row (texts borrowed from taskId); returns how many of `out` it filled.
size_t keyRowParams(const std::string& taskId, const ParsedKey& k, database::ParamView (&out)[5]) {
  if (k.chat != 0) {
    out[0] = taskId, out[1] = k.message, out[2] = k.chat, out[3] = taskId, out[4] = k.message;
    return 5;
  }
  out[0] = taskId, out[1] = k.message;
  return 2;
}

// Writes the change to the row that `rowSql` selects (its parameters: rowParams), only while that
// row is not "cancelled" (a control's word stands), and sends the item's event.
bool writeItemChange(const std::shared_ptr<Db>& db, const std::string& taskId, int64_t messageId, const ItemChange& c,
                     std::string_view rowSql, std::span<const database::ParamView> rowParams, const EventEmit& emit) {
  if (!db || c.empty()) return false;
  // The statement is built in the thread's own buffers: a batch run writes one item per record.
  thread_local std::string sql;
  thread_local std::vector<database::ParamView> params;
  sql.assign("UPDATE download_items SET ");
  params.clear();
  auto add = [&](const char* col, database::ParamView v) {
    if (!params.empty()) sql += ", ";
    sql += col;
    sql += " = ?";
    params.push_back(v);
  };
  std::string completedAt;
  if (c.status) add("status", std::string_view(*c.status));
  if (c.progress) add("progress", *c.progress);
  if (c.size) add("size", *c.size);
  if (c.savedPath) add("saved_path", std::string_view(*c.savedPath));
  if (c.ext) add("ext", std::string_view(*c.ext));
  if (c.completed) completedAt = dbNow(), add("completed_at", std::string_view(completedAt));
  // A control's "cancelled" stands.
  sql += " WHERE id = ";
  sql += rowSql;
  sql += c.onlyOpen ? " AND status IN ('waiting', 'downloading', 'paused')" : " AND status <> 'cancelled'";
  params.insert(params.end(), rowParams.begin(), rowParams.end());
  int64_t changed = 0;
  db->execView(sql, params, &changed);
  if (changed == 0) return false;
  platform::JsonObjectText ev;  // members in key order
  if (c.ext) ev.add("ext", *c.ext);
  ev.add("messageId", messageId);
  if (c.progress) ev.add("progress", *c.progress);
  if (c.savedPath) ev.add("savedPath", *c.savedPath);
  if (c.size) ev.add("size", *c.size);
  if (c.status) ev.add("status", *c.status);
  ev.add("taskId", taskId);
  json payload = platform::rawJson(ev.take());
  if (emit) emit("download:item:update", std::move(payload));
  else emitAfterCommit("download:item:update", std::move(payload));
  return true;
}

}  // namespace

std::optional<ItemRef> findItemForKey(const std::shared_ptr<Db>& db, const std::string& taskId,
                                      const std::string& msgKey) {
  if (!db) return std::nullopt;
  auto key = parseMsgKey(msgKey);
  if (!key) return std::nullopt;
  std::vector<database::Row> rows;
  std::vector<Value> params{taskId, key->message};
  if (key->chat != 0) params = {taskId, key->message, key->chat, taskId, key->message};
  std::string sql = std::string("SELECT id, expected_name FROM download_items WHERE id = ") +
                    (key->chat != 0 ? kKeyRowWithChat : kKeyRowAnyChat);
  db->query(sql, params, rows);
  if (rows.empty()) return std::nullopt;
  return ItemRef{rows[0].integer("id"), key->message, rows[0].text("expected_name")};
}

bool applyItemChange(const std::shared_ptr<Db>& db, const std::string& taskId, int64_t itemRowId, int64_t messageId,
                     const ItemChange& c, const EventEmit& emit) {
  database::ParamView row[1] = {itemRowId};
  return writeItemChange(db, taskId, messageId, c, "?", row, emit);
}

bool applyItemChangeForKey(const std::shared_ptr<Db>& db, const std::string& taskId, const std::string& msgKey,
                           const ItemChange& c, const EventEmit& emit) {
  auto key = parseMsgKey(msgKey);
  if (!key) return false;
  database::ParamView row[5];
  size_t n = keyRowParams(taskId, *key, row);
  return writeItemChange(db, taskId, key->message, c, key->chat != 0 ? kKeyRowWithChat : kKeyRowAnyChat,
                         std::span<const database::ParamView>(row, n), emit);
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
  if (tHeldEvents) tHeldEvents->push_back({name, std::move(payload), sink});
  else if (sink) sink(name, payload);
  else emitEvent(name, payload);
}

void runGroupedWrites(const std::function<void()>& records) {
  // The list keeps its room from one read to the next (a read holds a few hundred events).
  thread_local HeldEvents spare;
  HeldEvents held;
  held.swap(spare);
  auto* outer = tHeldEvents;
  tHeldEvents = &held;
  bool ran = false, committed = false;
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
      if (e) log::warn("grouped item writes%s: %s", ran ? "" : " wait", errText(e).c_str());
      if (ran || attempt >= t.groupBeginAttempts) break;
      std::this_thread::sleep_for(t.groupBeginPause);
    }
  }
  if (!ran) {
    records();  // no transaction could be begun: the records still count, one by one
    committed = true;
  }
  tHeldEvents = outer;
  // Only what was committed is announced.
  if (committed)
    for (auto& ev : held) emitAfterCommit(ev.name, std::move(ev.payload), ev.sink);
  held.clear();
  held.swap(spare);
}

void groupWritesPerRead(tdl::DownloadOptions& opts) { opts.EachRead = runGroupedWrites; }


}  // namespace ferry

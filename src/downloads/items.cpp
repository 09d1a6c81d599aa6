// Item rows: inserted in statements of 50, looked up by a record's message key, written only while
// no control cancelled them.
#include <algorithm>

#include "core/db/db.h"
#include "core/db/init.h"
#include "core/registry.h"
#include "downloads/items.h"
#include "downloads/task_helpers.h"
#include "support/gocompat.h"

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

std::optional<ItemRef> findItemForKey(const std::shared_ptr<Db>& db, const std::string& taskId,
                                      const std::string& msgKey) {
  if (!db) return std::nullopt;
  std::string key = gocompat::trimSpace(msgKey);
  if (key.empty()) return std::nullopt;
  size_t colon = key.find(':');
  if (colon == std::string::npos) return std::nullopt;
  size_t next = key.find(':', colon + 1);
  std::string chatPart = gocompat::trimSpace(key.substr(0, colon));
  std::string msgPart = key.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
  int64_t chat = gocompat::atoi(chatPart).value_or(0);
  int64_t msg = gocompat::atoi(msgPart).value_or(0);
  std::vector<database::Row> rows;
  if (chat != 0)
    db->query("SELECT id, expected_name FROM download_items WHERE task_id = ? AND message_id = ? "
              "AND dialog_id IN (?, 0) ORDER BY dialog_id = 0, id LIMIT 1",
              {taskId, msg, chat}, rows);
  else
    db->query("SELECT id, expected_name FROM download_items WHERE task_id = ? AND message_id = ? ORDER BY id LIMIT 1",
              {taskId, msg}, rows);
  if (rows.empty()) return std::nullopt;
  return ItemRef{rows[0].integer("id"), msg, rows[0].text("expected_name")};
}

bool applyItemChange(const std::shared_ptr<Db>& db, const std::string& taskId, int64_t itemRowId, int64_t messageId,
                     const ItemChange& c, const std::function<void(const std::string&, const json&)>& emit) {
  if (!db || c.empty()) return false;
  std::string sql = "UPDATE download_items SET ";
  std::vector<Value> params;
  json payload = {{"taskId", taskId}, {"messageId", messageId}};
  auto add = [&](const char* col, Value v) {
    if (!params.empty()) sql += ", ";
    sql += col;
    sql += " = ?";
    params.push_back(std::move(v));
  };
  if (c.status) add("status", *c.status), payload["status"] = *c.status;
  if (c.progress) add("progress", *c.progress), payload["progress"] = *c.progress;
  if (c.size) add("size", *c.size), payload["size"] = *c.size;
  if (c.savedPath) add("saved_path", *c.savedPath), payload["savedPath"] = *c.savedPath;
  if (c.ext) add("ext", *c.ext), payload["ext"] = *c.ext;
  if (c.completed) add("completed_at", dbNow());
  // A control's "cancelled" stands.
  sql += c.onlyOpen ? " WHERE id = ? AND status IN ('waiting', 'downloading', 'paused')"
                    : " WHERE id = ? AND status <> 'cancelled'";
  params.emplace_back(itemRowId);
  int64_t changed = 0;
  db->exec(sql, params, &changed);
  if (changed == 0) return false;
  if (emit) emit("download:item:update", payload);
  else emitEvent("download:item:update", payload);
  return true;
}

}  // namespace ferry

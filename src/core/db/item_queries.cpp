#include "core/db/item_queries.h"

#include <algorithm>

#include "core/db/statuses.h"

namespace ferry::database {

// ---- batch, manual and recovery runs ----

namespace {

constexpr size_t kIdsPerStatement = 500;

// Runs head + "(?, ?, ...)" + tail once per chunk of ids, the leading parameters first.
Err execForIds(Db& db, std::string_view head, std::string_view tail, const std::vector<Value>& leading,
               const std::vector<int64_t>& ids) {
  for (size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
    size_t n = std::min(kIdsPerStatement, ids.size() - start);
    std::string sql(head);
    sql += "(";
    std::vector<Value> params = leading;
    for (size_t i = 0; i < n; i++) {
      sql += i ? ", ?" : "?";
      params.emplace_back(ids[start + i]);
    }
    sql += ")";
    sql += tail;
    if (Err e = db.exec(sql, params)) return e;
  }
  return nullptr;
}

}  // namespace

Err markTaskItems(Db& db, const std::string& taskId, const char* fromSql, const std::string& status,
                  const std::optional<std::string>& completedAt, int64_t* changed) {
  std::string sql = completedAt ? "UPDATE download_items SET status = ?, completed_at = ? WHERE task_id = ?"
                                : "UPDATE download_items SET status = ? WHERE task_id = ?";
  sql += std::string(" AND status IN ") + fromSql;
  if (completedAt) return db.exec(sql, {status, *completedAt, taskId}, changed);
  return db.exec(sql, {status, taskId}, changed);
}

Err markDownloadingItems(Db& db, const std::string& taskId, const std::string& status,
                         const std::optional<std::string>& completedAt) {
  if (completedAt)
    return db.exec(
        "UPDATE download_items SET status = ?, completed_at = ? WHERE task_id = ? AND status = 'downloading'",
        {status, *completedAt, taskId});
  return db.exec("UPDATE download_items SET status = ? WHERE task_id = ? AND status = 'downloading'", {status, taskId});
}

Err markOpenItemsById(Db& db, const std::vector<int64_t>& ids, const std::string& status,
                      const std::string& completedAt) {
  static const std::string tail = std::string(" AND status IN ") + kOpenItemSql;
  return execForIds(db, "UPDATE download_items SET status = ?, completed_at = ? WHERE id IN ", tail,
                    {status, completedAt}, ids);
}

Err moveItemsToTask(Db& db, const std::string& taskId, const std::vector<int64_t>& ids) {
  return execForIds(db,
                    "UPDATE download_items SET task_id = ?, source_task_id = CASE WHEN "
                    "TRIM(COALESCE(source_task_id, '')) = '' THEN task_id ELSE source_task_id END, "
                    "status = 'waiting', progress = 0, completed_at = NULL WHERE id IN ",
                    "", {taskId}, ids);
}

Err readTaskItems(Db& db, const std::string& taskId, std::vector<DownloadItem>* out) {
  static const std::string sql = DownloadItem::table().selectAll() + " WHERE task_id = ? ORDER BY id";
  return db.each(sql, {taskId}, [&](const Row& r) { out->push_back(DownloadItem::fromRow(r)); });
}

Err eachRecoverableItem(Db& db, const std::function<void(DownloadItem&&)>& fn) {
  static const std::string sql = DownloadItem::table().selectAll() + " WHERE status IN " + kOpenItemSql +
                                 " AND task_id NOT IN (SELECT task_id FROM download_tasks WHERE status IN " +
                                 kHeldTaskSql + ") ORDER BY id";
  return db.each(sql, {}, [&](const Row& r) { fn(DownloadItem::fromRow(r)); });
}

Err eachFailedItemMessage(Db& db, const std::string& taskId, const std::function<void(int64_t messageId)>& fn) {
  return db.each("SELECT message_id FROM download_items WHERE task_id = ? AND status = 'failed' ORDER BY id", {taskId},
                 [&](const Row& r) { fn(r.integer("message_id")); });
}

Err tallyTaskItems(Db& db, const std::string& taskId, ItemTally* out) {
  static const std::string sql =
      std::string("SELECT COUNT(*) AS total, ") + "COALESCE(SUM(status IN " + kRunItemSql + "), 0) AS running, " +
      "COALESCE(SUM(status IN " + kOpenItemSql + "), 0) AS open, " + "COALESCE(SUM(status IN " + kSucceededItemSql +
      "), 0) AS succeeded, " + "COALESCE(SUM(status IN " + kUnsuccessfulItemSql + "), 0) AS unsuccessful, " +
      "COALESCE(SUM(status = 'no_permission'), 0) AS noperm, " + "COALESCE(SUM(status = 'failed'), 0) AS failed " +
      "FROM download_items WHERE task_id = ?";
  *out = ItemTally{};
  std::vector<Row> rows;
  if (Err e = db.query(sql, {taskId}, rows)) return e;
  if (rows.empty()) return nullptr;
  const Row& r = rows[0];
  *out = {r.integer("total"),        r.integer("running"), r.integer("open"),  r.integer("succeeded"),
          r.integer("unsuccessful"), r.integer("noperm"),  r.integer("failed")};
  return nullptr;
}


// ---- single items, lists and the global controls ----



}  // namespace ferry::database

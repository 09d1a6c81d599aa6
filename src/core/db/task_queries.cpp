#include "core/db/task_queries.h"

#include <vector>

#include "core/db/statuses.h"

namespace ferry::database {

std::string storedTaskStatus(Db& db, const std::string& taskId) {
  std::vector<Row> rows;
  if (db.query("SELECT status FROM download_tasks WHERE task_id = ?", {taskId}, rows) || rows.empty()) return "";
  return rows[0].text("status");
}

Err cancelTaskRow(Db& db, const std::string& taskId, const std::string& at) {
  return db.exec("UPDATE download_tasks SET status = 'cancelled', completed_at = ? WHERE task_id = ?", {at, taskId});
}

int64_t countTaskItems(Db& db, const std::string& taskId, const char* statusSql) {
  std::string sql = "SELECT COUNT(*) AS n FROM download_items WHERE task_id = ?";
  if (statusSql) sql += std::string(" AND status IN ") + statusSql;
  std::vector<Row> rows;
  if (db.query(sql, {taskId}, rows) || rows.empty()) return 0;
  return rows[0].integer("n");
}

bool itemExtAndSize(Db& db, int64_t rowId, std::string* ext, int64_t* size) {
  std::vector<Row> rows;
  if (db.query("SELECT ext, size FROM download_items WHERE id = ?", {rowId}, rows) || rows.empty()) return false;
  *ext = rows[0].text("ext");
  *size = rows[0].integer("size");
  return true;
}

// ---- batch, manual and recovery runs ----

Err readTask(Db& db, const std::string& taskId, std::optional<DownloadTask>& out) {
  static const std::string sql = DownloadTask::table().selectAll() + " WHERE task_id = ? LIMIT 1";
  out.reset();
  std::vector<Row> rows;
  if (Err e = db.query(sql, {taskId}, rows)) return e;
  if (!rows.empty()) out = DownloadTask::fromRow(rows[0]);
  return nullptr;
}

Err batchSlotTaken(Db& db, bool* taken) {
  static const std::string sql =
      std::string("SELECT 1 FROM download_tasks WHERE type = 'batch' AND status IN ") + kBatchSlotTaskSql + " LIMIT 1";
  *taken = false;
  std::vector<Row> rows;
  if (Err e = db.query(sql, {}, rows)) return e;
  *taken = !rows.empty();
  return nullptr;
}

Err countDownloadingTasks(Db& db, int64_t* n) {
  *n = 0;
  std::vector<Row> rows;
  if (Err e = db.query("SELECT COUNT(*) AS n FROM download_tasks WHERE status = 'downloading'", {}, rows)) return e;
  if (!rows.empty()) *n = rows[0].integer("n");
  return nullptr;
}

Err insertManualTask(Db& db, const std::string& taskId, uint64_t accountId, int64_t links, const std::string& folder,
                     bool skipSame, const std::string& fileTypes, const std::string& at) {
  return db.exec(
      "INSERT INTO download_tasks (task_id, account_id, type, source, status, progress, current_file, total_files, "
      "downloaded_files, download_path, skip_same, file_types, speed, eta, error, stats_json, source_task_ids, "
      "created_at, started_at) VALUES (?, ?, 'manual', 'urls', 'preparing', 0, '', ?, 0, ?, ?, ?, '', '', '', '', "
      "'', ?, ?)",
      {taskId, int64_t(accountId), links, folder, int64_t(skipSame), fileTypes, at, at});
}

Err setTaskExportPath(Db& db, const std::string& taskId, const std::string& exportPath) {
  return db.exec("UPDATE download_tasks SET stats_json = ? WHERE task_id = ?", {exportPath, taskId});
}

Err startPreparedTask(Db& db, const std::string& taskId, int64_t* changed) {
  return db.exec("UPDATE download_tasks SET status = 'downloading' WHERE task_id = ? AND status = 'preparing'",
                 {taskId}, changed);
}

Err cancelOpenTask(Db& db, const std::string& taskId, const std::string& at, int64_t* changed) {
  static const std::string sql =
      std::string("UPDATE download_tasks SET status = 'cancelled', completed_at = ? WHERE task_id = ? AND status IN ") +
      kOpenTaskSql;
  return db.exec(sql, {at, taskId}, changed);
}

Err supersedeTask(Db& db, const std::string& taskId) {
  return db.exec("UPDATE download_tasks SET status = 'superseded' WHERE task_id = ?", {taskId});
}


// ---- single items, lists and the global controls ----



}  // namespace ferry::database

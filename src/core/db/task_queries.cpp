#include "core/db/task_queries.h"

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



// ---- single items, lists and the global controls ----



}  // namespace ferry::database

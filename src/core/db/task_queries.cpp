/*
 * Runs the SQL statements over download_tasks, and over download_items where a task's items
 * matter, through Db's query, exec, each and transaction calls, handing results back through
 * out-parameters. Each function returns the Db error when a statement fails and nullptr otherwise,
 * and most reset their out-parameters first so that a missing row reads as empty, zero or not
 * found. The status lists from statuses.h are pasted into the SQL text, mostly into function-local
 * statics built on first use. Guarded updates report the rows they changed, so a caller can tell
 * whether a status change took place.
 */
#include "core/db/task_queries.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "core/db/item_queries.h"
#include "core/db/models.h"
#include "core/db/statuses.h"

namespace ferry::database {

// The status is cleared before the query, so it reads "" both when no row matches and when the
// query fails.
Err storedTaskStatus(Db& db, const std::string& taskId, std::string* status) {
  std::vector<Row> rows;
  status->clear();
  if (Err e = db.query("SELECT status FROM download_tasks WHERE task_id = ?", {taskId}, rows)) return e;
  if (!rows.empty()) *status = rows[0].text("status");
  return nullptr;
}

// Unguarded: the row becomes "cancelled" whatever its status, even a finished one; cancelOpenTask
// is the guarded form.
Err cancelTaskRow(Db& db, const std::string& taskId, const std::string& at) {
  return db.exec("UPDATE download_tasks SET status = 'cancelled', completed_at = ? WHERE task_id = ?", {at, taskId});
}

Err countTaskItems(Db& db, const std::string& taskId, const char* statusSql, int64_t* n) {
  std::string sql = "SELECT COUNT(*) AS n FROM download_items WHERE task_id = ?";
  // statusSql is pasted into the SQL text rather than bound, so only the program's list constants
  // may be passed; nullptr counts every item of the task.
  if (statusSql) sql += std::string(" AND status IN ") + statusSql;
  std::vector<Row> rows;
  *n = 0;
  if (Err e = db.query(sql, {taskId}, rows)) return e;
  if (!rows.empty()) *n = rows[0].integer("n");
  return nullptr;
}

// When no row matches, *ext and *size are left as the caller had them and only *found says so.
Err itemExtAndSize(Db& db, int64_t rowId, std::string* ext, int64_t* size, bool* found) {
  std::vector<Row> rows;
  *found = false;
  if (Err e = db.query("SELECT ext, size FROM download_items WHERE id = ?", {rowId}, rows)) return e;
  if (rows.empty()) return nullptr;
  *ext = rows[0].text("ext");
  *size = rows[0].integer("size");
  *found = true;
  return nullptr;
}

// ---- batch, manual and recovery runs ----

Err readTask(Db& db, const std::string& taskId, std::optional<DownloadTask>& out) {
  // Built once on the first call; LIMIT 1 keeps the result to a single row.
  static const std::string sql = DownloadTask::table().selectAll() + " WHERE task_id = ? LIMIT 1";
  out.reset();
  std::vector<Row> rows;
  if (Err e = db.query(sql, {taskId}, rows)) return e;
  // out was reset above, so it stays empty both on a query error and when no row matches.
  if (!rows.empty()) out = DownloadTask::fromRow(rows[0]);
  return nullptr;
}

Err batchSlotTasks(Db& db, std::vector<std::string>* ids) {
  // LIMIT 64 caps the ids returned however many batches match; ids is cleared first.
  static const std::string sql = std::string("SELECT task_id FROM download_tasks WHERE type = 'batch' AND status IN ") +
                                 kBatchSlotTaskSql + " LIMIT 64";
  ids->clear();
  return db.each(sql, {}, [&](const Row& r) { ids->push_back(r.text("task_id")); });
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
  // total_files starts at `links` and downloaded_files at 0. `at` fills both created_at and
  // started_at, and skipSame is stored as 0 or 1.
  return db.exec(
      "INSERT INTO download_tasks (task_id, account_id, type, source, status, progress, current_file, total_files, "
      "downloaded_files, download_path, skip_same, file_types, speed, eta, error, stats_json, source_task_ids, "
      "created_at, started_at) VALUES (?, ?, 'manual', 'urls', 'preparing', 0, '', ?, 0, ?, ?, ?, '', '', '', '', "
      "'', ?, ?)",
      {taskId, int64_t(accountId), links, folder, int64_t(skipSame), fileTypes, at, at});
}

Err pauseDownloadingTask(Db& db, const std::string& taskId, const std::string& at, int64_t* changed) {
  // Guarded by the current status, so a task that was cancelled or finished in the meantime is not
  // overwritten; *changed then reports 0.
  return db.exec(
      "UPDATE download_tasks SET status = 'paused', completed_at = ? WHERE task_id = ? AND "
      "status = 'downloading'",
      {at, taskId}, changed);
}

Err startPreparedTask(Db& db, const std::string& taskId, int64_t* changed) {
  // Only a preparing task moves on; a second call finds it downloading and changes nothing.
  return db.exec("UPDATE download_tasks SET status = 'downloading' WHERE task_id = ? AND status = 'preparing'",
                 {taskId}, changed);
}

Err cancelOpenTask(Db& db, const std::string& taskId, const std::string& at, int64_t* changed) {
  // Tasks whose status is outside kOpenTaskSql stay as they are; *changed is 0 for them.
  static const std::string sql =
      std::string("UPDATE download_tasks SET status = 'cancelled', completed_at = ? WHERE task_id = ? AND status IN ") +
      kOpenTaskSql;
  return db.exec(sql, {at, taskId}, changed);
}

Err supersedeTask(Db& db, const std::string& taskId) {
  // Unguarded: any status is overwritten, and completed_at is not touched.
  return db.exec("UPDATE download_tasks SET status = 'superseded' WHERE task_id = ?", {taskId});
}

// ---- single items, lists and the global controls ----

Err updateTaskUnlessStopped(Db& db, const std::string& taskId, const TaskColumns& columns, int64_t* changed) {
  // Thread-local buffers keep their capacity between calls. They are reset at the start of every
  // call, and the views in params are used only before this call returns.
  thread_local std::string sql;
  thread_local std::vector<ParamView> params;
  sql.assign("UPDATE download_tasks SET ");
  params.clear();
  // The lambda turns whichever alternative the Value holds into a ParamView, so a view is added
  // for each column's placeholder in the SET list.
  appendSetList(sql, params, columns,
                [](const Value& v) { return std::visit([](const auto& x) { return ParamView(x); }, v); });
  sql.append(" WHERE task_id = ? AND status NOT IN ").append(kDroppedTaskSql);
  // The task_id parameter is pushed last because its placeholder follows every SET placeholder.
  // Rows whose status is in kDroppedTaskSql match nothing, and *changed is 0 for them.
  params.emplace_back(std::string_view(taskId));
  return db.execView(sql, params, changed);
}

Err setTaskCounters(Db& db, const std::string& taskId, int64_t total, int64_t finished, double progress) {
  // Unguarded by status: the three counters are set even on a cancelled or superseded task.
  return db.exec("UPDATE download_tasks SET total_files = ?, downloaded_files = ?, progress = ? WHERE task_id = ?",
                 {total, finished, progress, taskId});
}

Err countFinishedFile(Db& db, const std::string& taskId) {
  // The right-hand side of an UPDATE reads the old values, hence the "+ 1" inside the progress.
  // Example: total_files 4 and downloaded_files 1 give 2 files and 2*100/4 = 50. The result is
  // clamped to 0..100, and a total of 0 gives 0.
  return db.exec(
      "UPDATE download_tasks SET downloaded_files = downloaded_files + 1, progress = CASE WHEN total_files > 0 THEN "
      "MIN(100.0, MAX(0.0, (downloaded_files + 1) * 100.0 / total_files)) ELSE 0.0 END WHERE task_id = ?",
      {taskId});
}

Err markTaskCancelled(Db& db, const std::string& taskId) {
  return db.exec("UPDATE download_tasks SET status = 'cancelled' WHERE task_id = ?", {taskId});
}

Err readTaskList(Db& db, const std::function<void(const Row&)>& row) {
  // id DESC breaks ties between tasks created at the same moment.
  static const std::string kSql = DownloadTask::table().selectAll() + " ORDER BY created_at DESC, id DESC";
  return db.each(kSql, {}, row);
}

Err countTaskList(Db& db, int64_t* n) {
  std::vector<Row> rows;
  // Counts every task row, the same set readTaskList walks; *n is 0 when no row comes back.
  if (Err e = db.query("SELECT COUNT(*) AS n FROM (SELECT 1 FROM download_tasks ORDER BY created_at DESC, id DESC)", {},
                       rows))
    return e;
  *n = rows.empty() ? 0 : rows[0].integer("n");
  return nullptr;
}

Err countTasksWithStatus(Db& db, std::string_view status, int64_t* n) {
  std::vector<Row> rows;
  // The view is copied into a std::string to be bound as a parameter.
  if (Err e = db.query("SELECT COUNT(*) AS n FROM download_tasks WHERE status = ?", {std::string(status)}, rows))
    return e;
  *n = rows.empty() ? 0 : rows[0].integer("n");
  return nullptr;
}

Err pauseTasksForPauseAll(Db& db) {
  static const std::string kSql =
      std::string("UPDATE download_tasks SET status = 'paused' WHERE status IN ") + kPausableTaskSql;
  return db.exec(kSql);
}

Err pauseTasksLeftRunning(Db& db, const std::string& error) {
  // Within the SUM, each item's IN test counts as 1 or 0. Example: 4 items with 3 finished give
  // downloaded_files 3 and progress 75. A task with no items gets a NULL from the division and the
  // SUM, so COALESCE stores 0.
  static const std::string kSql =
      std::string(
          "UPDATE download_tasks SET status = 'paused', error = ?, "
          "downloaded_files = (SELECT COUNT(*) FROM download_items i WHERE i.task_id = "
          "download_tasks.task_id AND i.status IN ") +
      kFinishedItemSql + "), progress = COALESCE((SELECT MIN(100.0, 100.0 * SUM(i.status IN " + kFinishedItemSql +
      ") / COUNT(*)) FROM download_items i WHERE i.task_id = download_tasks.task_id), 0) WHERE status IN " +
      kRunningTaskSql;
  return db.exec(kSql, {error});
}

Err cancelUnfinishedTasks(Db& db, const std::string& at, const std::vector<std::string>& except,
                          std::vector<std::string>* cancelled) {
  static const std::string kIds = std::string("SELECT task_id FROM download_tasks WHERE status IN ") + kOpenTaskSql +
                                  " AND task_id NOT IN (SELECT value FROM json_each(?))";
  static const std::string kTasks =
      std::string("UPDATE download_tasks SET status = 'cancelled', completed_at = ? WHERE status IN ") + kOpenTaskSql +
      " AND task_id NOT IN (SELECT value FROM json_each(?))";
  static const std::string kItems = std::string("UPDATE download_items SET status = 'cancelled' WHERE status IN ") +
                                    kOpenItemSql + " AND task_id NOT IN (SELECT value FROM json_each(?))";
  // The exceptions go in as a single JSON array parameter that json_each expands; an empty vector
  // dumps to "[]" and excludes nothing.
  std::string skip = nlohmann::json(except).dump();
  cancelled->clear();
  // The ids are read before the tasks are updated, because once a task is cancelled it no longer
  // matches kOpenTaskSql. The items update matches open items of any task not in `except`.
  return db.transaction([&]() -> Err {
    if (Err e = db.each(kIds, {skip}, [&](const Row& r) { cancelled->push_back(r.text("task_id")); })) return e;
    if (Err e = db.exec(kTasks, {at, skip})) return e;
    return db.exec(kItems, {skip});
  });
}

// With the JOIN, a task whose account row is gone, a task that is not manual, or one outside
// kEngineRunTaskSql all leave *ns empty.
Err manualRunNamespace(Db& db, const std::string& taskId, std::optional<std::string>* ns) {
  static const std::string kSql =
      std::string(
          "SELECT a.namespace AS ns FROM download_tasks t JOIN accounts a ON a.id = t.account_id "
          "WHERE t.task_id = ? AND t.type = 'manual' AND t.status IN ") +
      kEngineRunTaskSql;
  ns->reset();
  std::vector<Row> rows;
  if (Err e = db.query(kSql, {taskId}, rows)) return e;
  if (!rows.empty()) *ns = rows[0].text("ns");
  return nullptr;
}

Err cancelManualTask(Db& db, const std::string& taskId, const std::string& at, int64_t* changed) {
  // Guarded only by type, not by status, so a finished manual task is also overwritten.
  return db.exec(
      "UPDATE download_tasks SET status = 'cancelled', completed_at = ? WHERE task_id = ? AND type = 'manual'",
      {at, taskId}, changed);
}

// ---- account removal and start-up purge ----

namespace {
// Appends to out without clearing it, so ids gathered earlier stay in the vector.
Err collectTaskIds(Db& db, const std::string& sql, const std::vector<Value>& params, std::vector<std::string>* out) {
  return db.each(sql, params, [&](const Row& r) { out->push_back(r.text("task_id")); });
}
}  // namespace

Err orphanTaskIds(Db& db, std::vector<std::string>* out) {
  // A task without a type is no recovery task: COALESCE keeps NOT from reading NULL.
  static const std::string kSql =
      "SELECT task_id FROM download_tasks WHERE " + noAccountSql("download_tasks") +
      " AND NOT (COALESCE(type, '') = 'recovery' AND EXISTS (SELECT 1 FROM download_items i WHERE "
      "i.task_id = download_tasks.task_id AND i.account_id IN (SELECT id FROM accounts)))";
  return collectTaskIds(db, kSql, {}, out);
}

Err accountTaskIds(Db& db, int64_t accountId, std::vector<std::string>* out) {
  return collectTaskIds(db, "SELECT task_id FROM download_tasks WHERE account_id = ?", {accountId}, out);
}

Err eachBatchExportFile(Db& db, const std::string& taskId, const std::function<void(std::string file)>& fn) {
  // fn gets the stored stats_json text once for each matching batch row; a missing or non-batch
  // task gets no call.
  return db.each("SELECT stats_json FROM download_tasks WHERE task_id = ? AND type = 'batch'", {taskId},
                 [&](const Row& r) { fn(r.text("stats_json")); });
}

Err eachSpentExportFile(Db& db, const std::string& taskId,
                        const std::function<void(std::string taskId, std::string file)>& fn) {
  static const std::string kSql =
      // Found through the index of stats_json: only the few tasks that still record a file (the
      // status index would walk every ended task; "+" keeps the planner off it).
      std::string(
          "SELECT task_id, stats_json FROM download_tasks WHERE type = 'batch' AND stats_json > '' AND +status IN ") +
      kEndedTaskSql;
  std::vector<Value> params;
  std::string sql = kSql;
  // The task filter is appended to a copy, so the static text stays the one for every task; its
  // parameter is the only one bound.
  if (!taskId.empty()) {
    sql += " AND task_id = ?";
    params.push_back(taskId);
  }
  return db.each(sql, params, [&](const Row& r) { fn(r.text("task_id"), r.text("stats_json")); });
}

Err forgetExportFile(Db& db, const std::string& taskId, const std::string& file) {
  // Cleared only while the row still records this very file, so a file recorded in the meantime is
  // kept.
  return db.exec("UPDATE download_tasks SET stats_json = '' WHERE task_id = ? AND stats_json = ?", {taskId, file});
}

Err deleteTaskRow(Db& db, const std::string& taskId, int64_t* deleted) {
  // Only the task row is removed; its items in download_items are left as they are.
  return db.exec("DELETE FROM download_tasks WHERE task_id = ?", {taskId}, deleted);
}

Err handOverSharedTasks(Db& db, int64_t accountId, int64_t* changed) {
  // The first other existing account among the task's items.
  static const std::string kHeir =
      "(SELECT MIN(i.account_id) FROM download_items i WHERE i.task_id = download_tasks.task_id AND "
      "i.account_id IN (SELECT id FROM accounts WHERE id <> ?))";
  static const std::string kOfAccount =
      "UPDATE download_tasks SET account_id = " + kHeir + " WHERE account_id = ? AND " + kHeir + " IS NOT NULL";
  static const std::string kOfNone = "UPDATE download_tasks SET account_id = " + kHeir + " WHERE " +
                                     noAccountSql("download_tasks") + " AND COALESCE(type, '') = 'recovery' AND " +
                                     kHeir + " IS NOT NULL";
  // Both kHeir placeholders are bound to 0, so the heir is the lowest account id other than 0 that
  // still exists among the task's items.
  if (accountId == 0) return db.exec(kOfNone, {int64_t{0}, int64_t{0}}, changed);
  return db.exec(kOfAccount, {accountId, accountId, accountId}, changed);
}

Err eachRecordedExportFile(Db& db, const std::function<void(std::string file)>& fn) {
  // Both the filter and the result are trimmed, so rows with NULL or only whitespace are skipped
  // and fn gets each path without surrounding spaces.
  return db.each("SELECT TRIM(stats_json) AS f FROM download_tasks WHERE TRIM(COALESCE(stats_json, '')) <> ''", {},
                 [&](const Row& r) { fn(r.text("f")); });
}

Err deleteAccountTasks(Db& db, int64_t accountId, int64_t* deleted) {
  // Removes only the account's task rows; their items are not touched here.
  return db.exec("DELETE FROM download_tasks WHERE account_id = ?", {accountId}, deleted);
}

}  // namespace ferry::database

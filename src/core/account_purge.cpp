// Removal of rows that belong to no account (at start-up) or to one account (when it is removed), and
// of the export files of batches that can no longer be resumed.
#include "core/purge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/db/db.h"
#include "support/gocompat.h"

namespace ferry {

using database::Db;
using database::Value;

void to_json(json& j, const purgeCounts& c) {
  j = {{"tasks", c.Tasks}, {"items", c.Items}, {"monitorRules", c.MonitorRules}};
}

Err ErrRecordNotFound() {
  static const Err e = makeError("record not found");
  return e;
}

namespace {

// Deletes items of the collected task ids, one statement per id (the ids come from the database).
Err deleteItemsOfTasks(Db& db, const std::vector<std::string>& taskIds, int64_t* deleted) {
  for (const auto& id : taskIds) {
    int64_t n = 0;
    if (Err e = db.exec("DELETE FROM download_items WHERE task_id = ?", {id}, &n)) return e;
    *deleted += n;
  }
  return nullptr;
}

Err collectTaskIds(Db& db, const char* sql, const std::vector<Value>& params, std::vector<std::string>* out) {
  return db.each(sql, params, [&](const database::Row& r) { out->push_back(r.text("task_id")); });
}

// The export files recorded by the batch tasks among the ids.
std::vector<std::string> exportFilesOf(Db& db, const std::vector<std::string>& taskIds) {
  std::vector<std::string> files;
  for (const auto& id : taskIds)
    ignoreErr(db.each("SELECT stats_json FROM download_tasks WHERE task_id = ? AND type = 'batch'", {id},
                      [&](const database::Row& r) { files.push_back(r.text("stats_json")); }),
              "a file missed here is only a temporary export left in the temporary folder");
  return files;
}

}  // namespace

void removeExportFile(const std::string& recorded) {
  std::string path = gocompat::trimSpace(recorded);
  // Only a temporary export file of this program: the recorded text comes from the database.
  if (std::filesystem::path(path).filename().string().rfind("FRY-export-", 0) != 0) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
}

void removeSpentExportFiles(const std::shared_ptr<Db>& db, const std::string& taskId) {
  if (!db) return;
  std::string sql =
      "SELECT task_id, stats_json FROM download_tasks WHERE type = 'batch' AND stats_json <> '' AND status IN "
      "('completed', 'completed_with_failures', 'failed', 'cancelled', 'superseded')";
  std::vector<Value> params;
  if (!taskId.empty()) {
    sql += " AND task_id = ?";
    params.push_back(taskId);
  }
  std::vector<std::pair<std::string, std::string>> spent;
  ignoreErr(db->each(sql, params,
                     [&](const database::Row& r) { spent.emplace_back(r.text("task_id"), r.text("stats_json")); }),
            "the files of spent runs are looked for again at the next purge");
  for (const auto& [id, file] : spent) {
    removeExportFile(file);
    ignoreErr(db->exec("UPDATE download_tasks SET stats_json = '' WHERE task_id = ? AND stats_json = ?", {id, file}),
              "the file is gone; its name is looked for again at the next purge");
  }
}

purgeCounts purgeOrphanedData(const std::shared_ptr<Db>& db, Err* err) {
  if (err) *err = nullptr;
  purgeCounts c;
  if (!db) return c;
  std::vector<std::string> files;
  Err e = db->transaction([&]() -> Err {
    static const char* kOrphan =
        "(account_id = 0 OR account_id IS NULL OR account_id NOT IN (SELECT id FROM accounts))";
    std::vector<std::string> ids;
    // A recovery task that still holds items of an existing account stays (a task without a type
    // is no recovery task: COALESCE keeps NOT from reading NULL).
    if (Err e = collectTaskIds(
            *db,
            (std::string("SELECT task_id FROM download_tasks WHERE ") + kOrphan +
             " AND NOT (COALESCE(type, '') = 'recovery' AND EXISTS (SELECT 1 FROM download_items i WHERE "
             "i.task_id = download_tasks.task_id AND i.account_id IN (SELECT id FROM accounts)))")
                .c_str(),
            {}, &ids))
      return e;
    files = exportFilesOf(*db, ids);
    if (Err e = db->exec(std::string("DELETE FROM download_items WHERE ") + kOrphan, {}, &c.Items)) return e;
    if (Err e = deleteItemsOfTasks(*db, ids, &c.Items)) return e;
    for (const auto& id : ids) {
      int64_t n = 0;
      if (Err e = db->exec("DELETE FROM download_tasks WHERE task_id = ?", {id}, &n)) return e;
      c.Tasks += n;
    }
    return db->exec(std::string("DELETE FROM monitor_configs WHERE ") + kOrphan, {}, &c.MonitorRules);
  });
  if (e) {
    if (err) *err = e;
    return {};
  }
  for (const auto& f : files) removeExportFile(f);
  return c;
}

purgeCounts purgeAccountData(const std::shared_ptr<Db>& db, uint64_t accountId, Err* err) {
  if (err) *err = nullptr;
  purgeCounts c;
  if (!db || accountId == 0) return c;
  int64_t a = int64_t(accountId);
  std::vector<std::string> files;
  Err e = db->transaction([&]() -> Err {
    std::vector<std::string> ids;
    if (Err e = collectTaskIds(*db, "SELECT task_id FROM download_tasks WHERE account_id = ?", {a}, &ids)) return e;
    files = exportFilesOf(*db, ids);
    if (Err e = db->exec("DELETE FROM download_items WHERE account_id = ?", {a}, &c.Items)) return e;
    // Items of the account's tasks that belong to another existing account are never deleted.
    for (const auto& id : ids) {
      int64_t n = 0;
      if (Err e = db->exec("DELETE FROM download_items WHERE task_id = ? AND (account_id IS NULL OR account_id NOT IN "
                           "(SELECT id FROM accounts WHERE id <> ?))",
                           {id, a}, &n))
        return e;
      c.Items += n;
    }
    if (Err e = db->exec("DELETE FROM download_tasks WHERE account_id = ?", {a}, &c.Tasks)) return e;
    if (Err e = db->exec("DELETE FROM monitor_configs WHERE account_id = ?", {a}, &c.MonitorRules)) return e;
    int64_t gone = 0;
    if (Err e = db->exec("DELETE FROM accounts WHERE id = ?", {a}, &gone)) return e;
    if (gone == 0) return ErrRecordNotFound();
    return nullptr;
  });
  if (e) {
    if (err) *err = e;
    return {};
  }
  for (const auto& f : files) removeExportFile(f);
  return c;
}

}  // namespace ferry

// Removal of rows that belong to no account (at start-up) or to one account (when it is removed).
#include "core/purge.h"
#include "core/db/db.h"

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

}  // namespace

purgeCounts purgeOrphanedData(const std::shared_ptr<Db>& db, Err* err) {
  if (err) *err = nullptr;
  purgeCounts c;
  if (!db) return c;
  Err e = db->transaction([&]() -> Err {
    static const char* kOrphan = "(account_id = 0 OR account_id IS NULL OR account_id NOT IN (SELECT id FROM accounts))";
    std::vector<std::string> ids;
    // A recovery task that still holds items of an existing account stays (a task without a type
    // is no recovery task: COALESCE keeps NOT from reading NULL).
    if (Err e = collectTaskIds(*db,
                               (std::string("SELECT task_id FROM download_tasks WHERE ") + kOrphan +
                                " AND NOT (COALESCE(type, '') = 'recovery' AND EXISTS (SELECT 1 FROM download_items i WHERE "
                                "i.task_id = download_tasks.task_id AND i.account_id IN (SELECT id FROM accounts)))")
                                   .c_str(),
                               {}, &ids))
      return e;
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
  return c;
}

purgeCounts purgeAccountData(const std::shared_ptr<Db>& db, uint64_t accountId, Err* err) {
  if (err) *err = nullptr;
  purgeCounts c;
  if (!db || accountId == 0) return c;
  int64_t a = int64_t(accountId);
  Err e = db->transaction([&]() -> Err {
    std::vector<std::string> ids;
    if (Err e = collectTaskIds(*db, "SELECT task_id FROM download_tasks WHERE account_id = ?", {a}, &ids)) return e;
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
  return c;
}

}  // namespace ferry

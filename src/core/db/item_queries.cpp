/*
 * Builds each statement from fixed SQL text, including the status lists from core/db/statuses.h,
 * and binds every outside value as a parameter, so the text never holds data. Long id lists go out
 * in chunks of 500 through execForIds, new rows go in statements of 50, and a record's column
 * write is assembled in per-thread buffers around a subquery that picks one row. Each function
 * returns Err, which is null on success. Several functions reset their outputs before querying, so
 * on failure or no match they hold zero or empty values. None of them opens a transaction; the
 * caller decides whether writes are atomic.
 */
#include "core/db/item_queries.h"

#include <algorithm>

#include "core/db/statuses.h"
#include "core/db/task_queries.h"

namespace ferry::database {

// ---- batch, manual and recovery runs ----

namespace {

// The ids per statement, which bounds the bound parameters per statement, the leading ones
// included. For example, 1,200 ids run as statements of 500, 500 and 200 ids.
constexpr size_t kIdsPerStatement = 500;

// Runs head + "(?, ?, ...)" + tail once per chunk of ids, the leading parameters first.
Err execForIds(Db& db, std::string_view head, std::string_view tail, const std::vector<Value>& leading,
               const std::vector<int64_t>& ids) {
  // With no ids the loop never runs and no statement is sent. A failing chunk returns at once, and
  // the chunks before it stay written.
  for (size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
    size_t n = std::min(kIdsPerStatement, ids.size() - start);
    std::string sql(head);
    sql += "(";
    // The leading values are copied for each chunk because each statement binds them first,
    // matching head's placeholders, before its own ids.
    std::vector<Value> params = leading;
    for (size_t i = 0; i < n; i++) {
      // For n = 3 this builds "?, ?, ?", which the surrounding parentheses make "(?, ?, ?)".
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

// fromSql is pasted into the text, so it must be a fixed list. The parameters are appended in the
// same order as their placeholders: status, completedAt, error, then taskId.
Err markTaskItems(Db& db, const std::string& taskId, const char* fromSql, const std::string& status,
                  const std::optional<std::string>& completedAt, int64_t* changed,
                  const std::optional<std::string>& error) {
  std::string sql = "UPDATE download_items SET status = ?";
  std::vector<Value> params{status};
  // The comma operator adds the SQL fragment and its value together, which keeps placeholders and
  // parameters aligned.
  if (completedAt) sql += ", completed_at = ?", params.emplace_back(*completedAt);
  if (error) sql += ", error = ?", params.emplace_back(*error);
  sql += std::string(" WHERE task_id = ? AND status IN ") + fromSql;
  params.emplace_back(taskId);
  return db.exec(sql, params, changed);
}

Err markDownloadingItems(Db& db, const std::string& taskId, const std::string& status,
                         const std::optional<std::string>& completedAt, const std::optional<std::string>& error) {
  // Passes a null changed pointer, so the number of rows written is not reported.
  return markTaskItems(db, taskId, "('downloading')", status, completedAt, nullptr, error);
}

Err markOpenItemsById(Db& db, const std::vector<int64_t>& ids, const std::string& status,
                      const std::string& completedAt, const std::optional<std::string>& error) {
  // The status filter means an id whose item has already closed is skipped rather than
  // overwritten.
  static const std::string tail = std::string(" AND status IN ") + kOpenItemSql;
  // There are two statement shapes so that, without a reason, the error column keeps what it
  // holds.
  if (error)
    return execForIds(db, "UPDATE download_items SET status = ?, completed_at = ?, error = ? WHERE id IN ", tail,
                      {status, completedAt, *error}, ids);
  return execForIds(db, "UPDATE download_items SET status = ?, completed_at = ? WHERE id IN ", tail,
                    {status, completedAt}, ids);
}

Err setItemsChat(Db& db, const std::vector<int64_t>& ids, int64_t chat) {
  // The tail is empty, so every listed id is written whatever its status.
  return execForIds(db, "UPDATE download_items SET dialog_id = ? WHERE id IN ", "", {chat}, ids);
}

Err moveItemsToTask(Db& db, const std::string& taskId, const std::vector<int64_t>& ids) {
  // SQL SET expressions read the row's values from before the update, so task_id inside the CASE
  // is the former task. For example, an item of task A with a blank source moved to B ends with
  // task B and source A; an item whose source is S keeps S.
  return execForIds(db,
                    "UPDATE download_items SET task_id = ?, source_task_id = CASE WHEN "
                    "TRIM(COALESCE(source_task_id, '')) = '' THEN task_id ELSE source_task_id END, "
                    "status = 'waiting', progress = 0, completed_at = NULL, error = '' WHERE id IN ",
                    "", {taskId}, ids);
}

Err readTaskItems(Db& db, const std::string& taskId, std::vector<DownloadItem>* out) {
  static const std::string sql = DownloadItem::table().selectAll() + " WHERE task_id = ? ORDER BY id";
  return db.each(sql, {taskId}, [&](const Row& r) { out->push_back(DownloadItem::fromRow(r)); });
}

Err readTaskItemSources(Db& db, const std::string& taskId, std::vector<DownloadItem>* out) {
  // Only these seven columns are read; every other field of each DownloadItem keeps its default
  // value.
  return db.each(
      std::string("SELECT id, task_id, source_task_id, account_id, dialog_id, message_id, url FROM download_items "
                  "WHERE task_id = ? AND status IN ") +
          kOpenItemSql + " ORDER BY id",
      {taskId}, [&](const Row& r) {
        DownloadItem it;
        it.ID = uint64_t(r.integer("id"));
        it.TaskID = r.text("task_id");
        it.SourceTaskID = r.text("source_task_id");
        it.AccountID = uint64_t(r.integer("account_id"));
        it.DialogID = r.integer("dialog_id");
        it.MessageID = r.integer("message_id");
        it.URL = r.text("url");
        out->push_back(std::move(it));
      });
}

Err eachRecoverableItem(Db& db, const std::function<void(DownloadItem&&)>& fn) {
  // Items of tasks whose status is in the held list are left out. The statement is built once and
  // reused.
  static const std::string sql = DownloadItem::table().selectAll() + " WHERE status IN " + kOpenItemSql +
                                 " AND task_id NOT IN (SELECT task_id FROM download_tasks WHERE status IN " +
                                 kHeldTaskSql + ") ORDER BY id";
  return db.each(sql, {}, [&](const Row& r) { fn(DownloadItem::fromRow(r)); });
}

Err eachFailedItemMessage(Db& db, const std::string& taskId, const std::function<void(int64_t messageId)>& fn) {
  return db.each("SELECT message_id FROM download_items WHERE task_id = ? AND status = 'failed' ORDER BY id", {taskId},
                 [&](const Row& r) { fn(r.integer("message_id")); });
}

// Set before the query, so a task with no items, or a failed query, leaves 0.
Err firstItemChat(Db& db, const std::string& taskId, int64_t* chat) {
  *chat = 0;
  return db.each("SELECT dialog_id FROM download_items WHERE task_id = ? ORDER BY id LIMIT 1", {taskId},
                 [&](const Row& r) { *chat = r.integer("dialog_id"); });
}

Err eachOpenCommentItem(Db& db, const std::string& taskId,
                        const std::function<void(int64_t dialogId, int64_t messageId)>& fn) {
  // The subquery finds the dialog_id of the task's lowest-id item, so taskId is bound twice. Open
  // items in that chat are skipped, and only those in other chats are passed on.
  static const std::string sql = std::string("SELECT dialog_id, message_id FROM download_items WHERE task_id = ? ") +
                                 "AND status IN " + kOpenItemSql +
                                 " AND dialog_id <> (SELECT f.dialog_id FROM download_items f WHERE f.task_id = ? "
                                 "ORDER BY f.id LIMIT 1) ORDER BY id";
  return db.each(sql, {taskId, taskId}, [&](const Row& r) { fn(r.integer("dialog_id"), r.integer("message_id")); });
}

Err unsuccessfulItemReasons(Db& db, const std::string& taskId, int most, std::vector<ReasonKind>* out) {
  // Errors that are valid JSON are grouped by their '$.key' member, and all other errors by their
  // whole text. MIN(error) gives one error text of each group, and LIMIT caps how many groups come
  // back. For example, two items whose JSON errors share a key but differ elsewhere form one kind
  // with n = 2.
  static const std::string sql =
      std::string("SELECT MIN(error) AS reason, COUNT(*) AS n FROM download_items WHERE task_id = ? AND status IN ") +
      kUnsuccessfulItemSql +
      " GROUP BY CASE WHEN json_valid(error) THEN json_extract(error, '$.key') ELSE error END LIMIT ?";
  // Cleared first, so a failed query leaves no stale kinds behind.
  out->clear();
  return db.each(sql, {taskId, int64_t(most)}, [&](const Row& r) {
    out->push_back({r.text("reason"), r.integer("n")});
  });
}

Err tallyTaskItems(Db& db, const std::string& taskId, ItemTally* out) {
  // Each SUM adds up comparisons that are 1 or 0, so it counts the matching rows. COALESCE turns
  // the NULL that SUM gives over no rows into 0, while COUNT(*) already gives 0.
  static const std::string sql =
      std::string("SELECT COUNT(*) AS total, ") + "COALESCE(SUM(status IN " + kRunItemSql + "), 0) AS running, " +
      "COALESCE(SUM(status IN " + kOpenItemSql + "), 0) AS open, " + "COALESCE(SUM(status IN " + kSucceededItemSql +
      "), 0) AS succeeded, " + "COALESCE(SUM(status IN " + kUnsuccessfulItemSql + "), 0) AS unsuccessful, " +
      "COALESCE(SUM(status = 'no_permission'), 0) AS noperm, " + "COALESCE(SUM(status = 'failed'), 0) AS failed, " +
      "COALESCE(SUM(status = 'downloading'), 0) AS downloading " + "FROM download_items WHERE task_id = ?";
  *out = ItemTally{};
  std::vector<Row> rows;
  if (Err e = db.query(sql, {taskId}, rows)) return e;
  if (rows.empty()) return nullptr;
  // This positional initialisation must follow ItemTally's field order: total, running, open,
  // succeeded, unsuccessful, noPermission, failed, downloading.
  const Row& r = rows[0];
  *out = {r.integer("total"),        r.integer("running"), r.integer("open"),   r.integer("succeeded"),
          r.integer("unsuccessful"), r.integer("noperm"),  r.integer("failed"), r.integer("downloading")};
  return nullptr;
}

// ---- single items, lists and the global controls ----

Err insertItemRows(Db& db, std::span<const NewItem> items) {
  // source_task_id, progress and saved_path are literals in each row, so each row binds 12 values
  // rather than 15.
  static const std::string kHead =
      "INSERT INTO download_items (task_id, source_task_id, account_id, dialog_id, message_id, expected_name, ext, "
      "size, text, progress, status, saved_path, url, created_at, error) VALUES ";
  static const std::string kRow = "(?, '', ?, ?, ?, ?, ?, ?, ?, 0, ?, '', ?, ?, ?)";
  auto sqlFor = [](size_t rows) {
    std::string sql = kHead;
    // For rows = 2 this appends two copies of kRow separated by ", ".
    for (size_t i = 0; i < rows; i++) sql += (i ? ", " : "") + kRow;
    return sql;
  };
  // Text for a full 50-row chunk is built once; only a shorter last chunk builds its own. For
  // example, 120 items run as 50, 50 and 20 rows.
  static const std::string kFull = sqlFor(50);
  std::vector<Value> params;
  // A failing chunk returns at once, and the chunks before it stay inserted.
  for (size_t start = 0; start < items.size(); start += 50) {
    size_t n = std::min<size_t>(50, items.size() - start);
    params.clear();
    for (size_t i = start; i < start + n; i++) {
      const NewItem& it = items[i];
      // These values must follow kHead's columns in order, with the three literal columns skipped.
      params.insert(params.end(),
                    {Value(it.TaskID), Value(int64_t(it.AccountID)), Value(it.DialogID), Value(it.MessageID),
                     Value(it.ExpectedName), Value(it.Ext), Value(it.Size), Value(it.Text), Value(it.Status),
                     Value(it.URL), Value(it.CreatedAt), Value(it.Error)});
    }
    if (Err e = db.exec(n == 50 ? kFull : sqlFor(n), params)) return e;
  }
  return nullptr;
}

namespace {

// The row of a key, the parameters following the text. Both walk the (task_id, message_id) index in
// id order: no sort, no temporary table per record.
constexpr const char* kKeyRowWithChat =
    "(SELECT id FROM download_items WHERE task_id = ? AND message_id = ? AND dialog_id = ? ORDER BY id LIMIT 1)";
constexpr const char* kKeyRowAnyChat =
    "(SELECT id FROM download_items WHERE task_id = ? AND message_id = ? ORDER BY id LIMIT 1)";

// A key with chat 0 uses the form with no dialog_id condition, so it matches the task's first item
// with that message in any chat.
const char* keyRowSql(const ItemKey& k) { return k.chat != 0 ? kKeyRowWithChat : kKeyRowAnyChat; }

// The parameters of a key's row; returns how many of `out` it filled.
size_t keyRowParams(const ItemKey& k, ParamView (&out)[3]) {
  // Filled in placeholder order: task_id, message_id, then dialog_id only when the key has a chat.
  out[0] = k.taskId, out[1] = k.message;
  if (k.chat == 0) return 2;
  out[2] = k.chat;
  return 3;
}

// Writes the columns to the row that rowSql selects (its parameters: rowParams).
Err writeItemColumns(Db& db, std::span<const ItemColumn> columns, std::string_view rowSql,
                     std::span<const ParamView> rowParams, bool onlyOpen, int64_t* changed) {
  // These buffers are reused on each call in the same thread, so per-record writes do not allocate
  // afresh. The views in params point into columns and rowParams, so they are valid only during
  // this call.
  thread_local std::string sql;
  thread_local std::vector<ParamView> params;
  sql.assign("UPDATE download_items SET ");
  params.clear();
  // The values are already ParamViews, so the view is the identity.
  appendSetList(sql, params, columns, [](ParamView v) { return v; });
  // Comparing id with a single value or a LIMIT 1 subquery means the update touches at most one
  // row.
  sql += " WHERE id = ";
  sql += rowSql;
  // The status condition follows the row selector's placeholders, and it adds none of its own.
  // That is why params is simply the SET values followed by rowParams.
  if (onlyOpen)
    sql.append(" AND status IN ").append(kOpenItemSql);
  else
    sql += " AND status <> 'cancelled'";
  params.insert(params.end(), rowParams.begin(), rowParams.end());
  return db.execView(sql, params, changed);
}

}  // namespace

Err findItemByKey(Db& db, const ItemKey& key, int64_t* rowId, std::string* expectedName) {
  *rowId = 0;
  // Builds owned Values, in the same order as keyRowParams.
  std::vector<Value> params{std::string(key.taskId), key.message};
  if (key.chat != 0) params.emplace_back(key.chat);
  std::vector<Row> rows;
  if (Err e = db.query(std::string("SELECT id, expected_name FROM download_items WHERE id = ") + keyRowSql(key), params,
                       rows))
    return e;
  // With no match, rowId stays 0 and expectedName is left as it was.
  if (rows.empty()) return nullptr;
  *rowId = rows[0].integer("id");
  *expectedName = rows[0].text("expected_name");
  return nullptr;
}

Err writeItemColumnsById(Db& db, std::span<const ItemColumn> columns, int64_t rowId, bool onlyOpen, int64_t* changed) {
  // With rowSql "?", the id itself is the only row parameter.
  ParamView row[1] = {rowId};
  return writeItemColumns(db, columns, "?", row, onlyOpen, changed);
}

Err writeItemColumnsByKey(Db& db, std::span<const ItemColumn> columns, const ItemKey& key, bool onlyOpen,
                          int64_t* changed) {
  ParamView row[3];
  // n is 2 without a chat and 3 with one.
  size_t n = keyRowParams(key, row);
  return writeItemColumns(db, columns, keyRowSql(key), std::span<const ParamView>(row, n), onlyOpen, changed);
}

namespace {
// The items that `where` picks: a fixed condition of the program's own, never text built from
// values, with params as its parameters.
Err markItemsWhere(Db& db, std::string_view status, const char* where, std::vector<Value> params,
                   const std::string* completedAt, int64_t* changed) {
  // The status and completed_at placeholders come before where's, so their values are inserted at
  // the front of params, status first.
  std::string sql = completedAt ? "UPDATE download_items SET status = ?, completed_at = ? WHERE "
                                : "UPDATE download_items SET status = ? WHERE ";
  sql += where;
  params.insert(params.begin(), Value(std::string(status)));
  if (completedAt) params.insert(params.begin() + 1, Value(*completedAt));
  return db.exec(sql, params, changed);
}
}  // namespace

Err markItemsIn(Db& db, std::string_view status, const std::string* taskId, const char* statusSql,
                const std::string* completedAt, int64_t* changed) {
  // A null taskId drops the task condition, so every item whose status is in statusSql is written.
  std::string where = taskId ? "task_id = ? AND status IN " : "status IN ";
  where += statusSql;
  std::vector<Value> params;
  if (taskId) params.emplace_back(*taskId);
  return markItemsWhere(db, status, where.c_str(), std::move(params), completedAt, changed);
}

Err countTaskItemsFinished(Db& db, const std::string& taskId, int64_t* total, int64_t* finished) {
  // Counts finished items by the same boolean-sum pattern as tallyTaskItems; with no rows, both
  // outputs are 0.
  static const std::string kSql = std::string("SELECT COUNT(*) AS total, COALESCE(SUM(status IN ") + kFinishedItemSql +
                                  "), 0) AS finished FROM download_items WHERE task_id = ?";
  std::vector<Row> rows;
  if (Err e = db.query(kSql, {taskId}, rows)) return e;
  *total = rows.empty() ? 0 : rows[0].integer("total");
  *finished = rows.empty() ? 0 : rows[0].integer("finished");
  return nullptr;
}

Err readItem(Db& db, int64_t id, std::optional<DownloadItem>* out) {
  // Reset first, so a missing row or a failed query leaves out empty.
  out->reset();
  std::vector<Row> rows;
  if (Err e = db.query(DownloadItem::table().selectAll() + " WHERE id = ?", {id}, rows)) return e;
  if (!rows.empty()) *out = DownloadItem::fromRow(rows[0]);
  return nullptr;
}

Err setItemStatus(Db& db, int64_t id, std::string_view status, const std::string* completedAt) {
  if (completedAt)
    return db.exec("UPDATE download_items SET status = ?, completed_at = ? WHERE id = ?",
                   {std::string(status), *completedAt, id});
  return db.exec("UPDATE download_items SET status = ? WHERE id = ?", {std::string(status), id});
}

Err startItemRun(Db& db, int64_t id) {
  // Writes by id whatever the item's current status.
  return db.exec("UPDATE download_items SET status = 'downloading', progress = 0, error = '' WHERE id = ?", {id});
}

Err deleteItem(Db& db, int64_t id) { return db.exec("DELETE FROM download_items WHERE id = ?", {id}); }

Err eachOtherSavedPath(Db& db, int64_t id, const std::string& needle, const std::function<void(std::string_view)>& fn) {
  // instr returns the 1-based position of needle, or 0 when absent, so > 0 means a substring
  // match. Column 0 is saved_path.
  return db.stream("SELECT saved_path FROM download_items WHERE id <> ? AND instr(saved_path, ?) > 0", {id, needle},
                   [&](const RowView& r) { fn(r.text(0)); });
}

Err countOtherOpenItemsNamed(Db& db, int64_t id, const std::string& expectedName, int64_t* n) {
  // The item itself is excluded by id, so only other open items that expect the name are counted.
  static const std::string kSql =
      std::string("SELECT COUNT(*) AS n FROM download_items WHERE id <> ? AND expected_name = ? AND status IN ") +
      kOpenItemSql;
  std::vector<Row> rows;
  if (Err e = db.query(kSql, {id, expectedName}, rows)) return e;
  *n = rows.empty() ? 0 : rows[0].integer("n");
  return nullptr;
}

namespace {

// What follows "SELECT ... FROM download_items" in each list.
const std::string& itemListTail(ItemList list) {
  // The full and per-task lists stop at 100,000 rows; the open list has no limit.
  static const std::string kAll = " ORDER BY id DESC LIMIT 100000";
  static const std::string kOfTask = " WHERE task_id = ? ORDER BY id DESC LIMIT 100000";
  static const std::string kOpen = std::string(" WHERE status IN ") + kOpenItemSql + " ORDER BY id DESC";
  // Any value other than All or OfTask selects the open list.
  return list == ItemList::All ? kAll : list == ItemList::OfTask ? kOfTask : kOpen;
}

std::vector<Value> itemListParams(ItemList list, const std::string& taskId) {
  // Only the OfTask tail has a placeholder.
  if (list == ItemList::OfTask) return {taskId};
  return {};
}

}  // namespace

Err readItemList(Db& db, ItemList list, const std::string& taskId, const std::function<void(const RowView&)>& row) {
  return db.stream(DownloadItem::table().selectAll() + itemListTail(list), itemListParams(list, taskId), row);
}

Err countItemList(Db& db, ItemList list, const std::string& taskId, int64_t* n) {
  std::vector<Row> rows;
  // The count wraps the same tail, LIMIT included, so it matches what readItemList returns. A task
  // of 150,000 items counts as 100,000.
  if (Err e = db.query("SELECT COUNT(*) AS n FROM (SELECT 1 FROM download_items" + itemListTail(list) + ")",
                       itemListParams(list, taskId), rows))
    return e;
  *n = rows.empty() ? 0 : rows[0].integer("n");
  return nullptr;
}

Err eachSpentPartialFile(Db& db, const std::function<void(const std::string& name, const std::string& folder)>& fn) {
  // The LEFT JOIN keeps items whose task row is gone, and they get folder "". The NOT EXISTS check
  // looks at open items of every task, so a name that any open item still expects is left out.
  static const std::string kSql =
      std::string(
          "SELECT i.expected_name, COALESCE(t.download_path, '') AS folder FROM download_items i "
          "LEFT JOIN download_tasks t ON t.task_id = i.task_id WHERE i.status IN ") +
      kGivenUpItemSql +
      " AND NOT EXISTS (SELECT 1 FROM download_items o WHERE o.expected_name = i.expected_name AND o.status IN " +
      kOpenItemSql + ")";
  return db.each(kSql, {}, [&](const Row& r) { fn(r.text("expected_name"), r.text("folder")); });
}

Err eachCancelledItemFile(Db& db, const std::string& taskId, const std::function<void(const CancelledItemFile&)>& fn) {
  // The LEFT JOIN keeps cancelled items even when their task row is missing, and they get folder
  // "".
  static const std::string kSql =
      "SELECT i.id, i.dialog_id, i.message_id, i.expected_name, COALESCE(t.download_path, '') AS folder "
      "FROM download_items i LEFT JOIN download_tasks t ON t.task_id = i.task_id "
      "WHERE i.task_id = ? AND i.status = 'cancelled'";
  return db.each(kSql, {taskId}, [&](const Row& r) {
    fn({r.integer("id"), r.integer("dialog_id"), r.integer("message_id"), r.text("expected_name"), r.text("folder")});
  });
}

Err deleteEndedItems(Db& db) {
  // Built once from the finished and given-up status lists.
  static const std::string kSql = std::string("DELETE FROM download_items WHERE status IN ") + kFinishedItemSql +
                                  " OR status IN " + kGivenUpItemSql;
  return db.exec(kSql);
}

// ---- account removal, start-up purge and download settings ----

Err deleteOrphanItems(Db& db, int64_t* deleted) {
  // The condition comes from noAccountSql and is built once; deleted receives the number of rows
  // removed.
  static const std::string kSql = "DELETE FROM download_items WHERE " + noAccountSql("download_items");
  return db.exec(kSql, {}, deleted);
}

Err deleteTaskItems(Db& db, const std::string& taskId, int64_t* deleted) {
  return db.exec("DELETE FROM download_items WHERE task_id = ?", {taskId}, deleted);
}

Err deleteAccountItems(Db& db, int64_t accountId, int64_t* deleted) {
  return db.exec("DELETE FROM download_items WHERE account_id = ?", {accountId}, deleted);
}

Err deleteTaskItemsNotOfOtherAccount(Db& db, const std::string& taskId, int64_t accountId, int64_t* deleted) {
  // account_id IS NULL is tested separately because NOT IN gives NULL, not true, for a NULL
  // account. For accountId 5, the task's items of account 5, of no existing account and with no
  // account go; those of another existing account stay.
  return db.exec(
      "DELETE FROM download_items WHERE task_id = ? AND (account_id IS NULL OR account_id NOT IN "
      "(SELECT id FROM accounts WHERE id <> ?))",
      {taskId, accountId}, deleted);
}

Err tasksWithItemsOf(Db& db, int64_t accountId, std::vector<std::string>* taskIds) {
  static const std::string kOrphans =
      "SELECT DISTINCT task_id FROM download_items WHERE " + noAccountSql("download_items") + " ORDER BY task_id";
  taskIds->clear();
  auto add = [&](const Row& r) { taskIds->push_back(r.text("task_id")); };
  // accountId 0 selects the tasks that hold items of no existing account.
  if (accountId == 0) return db.each(kOrphans, {}, add);
  return db.each("SELECT DISTINCT task_id FROM download_items WHERE account_id = ? ORDER BY task_id", {accountId}, add);
}

Err recountTaskCounters(Db& db, const std::string& taskId) {
  int64_t total = 0, finished = 0;
  if (Err e = countTaskItemsFinished(db, taskId, &total, &finished)) return e;
  // The percentage of finished items, kept within 0 to 100. For example, 3 of 8 gives 37.5, and a
  // task with no items gives 0.
  double progress = total > 0 ? std::clamp(double(finished) / double(total) * 100.0, 0.0, 100.0) : 0.0;
  return setTaskCounters(db, taskId, total, finished, progress);
}

Err eachKnownItemSize(Db& db, const std::string& taskId, int limit, const std::function<void(int64_t size)>& fn) {
  // Only sizes above 0 are passed. The statement has no ORDER BY, so it does not fix which items
  // fill the limit.
  return db.each("SELECT size FROM download_items WHERE task_id = ? AND size > 0 LIMIT ?", {taskId, int64_t{limit}},
                 [&](const Row& r) { fn(r.integer("size")); });
}

}  // namespace ferry::database

// Task and item lists, clearing of finished items and the global controls (pause all, cancel all,
// cancel one manual download).
#include "core/args.h"
#include "core/purge.h"
#include "downloads/controls.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/journal.h"
#include "core/db/models.h"
#include "support/gocompat.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/client.h"
#include "platform/dispatcher.h"

namespace ferry {

using database::AppendLogI18n;
using database::Db;

namespace {

json notOpen() { return failure(i18nmsg::Key("common:errors.database_not_initialized")); }

void put(platform::JsonBytes& text, std::string_view t) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
  text.insert(text.end(), p, p + t.size());
}

// The text takes its room once its first rows show their size: the list's rows at that size and a
// quarter more, so that a long list's text is not copied while it grows. The count runs beside the
// list's open statement, on its connection (the same snapshot).
constexpr size_t kSizingRows = 64;

// A list read through a reader connection of its own (never the writer's lock) and written row
// by row into the answer's text: no tree of all rows is built, whatever the list's length. Records
// with a writer of their own are written straight from the statement's rows.
template <class T>
json listOperation(const char* member, const std::string& where, const std::vector<database::Value>& params = {}) {
  auto db = database::reader();
  if (!db) return notOpen();
  platform::JsonBytes text{'['};
  size_t rows = 0;
  auto beforeRow = [&] {
    if (rows++ > 0) text.push_back(',');
    if (rows != kSizingRows + 1) return;
    std::vector<database::Row> count;
    if (db->query("SELECT COUNT(*) AS n FROM (SELECT 1 FROM " + std::string(T::table().name) + where + ")", params, count) ||
        count.empty())
      return;
    size_t total = static_cast<size_t>(std::max<int64_t>(count[0].integer("n"), 0));
    text.reserve(text.size() / kSizingRows * total / 4 * 5 + 4096);
  };
  const std::string sql = T::table().selectAll() + where;
  Err err;
  if constexpr (requires { typename T::JsonWriter; }) {
    typename T::JsonWriter writer(text);
    err = db->stream(sql, params, [&](const database::RowView& r) {
      beforeRow();
      writer.append(r);
    });
  } else {
    err = db->each(sql, params, [&](const database::Row& r) {
      beforeRow();
      put(text, platform::toJsonText(T::fromRow(r).toJson()));
    });
  }
  if (err) return failure(errText(err));
  text.push_back(']');
  return success({{member, platform::rawJson(std::move(text))}});
}

}  // namespace

FERRY_OPERATION(GetDownloadList) {
  return listOperation<database::DownloadTask>("tasks", " ORDER BY created_at DESC, id DESC");
}

FERRY_OPERATION(GetDownloadItems) {
  const json& m = argMap(args);
  auto it = m.find("taskId");
  if (it != m.end() && it->is_string() && !gocompat::trimSpace(it->get<std::string>()).empty())
    return listOperation<database::DownloadItem>("items", " WHERE task_id = ? ORDER BY id DESC LIMIT 100000",
                                                 {it->get<std::string>()});
  return listOperation<database::DownloadItem>("items", " ORDER BY id DESC LIMIT 100000");
}

FERRY_OPERATION(GetDownloadItemsProgress) {
  return listOperation<database::DownloadItem>(
      "items", " WHERE status IN ('waiting', 'downloading', 'paused') ORDER BY id DESC");
}

FERRY_OPERATION(HasActiveDownloads) {
  auto db = database::reader();
  if (!db) return notOpen();
  std::vector<database::Row> rows;
  bool active = !db->query("SELECT COUNT(*) AS n FROM download_tasks WHERE status = 'downloading'", {}, rows) &&
                !rows.empty() && rows[0].integer("n") > 0;
  return success({{"active", active}});
}

FERRY_OPERATION(ClearCompletedDownloadItems) {
  auto db = database::handle();
  if (!db) return notOpen();
  // The partial files of items that failed or were cancelled go with them, unless an open item of
  // any task may still be writing or resuming a file of that name.
  db->each("SELECT i.expected_name, COALESCE(t.download_path, '') AS folder FROM download_items i "
           "LEFT JOIN download_tasks t ON t.task_id = i.task_id WHERE i.status IN ('failed', 'cancelled') "
           "AND NOT EXISTS (SELECT 1 FROM download_items o WHERE o.expected_name = i.expected_name "
           "AND o.status IN ('waiting', 'downloading', 'paused'))",
           {}, [](const database::Row& r) {
             std::string folder = gocompat::trimSpace(r.text("folder"));
             removePartialFile(folder.empty() ? configuredDownloadFolder() : resolveDownloadFolder(folder),
                               r.text("expected_name"));
           });
  if (Err e = db->exec("DELETE FROM download_items WHERE status IN "
                       "('completed', 'exists', 'deleted', 'no_permission', 'failed', 'cancelled')"))
    return failure(errText(e));
  return success();
}

// The statuses are written before the runs are stopped, so that a worker that reads its task's or
// item's status when its run returns finds the control's word and keeps it.
FERRY_OPERATION(PauseAllDownloads) {
  auto client = tdl::NewClient();
  auto db = database::handle();
  if (db) {
    db->exec("UPDATE download_tasks SET status = 'paused' WHERE status IN ('downloading', 'waiting', "
             "'checking_comments')");
    markItems(db, "paused", "status IN ('downloading', 'waiting')", json::array());
  }
  if (client) {
    client->PauseBatch();
    client->CancelSingles();
  }
  if (!db) return notOpen();
  emitEvent("download:task:update", {{"status", "paused"}});
  AppendLogI18n("info", "download_global_paused", json::object(), "download");
  return success();
}

FERRY_OPERATION(CancelAllDownloads) {
  auto client = tdl::NewClient();
  auto db = database::handle();
  if (db) {
    db->exec("UPDATE download_tasks SET status = 'cancelled', completed_at = ? WHERE status IN "
             "('pending', 'waiting', 'preparing', 'downloading', 'checking_comments', 'paused')",
             {dbNow()});
    markItems(db, "cancelled", "status IN ('waiting', 'downloading', 'paused')", json::array());
    removeSpentExportFiles(db);
  }
  if (client) {
    client->CancelBatch();
    client->CancelSingles();
  }
  if (!db) return notOpen();
  emitEvent("download:task:update", {{"status", "cancelled"}});
  AppendLogI18n("info", "download_global_cancelled", json::object(), "download");
  return success();
}

FERRY_OPERATION(CancelManualDownload) {
  const json& m = argMap(args);
  auto it = m.find("taskId");
  if (it == m.end() || !it->is_string() || gocompat::trimSpace(it->get<std::string>()).empty())
    return failure(i18nmsg::Key("common:errors.task_id_required"));
  std::string taskId = it->get<std::string>();
  auto db = database::handle();
  if (!db) return notOpen();
  // Only the single run of this task's account is stopped, and only while this task runs (a task
  // still waiting for its namespace must not stop the run that holds it).
  std::vector<database::Row> rows;
  db->query("SELECT a.namespace AS ns FROM download_tasks t JOIN accounts a ON a.id = t.account_id "
            "WHERE t.task_id = ? AND t.type = 'manual' AND t.status IN ('downloading', 'checking_comments')",
            {taskId}, rows);
  int64_t changed = 0;
  db->exec("UPDATE download_tasks SET status = 'cancelled', completed_at = ? WHERE task_id = ? AND type = 'manual'",
           {dbNow(), taskId}, &changed);
  if (changed > 0)
    markItems(db, "cancelled", "task_id = ? AND status IN ('waiting', 'downloading')", {taskId});
  if (!rows.empty())
    if (auto client = tdl::NewClient()) client->CancelSinglesOf(rows[0].text("ns"));
  return success();
}

}  // namespace ferry

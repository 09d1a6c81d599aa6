// Task and item lists, clearing of finished items and the global controls (pause all, cancel all,
// cancel one manual download).
#include <type_traits>

#include "core/args.h"
#include "core/purge.h"
#include "downloads/controls.h"
#include "downloads/must_write.h"
#include "downloads/run_end.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/item_queries.h"
#include "core/db/journal.h"
#include "core/db/task_queries.h"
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

constexpr const char* kNoBatchToStop = "an empty batch slot, or a batch process already gone, leaves nothing to stop";

void journal(const char* key) {
  ignoreErr(AppendLogI18n("info", key, json::object(), "download"),
            "a journal entry that cannot be stored has nowhere else to go");
}

void put(platform::JsonBytes& text, std::string_view t) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
  text.insert(text.end(), p, p + t.size());
}

// The text takes its room once its first rows show their size: the list's rows at that size and a
// quarter more, so that a long list's text is not copied while it grows. The count runs beside the
// list's open statement, on its connection (the same snapshot).
constexpr size_t kSizingRows = 64;
// A list that is written while it goes out hands its text on in pieces of about this size.
constexpr size_t kStreamedPiece = 64 << 10;

// Writes a list's rows into text ("[" ... "]"); with `spill`, the text written so far is handed on
// whenever it reaches kStreamedPiece (spill empties it; false stops the list).
// read(db, write) runs the list's statement, calling write for each row; count(db, &n) counts it.
// Records with a writer of their own are written straight from the statement's rows.
template <class T, class Read, class Count>
Err writeList(database::Db& db, const Read& read, const Count& count, platform::JsonBytes& text,
              const std::function<bool(platform::JsonBytes&)>& spill) {
  text.push_back('[');
  size_t rows = 0;
  bool stopped = false;
  auto beforeRow = [&] {
    if (spill && text.size() >= kStreamedPiece && !stopped) stopped = !spill(text);
    if (rows++ > 0) text.push_back(',');
    if (spill || rows != kSizingRows + 1) return;
    int64_t n = 0;
    if (count(db, &n)) return;  // the text grows as it must
    size_t total = static_cast<size_t>(std::max<int64_t>(n, 0));
    text.reserve(text.size() / kSizingRows * total / 4 * 5 + 4096);
  };
  Err err;
  if constexpr (requires { typename T::JsonWriter; }) {
    typename T::JsonWriter writer(text);
    err = read(db, [&](const database::RowView& r) {
      beforeRow();
      writer.append(r);
    });
  } else {
    // The tasks whose writes wait for the database show the status those writes leave.
    auto waiting = waitingStatuses();
    err = read(db, [&](const database::Row& r) {
      beforeRow();
      T record = T::fromRow(r);
      if constexpr (std::is_same_v<T, database::DownloadTask>)
        if (!waiting.empty() && waiting.count(record.TaskID)) showTask(record);
      put(text, platform::toJsonText(record.toJson()));
    });
  }
  if (err) return err;
  if (stopped) return makeError("the client took no more of the list");
  text.push_back(']');
  return nullptr;
}

// A list read through a reader connection of its own (never the writer's lock) and written row
// by row into the answer's text: no tree of all rows is built, whatever the list's length. Where the
// answer goes out while it is written (the loopback transport), the rows are read as the client
// takes them, so a list its client does not read is never built whole.
template <class T, class Read, class Count>
json listOperation(const char* member, const Read& read, const Count& count) {
  auto db = database::reader();
  if (!db) return notOpen();
  if (platform::answerStreams())
    return success({{member, platform::streamedJson([db, read, count](const platform::PutText& out) -> Err {
                       platform::JsonBytes text;
                       auto view = [&] {
                         return std::string_view(reinterpret_cast<const char*>(text.data()), text.size());
                       };
                       Err err = writeList<T>(*db, read, count, text, [&](platform::JsonBytes& t) {
                         bool taken = out(view());
                         t.clear();
                         return taken;
                       });
                       if (err) return err;
                       return out(view()) ? nullptr : makeError("the client took no more of the list");
                     })}});
  platform::JsonBytes text;
  if (Err err = writeList<T>(*db, read, count, text, nullptr)) return failure(errText(err));
  return success({{member, platform::rawJson(std::move(text))}});
}

json itemList(database::ItemList list, const std::string& taskId = "") {
  return listOperation<database::DownloadItem>(
      "items",
      [list, taskId](Db& db, const std::function<void(const database::RowView&)>& row) {
        return database::readItemList(db, list, taskId, row);
      },
      [list, taskId](Db& db, int64_t* n) { return database::countItemList(db, list, taskId, n); });
}

}  // namespace

FERRY_OPERATION(GetDownloadList) {
  return listOperation<database::DownloadTask>("tasks", database::readTaskList, database::countTaskList);
}

FERRY_OPERATION(GetDownloadItems) {
  const json& m = argMap(args);
  auto it = m.find("taskId");
  if (it != m.end() && it->is_string() && !gocompat::trimSpace(it->get<std::string>()).empty())
    return itemList(database::ItemList::OfTask, it->get<std::string>());
  return itemList(database::ItemList::All);
}

FERRY_OPERATION(GetDownloadItemsProgress) { return itemList(database::ItemList::Open); }

FERRY_OPERATION(HasActiveDownloads) {
  auto db = database::reader();
  if (!db) return notOpen();
  int64_t n = 0, shown = 0;
  // Tasks count as every call shows them: one whose run is over while the database has not taken its
  // end yet is not active. A count that cannot be read is answered as the database's error.
  if (Err e = database::countTasksWithStatus(*db, "downloading", &n)) return failure(errText(e));
  if (Err e = shownStatusCount(*db, "downloading", n, &shown)) return failure(errText(e));
  return success({{"active", shown > 0}});
}

FERRY_OPERATION(ClearCompletedDownloadItems) {
  auto db = database::handle();
  if (!db) return notOpen();
  // The partial files of items that failed or were cancelled go with them, unless an open item of
  // any task may still be writing or resuming a file of that name.
  if (Err e = database::eachSpentPartialFile(*db, [](const std::string& name, const std::string& stored) {
        std::string folder = gocompat::trimSpace(stored);
        removePartialFile(folder.empty() ? configuredDownloadFolder() : resolveDownloadFolder(folder), name);
      }))
    ignoreErr(e, "partial files that cannot be listed stay on disk; the items are cleared all the same");
  if (Err e = database::deleteEndedItems(*db)) return failure(errText(e));
  return success();
}

// The statuses are written before the runs are stopped, so that a worker that reads its task's or
// item's status when its run returns finds the control's word and keeps it.
FERRY_OPERATION(PauseAllDownloads) {
  auto client = tdl::NewClient();
  auto db = database::handle();
  Err err;
  if (db)
    err = db->transaction([&]() -> Err {
      if (Err e = database::pauseTasksForPauseAll(*db)) return e;
      return database::markItemsIn(*db, "paused", nullptr, database::kRunItemSql, nullptr, nullptr);
    });
  if (client) {
    ignoreErr(client->PauseBatch(), kNoBatchToStop);
    client->CancelSingles();
  }
  if (!db) return notOpen();
  emitEvent("download:task:update", {{"status", "paused"}});
  if (err) return failure(errText(err));  // the runs are stopped, but their tasks keep their status
  journal("download_global_paused");
  return success();
}

FERRY_OPERATION(CancelAllDownloads) {
  auto client = tdl::NewClient();
  auto db = database::handle();
  Err err;
  std::vector<std::string> cancelled;
  if (db) {
    // A task whose run is over while its end waits for the database keeps the outcome it shows.
    std::vector<std::string> ended;
    // (One whose status cannot be read is cancelled with the others.)
    for (const auto& [id, w] : waitingStatuses()) {
      std::string status;
      if (!taskStatusOf(db, id, &status) && !database::kOpenTask.contains(status)) ended.push_back(id);
    }
    err = database::cancelUnfinishedTasks(*db, dbNow(), ended, &cancelled);
    removeSpentExportFiles(db);
  }
  if (client) {
    ignoreErr(client->CancelBatch(), kNoBatchToStop);
    client->CancelSingles();
  }
  // The partial files the cancelled items leave (a stopped run's workers remove what their engines
  // leave after they have ended).
  for (const auto& id : cancelled) removeCancelledPartials(id);
  if (!db) return notOpen();
  emitEvent("download:task:update", {{"status", "cancelled"}});
  if (err) return failure(errText(err));  // the runs are stopped, but their tasks keep their status
  journal("download_global_cancelled");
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
  // A task that ended (also while its end waits for the database) keeps its outcome.
  std::string status;
  if (Err e = taskStatusOf(db, taskId, &status)) return failure(errText(e));
  if (status == "cancelled") return success();
  if (!status.empty() && !database::kOpenTask.contains(status))
    return failure(i18nmsg::Key("common:errors.task_not_cancellable"));
  // Only the single run of this task's account is stopped, and only while this task runs (a task
  // still waiting for its namespace must not stop the run that holds it).
  std::optional<std::string> ns;
  ignoreErr(database::manualRunNamespace(*db, taskId, &ns),
            "a run that cannot be looked up is left running; the task is cancelled all the same");
  std::optional<database::DownloadTask> task;
  if (Err e = loadTask(db, taskId, &task)) return failure(errText(e));
  if (!ns && task && task->Type == "manual" && database::kEngineRunTask.contains(status)) {
    std::string stored;  // its start waits for the database: it runs all the same
    if (Err e = storedNamespaceOf(db, task->AccountID, &stored)) return failure(errText(e));
    ns = stored;
  }
  int64_t changed = 0;
  // The task and the items its run owes are cancelled together.
  Err err = db->transaction([&]() -> Err {
    if (Err e = database::cancelManualTask(*db, taskId, dbNow(), &changed)) return e;
    if (changed == 0) return nullptr;
    return database::markTaskItems(*db, taskId, database::kRunItemSql, "cancelled");
  });
  if (ns) {
    if (auto client = tdl::NewClient()) client->CancelSinglesOf(*ns);  // its worker removes the partial files
  } else if (!err) {
    removeCancelledPartials(taskId);
  }
  if (err) return failure(errText(err));
  return success();
}

}  // namespace ferry

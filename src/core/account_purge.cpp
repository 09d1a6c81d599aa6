// Removal of rows that belong to no account (at start-up) or to one account (when it is removed), and
// of the export files of batches that can no longer be resumed.
#include "core/purge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "core/db/accounts_queries.h"
#include "core/db/db.h"
#include "core/db/item_queries.h"
#include "core/db/rules_queries.h"
#include "core/db/task_queries.h"
#include "platform/folders.h"
#include "support/gocompat.h"
#include "support/log.h"

namespace ferry {

using database::Db;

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
    if (Err e = database::deleteTaskItems(db, id, &n)) return e;
    *deleted += n;
  }
  return nullptr;
}

// The counters of the tasks that lost items, from the items they keep (a task that is gone counts
// nothing).
Err recountTasks(Db& db, const std::vector<std::string>& taskIds) {
  for (const auto& id : taskIds)
    if (Err e = database::recountTaskCounters(db, id)) return e;
  return nullptr;
}

// The export files recorded by the batch tasks among the ids.
std::vector<std::string> exportFilesOf(Db& db, const std::vector<std::string>& taskIds) {
  std::vector<std::string> files;
  for (const auto& id : taskIds)
    ignoreErr(database::eachBatchExportFile(db, id, [&](std::string file) { files.push_back(std::move(file)); }),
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

namespace {

bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

bool endsWith(const std::string& s, const char* p) {
  size_t n = std::strlen(p);
  return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

}  // namespace

void removeLeftTemporaryFiles(const std::shared_ptr<Db>& db) {
  // Only the program's own folder: the shared temporary folder holds other users' and other
  // copies' files, which are none of this program's business.
  std::string folder = platform::programTempDir();
  if (folder.empty() || !db) return;
  struct Left {
    std::filesystem::path path;
    bool folder;
  };
  std::vector<Left> left;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (S_ISDIR(st.st_mode) && (startsWith(name, "FRY-replies-") || startsWith(name, "FRY-monitor-replies-")))
      left.push_back({e.path(), true});
    else if (S_ISREG(st.st_mode) && endsWith(name, ".json") &&
             (startsWith(name, "FRY-") || startsWith(name, "tdl-reply-")))
      left.push_back({e.path(), false});
  }
  if (left.empty()) return;  // the usual start: nothing to read from the database
  // The names of the recorded files (their names are unique: made by mkstemp). Without the records
  // no export file may go: it could be a paused batch's.
  std::set<std::string> recorded;
  if (database::eachRecordedExportFile(
          *db, [&](std::string f) { recorded.insert(std::filesystem::path(f).filename().string()); }))
    return;
  int removed = 0;
  for (const auto& l : left) {
    std::error_code rec;
    if (l.folder) {
      std::filesystem::remove_all(l.path, rec);  // links inside are removed, not followed
      removed += !rec;
    } else if (!recorded.count(l.path.filename().string()) && ::unlink(l.path.c_str()) == 0) {
      removed++;
    }
  }
  if (removed > 0) log::tagged("CLEANUP", "removed %d temporary files left by an earlier run", removed);
}

void removeSpentExportFiles(const std::shared_ptr<Db>& db, const std::string& taskId) {
  if (!db) return;
  std::vector<std::pair<std::string, std::string>> spent;
  ignoreErr(
      database::eachSpentExportFile(
          *db, taskId, [&](std::string id, std::string file) { spent.emplace_back(std::move(id), std::move(file)); }),
      "the files of spent runs are looked for again at the next purge");
  for (const auto& [id, file] : spent) {
    removeExportFile(file);
    ignoreErr(database::forgetExportFile(*db, id, file),
              "the file is gone; its name is looked for again at the next purge");
  }
}

purgeCounts purgeOrphanedData(const std::shared_ptr<Db>& db, Err* err) {
  if (err) *err = nullptr;
  purgeCounts c;
  if (!db) return c;
  std::vector<std::string> files;
  Err e = db->transaction([&]() -> Err {
    std::vector<std::string> ids, touched;
    if (Err e = database::tasksWithItemsOf(*db, 0, &touched)) return e;
    // A recovery task that still holds items of an existing account stays, with that account.
    if (Err e = database::handOverSharedTasks(*db, 0, nullptr)) return e;
    if (Err e = database::orphanTaskIds(*db, &ids)) return e;
    files = exportFilesOf(*db, ids);
    if (Err e = database::deleteOrphanItems(*db, &c.Items)) return e;
    if (Err e = deleteItemsOfTasks(*db, ids, &c.Items)) return e;
    for (const auto& id : ids) {
      int64_t n = 0;
      if (Err e = database::deleteTaskRow(*db, id, &n)) return e;
      c.Tasks += n;
    }
    if (Err e = recountTasks(*db, touched)) return e;
    return database::deleteOrphanRules(*db, &c.MonitorRules);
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
    std::vector<std::string> ids, touched;
    if (Err e = database::accountTaskIds(*db, a, &ids)) return e;
    // Every task that holds items of the account counts again what it keeps.
    if (Err e = database::tasksWithItemsOf(*db, a, &touched)) return e;
    touched.insert(touched.end(), ids.begin(), ids.end());
    files = exportFilesOf(*db, ids);
    if (Err e = database::deleteAccountItems(*db, a, &c.Items)) return e;
    // Items of the account's tasks that belong to another existing account are never deleted, nor
    // is their task: it passes to that account.
    for (const auto& id : ids) {
      int64_t n = 0;
      if (Err e = database::deleteTaskItemsNotOfOtherAccount(*db, id, a, &n)) return e;
      c.Items += n;
    }
    if (Err e = database::handOverSharedTasks(*db, a, nullptr)) return e;
    if (Err e = database::deleteAccountTasks(*db, a, &c.Tasks)) return e;
    if (Err e = recountTasks(*db, touched)) return e;
    if (Err e = database::deleteAccountRules(*db, a, &c.MonitorRules)) return e;
    int64_t gone = 0;
    if (Err e = database::deleteAccountById(*db, a, &gone)) return e;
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

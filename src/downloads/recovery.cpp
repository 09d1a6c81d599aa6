// "Resume all": every unfinished item of every task is moved into one new recovery task, whose
// items are downloaded again by one worker per account (one folder group after another).
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/args.h"
#include "core/purge.h"
#include "downloads/controls.h"
#include "downloads/items.h"
#include "downloads/must_write.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/item_queries.h"
#include "core/db/models.h"
#include "core/db/settings.h"
#include "core/db/statuses.h"
#include "core/db/task_queries.h"
#include "core/downloadcfg.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/client.h"
#include "tdl/parser.h"

namespace ferry {

using database::Db;
using database::DownloadItem;
namespace fs = std::filesystem;

namespace {

std::string baseDownloadFolder() {
  std::string v = gocompat::trimSpace(database::GetConfig("downloadPath"));
  return resolveDownloadFolder(v.empty() ? "./downloads" : v);
}

std::string sourceTaskOf(const DownloadItem& it) {
  std::string s = gocompat::trimSpace(it.SourceTaskID);
  return s.empty() ? gocompat::trimSpace(it.TaskID) : s;
}

void markRecoveryItems(const std::shared_ptr<Db>& db, const std::vector<DownloadItem>& items,
                       const std::string& status) {
  if (!db || items.empty()) return;
  std::vector<int64_t> ids;
  ids.reserve(items.size());
  for (const auto& it : items) ids.push_back(int64_t(it.ID));
  ignoreErr(database::markOpenItemsById(*db, ids, status, dbNow()),
            "items left open stay in the recovery task, and the next resume all takes them again");
}

struct RecoverySources {
  std::vector<std::string> links;
  std::vector<std::string> chats, msgExprs;
  std::vector<DownloadItem> withoutSource;
};

RecoverySources buildRecoverySources(const std::shared_ptr<Db>& db, const std::vector<DownloadItem>& items) {
  RecoverySources out;
  std::set<std::string> links;
  std::map<std::string, std::set<int64_t>> ids;
  std::map<std::string, std::string> chatOfTask;
  for (const auto& it : items) {
    std::string link = engineValue(it.URL);
    if (!gocompat::isBlank(it.URL)) {
      if (!link.empty()) {
        links.insert(link);
        continue;
      }
      out.withoutSource.push_back(it);
      continue;
    }
    std::string chat;
    if (it.DialogID != 0) {
      chat = std::to_string(it.DialogID);
    } else if (std::string src = gocompat::trimSpace(it.SourceTaskID); !src.empty()) {
      auto found = chatOfTask.find(src);
      if (found == chatOfTask.end()) {
        std::string ref;
        if (auto t = loadTask(db, src)) {
          ref = gocompat::trimSpace(t->Source);
          if (ref.rfind("chat:", 0) == 0) ref = gocompat::trimSpace(ref.substr(5));
        }
        found = chatOfTask.emplace(src, ref).first;
      }
      chat = found->second;
    }
    chat = engineValue(chat);
    if (!chat.empty() && it.MessageID > 0)
      ids[chat].insert(it.MessageID);
    else
      out.withoutSource.push_back(it);
  }
  out.links.assign(links.begin(), links.end());
  for (auto& [chat, set] : ids) {
    std::string expr;
    for (int64_t id : set) expr += (expr.empty() ? "" : ",") + std::to_string(id);
    out.chats.push_back(chat);
    out.msgExprs.push_back(expr);
  }
  return out;
}

// The progress callback of one group's run: the record's item among the group's, the one of the
// key's chat first, items without a chat next.
void updateRecoveryItem(const std::string& taskId, const std::vector<DownloadItem>& items, const tdl::ProgressInfo& p) {
  std::string key = gocompat::trimSpace(p.MsgKey);
  size_t colon = key.find(':');
  if (key.empty() || colon == std::string::npos) return;
  size_t next = key.find(':', colon + 1);
  int64_t chat = gocompat::atoi(gocompat::trimSpace(key.substr(0, colon))).value_or(0);
  int64_t msg = gocompat::atoi(key.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1))
                    .value_or(0);
  const DownloadItem* match = nullptr;
  for (const auto& it : items) {
    if (it.MessageID != msg) continue;
    if (chat == 0 || it.DialogID == chat) {
      match = &it;
      break;
    }
    if (it.DialogID == 0 && !match) match = &it;
  }
  if (!match) return;

  ItemChange c;
  const std::string& e = p.Event;
  if (e == "file.done" || e.rfind("file.skip", 0) == 0) {
    c.status = e == "file.done" ? "completed" : e == "file.skip.deleted" ? "deleted" : "exists";
    c.progress = 100.0;
    if (p.TotalBytes > 0) c.size = p.TotalBytes;
    if (!gocompat::isBlank(p.FullPath)) c.savedPath = p.FullPath;
    c.completed = true;
  } else if (e == "file.error" || e == "file.invalid") {
    c.status = "failed";
    c.completed = true;
  } else if (e == "file.progress") {
    c.status = "downloading";
    if (p.Progress > 0) c.progress = std::clamp(p.Progress, 0.0, 100.0);
    if (p.TotalBytes > 0) c.size = p.TotalBytes;
  } else {
    return;
  }
  auto db = database::handle();
  if (!applyItemChange(db, taskId, int64_t(match->ID), msg, c) || !c.completed) return;
  recalcDownloadTaskCounters(db, taskId);
  emitAfterCommit("download:task:update", {{"taskId", taskId}, {"status", "downloading"}});
}

// The last fault that ended a run of the recovery early: the task's reason when it pauses.
struct RecoveryFault {
  std::mutex mu;
  RunFault fault;
  void note(const RunFault& f) {
    std::lock_guard lk(mu);
    fault = f;
  }
  RunFault get() {
    std::lock_guard lk(mu);
    return fault;
  }
};

struct RecoveryRun {
  std::string taskId;
  std::string baseFolder;
  bool skipSame = false;
  std::shared_ptr<RecoveryFault> fault = std::make_shared<RecoveryFault>();
};

using FolderGroups = std::map<std::string, std::vector<DownloadItem>>;

std::vector<DownloadItem> allOf(const FolderGroups& groups) {
  std::vector<DownloadItem> out;
  for (const auto& [_, items] : groups) out.insert(out.end(), items.begin(), items.end());
  return out;
}

void runRecoveryAccount(const RecoveryRun& run, uint64_t accountId, const FolderGroups& groups) {
  auto db = database::handle();
  if (!db) return;
  std::string status = taskStatusOf(db, run.taskId);
  if (status == "cancelled") return;
  if (status == "paused") {
    markRecoveryItems(db, allOf(groups), "paused");
    return;
  }
  std::string ns = gocompat::trimSpace(storedNamespaceOf(db, accountId));
  NamespaceHold hold(ns, "recovery");
  if (ns.empty() || hold.acquire()) {
    markRecoveryItems(db, allOf(groups), "failed");
    return;
  }

  for (const auto& [folderName, items] : groups) {
    status = taskStatusOf(db, run.taskId);
    if (status == "cancelled") return;
    if (status == "paused") {
      markRecoveryItems(db, items, "paused");
      continue;
    }
    RecoverySources src = buildRecoverySources(db, items);
    markRecoveryItems(db, src.withoutSource, "failed");
    if (src.links.empty() && src.chats.empty()) continue;
    std::string folder = run.baseFolder;
    if (!gocompat::isBlank(folderName)) folder = (fs::path(folder) / folderName).string();
    std::error_code ec;
    fs::create_directories(folder, ec);

    tdl::DownloadOptions o;
    o.Namespace = ns;
    o.URLs = src.links;
    o.Chats = src.chats;
    o.MsgExprs = src.msgExprs;
    o.Dir = folder;
    o.TaskID = run.taskId;
    o.StopAfterFiles = true;
    o.ExpectedFiles = int(items.size() - src.withoutSource.size());
    o.SkipSame = run.skipSame;
    o.Concurrent = downloadcfg::Concurrency(0);
    o.BufferSize = 12;
    o.LogFormat = "json";
    o.ProgressInterval = "500ms";
    std::string taskId = run.taskId;
    auto groupItems = std::make_shared<std::vector<DownloadItem>>(items);
    auto watch = std::make_shared<FolderWatch>(folder, [ns] {
      if (auto c = tdl::NewClient()) c->CancelSinglesOf(ns);
    });
    o.ProgressCallback = [taskId, groupItems, watch](const tdl::ProgressInfo& p) {
      if (!watch->absorbs(p.Event, p.TotalBytes)) updateRecoveryItem(taskId, *groupItems, p);
    };
    o.OverallProgressCallback = [taskId](const tdl::OverallProgressInfo& p) { emitOverallSpeed(taskId, p); };
    groupWritesPerRead(o);
    log::info("recovery %s: account %llu folder '%s': %zu links, %zu chats", taskId.c_str(),
              (unsigned long long)accountId, folderName.c_str(), src.links.size(), src.chats.size());
    Err err = downloadWithBusyRetry(o);
    if (auto fault = watch->fault()) {
      // The folder takes no more files: the task pauses with the reason and its later groups wait.
      markRecoveryItems(db, items, "paused");
      RunFault f = folderFault(*fault);
      run.fault->note(f);
      mustWrite(
          taskId, [=] { return pauseTaskFor(taskId, f, dbNow(), "download"); }, "paused");
      continue;
    }
    if (!err) {
      // A run that reported success finished what it could; what it left open failed.
      markRecoveryItems(db, items, "failed");
      continue;
    }
    // A run that ended early (the engine's own error, a signal, busy storage, an engine that did not
    // start) is no failure of its files: they wait for the next resume, and the task tells why.
    status = taskStatusOf(db, run.taskId);
    markRecoveryItems(db, items, status == "cancelled" ? "cancelled" : "paused");
    if (RunFault f = runFaultOf(err); !f.empty() && status != "cancelled" && status != "paused") {
      log::warn("recovery %s: account %llu folder '%s' ended early: %s", taskId.c_str(), (unsigned long long)accountId,
                folderName.c_str(), f.words.c_str());
      run.fault->note(f);
    }
  }
}

std::mutex gResumeAllMu;

}  // namespace

std::vector<DownloadItem> collectRecoveryItems(const std::shared_ptr<Db>& db, Err* err) {
  std::vector<DownloadItem> out;
  if (err) *err = nullptr;
  if (!db) {
    if (err) *err = database::notInitialized();
    return out;
  }
  // Items whose task still has a working worker (waiting for its lock, or in its comment pass), and
  // work a live worker of this process owns, stay where they are.
  Err e = database::eachRecoverableItem(*db, [&](DownloadItem&& it) {
    if (!isLiveItem(int64_t(it.ID)) && !isLiveTask(it.TaskID)) out.push_back(std::move(it));
  });
  if (e) {
    if (err) *err = e;
    out.clear();
  }
  return out;
}

std::string createRecoveryTask(const std::shared_ptr<Db>& db, const std::vector<DownloadItem>& items, Err* err) {
  if (err) *err = nullptr;
  if (!db || items.empty()) {
    if (err) *err = makeError("no recovery items");
    return "";
  }
  std::string folder = baseDownloadFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);

  std::vector<int64_t> ids;
  uint64_t accountId = 0;
  std::set<std::string> touched, sources;
  for (const auto& it : items) {
    ids.push_back(int64_t(it.ID));
    if (accountId == 0 && it.AccountID != 0) accountId = it.AccountID;
    if (std::string t = gocompat::trimSpace(it.TaskID); !t.empty()) touched.insert(t);
    if (std::string s = sourceTaskOf(it); !s.empty()) sources.insert(s), touched.insert(s);
  }

  database::DownloadTask task;
  task.TaskID = newUUID();
  task.AccountID = accountId;
  task.Type = "recovery";
  task.Source = "recovery";
  task.Status = "downloading";
  task.TotalFiles = int64_t(items.size());
  task.DownloadPath = folder;
  json srcIds = json::array();
  for (const auto& s : sources) {
    srcIds.push_back(s);
    if (auto t = loadTask(db, s); t && t->SkipSame) task.SkipSame = true;
  }
  task.SourceTaskIDs = srcIds.dump();
  task.CreatedAt = database::now();
  task.StartedAt = task.CreatedAt;

  // The new task, the moves and the superseding of the tasks the items came from stand or fall
  // together.
  Err e = db->transaction([&]() -> Err {
    if (Err e = database::insertRecord(*db, task)) return e;
    if (Err e = database::moveItemsToTask(*db, task.TaskID, ids)) return e;
    for (const auto& t : touched) {
      recalcDownloadTaskCounters(db, t);
      if (Err e = database::supersedeTask(*db, t)) return e;
    }
    return nullptr;
  });
  if (e) {
    if (err) *err = e;
    return "";
  }
  removeSpentExportFiles(db);  // of the superseded batches
  return task.TaskID;
}

std::string recoveryFolderName(const std::shared_ptr<Db>& db, const std::string& baseFolder, const DownloadItem& item) {
  std::string name;
  if (std::string src = gocompat::trimSpace(item.SourceTaskID); !src.empty()) {
    if (auto t = loadTask(db, src)) {
      std::string source = gocompat::trimSpace(t->Source);
      if (source.rfind("chat:", 0) == 0) {
        name = gocompat::trimSpace(source.substr(5));
        if (name == "__saved__" || name == "Saved Messages") name = "Saved Messages";
      }
      if (name.empty() && !t->DownloadPath.empty()) {
        auto clean = [](const std::string& p) {
          fs::path c = fs::path(p).lexically_normal();
          if (c.has_relative_path() && c.filename().empty()) c = c.parent_path();
          return c;
        };
        fs::path dp = clean(t->DownloadPath), base = clean(baseFolder);
        if (dp != base && dp.parent_path() == base) name = dp.filename().string();
      }
    }
  }
  if (name.empty()) {
    if (auto u = gocompat::parseURL(gocompat::trimSpace(item.URL)); u && !gocompat::isBlank(item.URL)) {
      std::string p = u->path;
      size_t b = p.find_first_not_of('/'), e = p.find_last_not_of('/');
      p = b == std::string::npos ? "" : p.substr(b, e - b + 1);
      size_t slash = p.find('/');
      std::string first = p.substr(0, slash);
      if (first == "c") {
        if (slash != std::string::npos) {
          std::string rest = p.substr(slash + 1);
          name = rest.substr(0, rest.find('/'));
        }
      } else {
        name = first;
      }
    } else if (item.DialogID != 0) {
      name = std::to_string(item.DialogID);
    }
  }
  return sanitizeFolderName(name);
}

namespace {

// The recovery's end from its items: paused while any is left open (with the fault that ended a run
// early as its reason), else completed or completed with failures. A task a control paused or
// cancelled meanwhile keeps that word. An error when its status did not land.
Err writeRecoveryEnd(const std::string& taskId, const RunFault& fault) {
  auto db = database::handle();
  if (!db) return database::notInitialized();
  std::string status = taskStatusOf(db, taskId);
  if (status == "cancelled") {
    ignoreErr(database::markTaskItems(*db, taskId, database::kOpenItemSql, "cancelled"),
              "items of a cancelled task are never downloaded again; the cancel marks them too");
  } else if (status != "paused" && status != "superseded") {
    database::ItemTally tally;
    if (Err e = database::tallyTaskItems(*db, taskId, &tally)) return e;
    int64_t open = tally.open, failed = tally.failed;
    if (open > 0 && !fault.empty()) return pauseTaskFor(taskId, fault, dbNow(), "download");
    std::string final = open > 0 ? "paused" : failed > 0 ? "completed_with_failures" : "completed";
    int64_t changed = 0;
    if (Err e = writeTaskUnlessStopped(db, taskId, {{"status", final}, {"completed_at", dbNow()}}, &changed)) return e;
    if (changed > 0) emitEvent("download:task:update", {{"taskId", taskId}, {"status", final}});
  }
  recalcDownloadTaskCounters(db, taskId);
  return nullptr;
}

}  // namespace

void runRecoveryTask(const std::string& taskId) {
  struct Live {
    std::string id;
    ~Live() { markLiveTask(id, false); }
  } live{taskId};
  auto db = database::handle();
  if (!db) return;
  auto task = loadTask(db, taskId);
  if (!task) return;
  RecoveryRun run{taskId, gocompat::trimSpace(task->DownloadPath), task->SkipSame};
  if (run.baseFolder.empty()) run.baseFolder = baseDownloadFolder();

  std::vector<DownloadItem> items;
  if (Err e = database::readTaskItems(*db, taskId, &items)) {
    // A recovery that cannot go on pauses with the reason; "resume all" gathers its items again.
    RunFault f = runFaultOf(e);
    mustWrite(
        taskId, [=] { return pauseTaskFor(taskId, f, dbNow(), "download"); }, "paused");
    return;
  }
  bool chatFolders = lowerTrim(database::GetConfig("createChatFolders")) == "true";
  std::map<uint64_t, FolderGroups> groups;
  for (const auto& it : items)
    groups[it.AccountID][chatFolders ? recoveryFolderName(db, run.baseFolder, it) : ""].push_back(it);

  std::vector<std::thread> workers;
  for (const auto& [accountId, folders] : groups)
    workers.emplace_back([run, accountId, folders] { runRecoveryAccount(run, accountId, folders); });
  for (auto& w : workers) w.join();

  RunFault fault = run.fault->get();
  mustWrite(taskId, [=] { return writeRecoveryEnd(taskId, fault); });
}

FERRY_OPERATION(ResumeAllDownloads) {
  auto db = database::handle();
  if (!db) return failure(i18nmsg::Key("common:errors.database_not_initialized"));
  // One gathering at a time: two calls never move the same items.
  std::lock_guard lk(gResumeAllMu);
  int64_t downloading = 0;
  if (Err e = database::countDownloadingTasks(*db, &downloading)) return failure(errText(e));
  // A task whose run is over while the database has not taken its end yet does not hold it back.
  if (downloading - downloadingTasksEndingLater(*db) > 0) return success();
  Err err;
  auto items = collectRecoveryItems(db, &err);
  if (err) return failure(errText(err));
  if (items.empty()) return failure(i18nmsg::Key("messages.no_content"));
  std::string taskId = createRecoveryTask(db, items, &err);
  if (err) return failure(errText(err));
  emitEvent("download:task:update", {{"taskId", taskId}, {"status", "downloading"}});
  log::info("recovery %s: %zu items gathered", taskId.c_str(), items.size());
  markLiveTask(taskId, true);
  startDownloadWorker([taskId] { runRecoveryTask(taskId); });
  return success({{"taskId", taskId}});
}

}  // namespace ferry

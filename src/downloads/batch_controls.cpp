// Batch controls: the status poll, pause, cancel and the resume of a paused batch over its saved
// export file; and the small pieces the other controls share (live work, busy retries).
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/args.h"
#include "core/purge.h"
#include "downloads/controls.h"
#include "downloads/file_claims.h"
#include "downloads/items.h"
#include "downloads/must_write.h"
#include "downloads/run_end.h"
#include "core/registry.h"
#include "core/db/accounts_queries.h"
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

namespace ferry {

using database::Db;

// ---- shared pieces ----

namespace {
std::mutex gLiveMu;
std::map<std::string, int> gLiveTasks;
std::map<int64_t, int> gLiveItems;

template <class K>
void markIn(std::map<K, int>& m, const K& k, bool live) {
  std::lock_guard lk(gLiveMu);
  if (live) {
    m[k]++;
  } else if (auto it = m.find(k); it != m.end() && --it->second <= 0) {
    m.erase(it);
  }
}
}  // namespace

void markLiveTask(const std::string& taskId, bool live) { markIn(gLiveTasks, taskId, live); }
void markLiveItem(int64_t itemId, bool live) { markIn(gLiveItems, itemId, live); }
bool isLiveTask(const std::string& taskId) {
  std::lock_guard lk(gLiveMu);
  return gLiveTasks.count(taskId) > 0;
}
bool isLiveItem(int64_t itemId) {
  std::lock_guard lk(gLiveMu);
  return gLiveItems.count(itemId) > 0;
}

std::string engineValue(const std::string& v) {
  std::string t = gocompat::trimSpace(v);
  return !t.empty() && t[0] == '-' ? "" : t;
}

Err downloadWithBusyRetry(tdl::DownloadOptions& opts, const std::function<void(int, const Err&)>& onBusy) {
  auto client = tdl::NewClient();
  if (!client) return i18nmsg::New("common:errors.kernel_missing");
  DownloadTimings t = downloadTimings();
  auto deadline = std::chrono::steady_clock::now() + t.lockTimeout;
  Err err;
  for (int attempt = 1;; attempt++) {
    tdl::DownloadOptions run = opts;
    err = client->Download(run);
    if (!err || !isStorageBusyError(err)) break;
    if (onBusy) onBusy(attempt, err);
    auto pause = t.busyRetryUnit * std::min(attempt, kBusyRetryMaxUnits);
    if (std::chrono::steady_clock::now() + pause >= deadline) break;
    std::this_thread::sleep_for(pause);
  }
  return err;
}

std::string lowerTrim(const std::string& s) {
  std::string t = gocompat::trimSpace(s);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}

Err taskStatusOf(const std::shared_ptr<Db>& db, const std::string& taskId, std::string* status) {
  status->clear();
  if (!db) return database::notInitialized();
  std::string stored;
  if (Err e = database::storedTaskStatus(*db, taskId, &stored)) return e;
  *status = shownTaskStatus(taskId, lowerTrim(stored));
  return nullptr;
}

bool taskStillShows(const std::shared_ptr<Db>& db, const std::string& taskId, const char* status, Err* readErr) {
  std::string now;
  if (Err e = taskStatusOf(db, taskId, &now)) {
    log::warn("task %s: its status cannot be read: %s", taskId.c_str(), errText(e).c_str());
    *readErr = std::move(e);
    return false;
  }
  return now == status;
}

void showTask(database::DownloadTask& task) {
  WaitingStatus w = waitingStatusOf(task.TaskID);
  if (w.status.empty()) return;
  task.Status = shownTaskStatus(task.TaskID, lowerTrim(task.Status));
  // Why the status is not stored yet.
  if (task.Status == w.status && !w.lastError.empty()) task.Error = w.lastError;
}

Err loadTask(const std::shared_ptr<Db>& db, const std::string& taskId, std::optional<database::DownloadTask>* task) {
  task->reset();
  if (!db) return database::notInitialized();
  if (taskId.empty()) return nullptr;
  return database::readTask(*db, taskId, *task);
}

Err storedNamespaceOf(const std::shared_ptr<Db>& db, uint64_t accountId, std::string* ns) {
  ns->clear();
  if (!db) return database::notInitialized();
  std::optional<database::Account> account;
  if (Err e = database::findAccountRecordById(*db, accountId, account)) return e;
  if (account) *ns = account->Namespace;
  return nullptr;
}

namespace {

// The member taskId as a non-blank text (untrimmed), or nothing.
std::optional<std::string> taskIdArg(const json& args) {
  const json& m = argMap(args);
  auto it = m.find("taskId");
  if (it == m.end() || !it->is_string()) return std::nullopt;
  std::string id = it->get<std::string>();
  if (gocompat::isBlank(id)) return std::nullopt;
  return id;
}

json keyFailure(const char* key) { return failure(i18nmsg::Key(key)); }

// The batch task of the call's taskId in the wanted status, or the failure to answer.
struct BatchLookup {
  std::optional<database::DownloadTask> task;
  json failure;
};
BatchLookup batchTaskIn(const json& args, const char* status, const char* wrongStatusKey) {
  auto id = taskIdArg(args);
  if (!id) return {std::nullopt, keyFailure("common:errors.task_id_required")};
  auto db = database::handle();
  if (!db) return {std::nullopt, keyFailure("common:errors.database_not_initialized")};
  std::optional<database::DownloadTask> task;
  if (Err e = loadTask(db, *id, &task)) return {std::nullopt, failure(errText(e))};
  if (!task || task->Type != "batch") return {std::nullopt, keyFailure("common:errors.batch_task_not_found")};
  showTask(*task);
  if (lowerTrim(task->Status) != status) return {std::nullopt, keyFailure(wrongStatusKey)};
  return {task, json()};
}

// ---- the resume worker ----

struct ResumeJob {
  std::string taskId, ns, folder, exportPath;
  int64_t totalFiles = 0, downloadedBefore = 0;
};

// The options of one resume run of the task into folder, its progress counted from the request's.
tdl::DownloadOptions resumeRunOptions(const ResumeJob& job, const std::shared_ptr<FolderWatch>& watch) {
  tdl::DownloadOptions o;
  o.Namespace = job.ns;
  o.Dir = job.folder;
  o.IsBatch = true;
  o.TaskID = job.taskId;
  o.Concurrent = downloadcfg::Concurrency(downloadcfg::AverageItemSize(job.taskId));
  o.BufferSize = 12;
  int total = int(std::max<int64_t>(0, job.totalFiles));
  int before = int(std::max<int64_t>(0, job.downloadedBefore));
  std::string taskId = job.taskId;
  o.ProgressCallback = [taskId, total, before, watch](const tdl::ProgressInfo& p) {
    if (!watch->absorbs(p)) onResumeProgress(taskId, total, before, p);
  };
  groupWritesPerRead(o);
  o.OverallProgressCallback = [](const tdl::OverallProgressInfo& p) { emitOverallSpeed("", p); };
  return o;
}

// The comment files a comment pass left open (the export file holds only the batch's own chat):
// one run over their chats and messages; no error when there are none.
Err runOpenComments(const std::shared_ptr<Db>& db, const ResumeJob& job, const std::shared_ptr<FolderWatch>& watch,
                    const std::function<void(int, const Err&)>& onBusy) {
  std::map<int64_t, std::vector<int64_t>> byChat;
  int n = 0;
  ignoreErr(database::eachOpenCommentItem(*db, job.taskId,
                                          [&](int64_t chat, int64_t msg) {
                                            if (chat != 0 && msg > 0) byChat[chat].push_back(msg), n++;
                                          }),
            "comment files that cannot be listed stay open for the next resume");
  if (byChat.empty()) return nullptr;
  tdl::DownloadOptions c = resumeRunOptions(job, watch);
  for (const auto& [chat, msgs] : byChat) {
    std::string ids;
    for (int64_t m : msgs) ids += (ids.empty() ? "" : ",") + std::to_string(m);
    c.Chats.push_back(std::to_string(chat));
    c.MsgExprs.push_back(ids);
  }
  c.StopAfterFiles = true;
  c.ExpectedFiles = n;
  log::info("batch %s resume: %d comment files left open", job.taskId.c_str(), n);
  return downloadWithBusyRetry(c, onBusy);
}

void runBatchResume(const ResumeJob& job) {
  auto db = database::handle();
  const std::string& taskId = job.taskId;
  RunTask t{RunKind::BatchResume, taskId};
  struct Live {
    std::string id;
    ~Live() { markLiveTask(id, false); }
  } live{taskId};

  auto watch = folderWatchOf(tdl::NewClient(), taskId, job.folder);
  tdl::DownloadOptions o = resumeRunOptions(job, watch);
  o.JSONFiles = {job.exportPath};
  o.Continue = true;

  NamespaceHold hold(job.ns, "batch-resume");
  if (!hold.acquireFor(t) || !db) return;
  // A control that cancelled (or a recovery that superseded) the task meanwhile keeps its word; the
  // reason of an earlier pause no longer holds.
  if (!changeRunStatus(t, "downloading", {{"error", std::string()}})) {
    endRun(t, {}, dbNow());  // a control's word: Stopped
    return;
  }
  log::info("batch %s resume: running over %s", taskId.c_str(), job.exportPath.c_str());
  // Files another run writes into the same folder are waited for (a pause or cancel meanwhile stands).
  FileClaims claims;
  Err readErr;
  if (!claimChatFiles(claims, job.folder, openFileChats(db, taskId, true),
                      [&] { return taskStillShows(db, taskId, "downloading", &readErr); })) {
    endRun(t, {readErr}, dbNow());
    return;
  }

  auto onBusy = [&](int attempt, const Err& err) {
    journalRun("warning", "batch_ns_busy_retry_2",
               {{"ns", job.ns}, {"attempt", attempt}, {"error", maskedArgText(err)}}, "batch");
  };
  Err runErr = downloadWithBusyRetry(o, onBusy);
  if (!runErr && taskStillShows(db, taskId, "downloading", &runErr)) runErr = runOpenComments(db, job, watch, onBusy);
  std::string completedAt = dbNow();
  if (runErr && !watch->fault())
    log::warn("batch %s resume ended early: %s", taskId.c_str(), maskedErrorText(runErr).c_str());
  if (endRun(t, {runErr, watch.get()}, completedAt) == RunEnd::Next) closeRun(t, completedAt);
}

}  // namespace

FERRY_OPERATION(GetBatchStatus) {
  auto id = taskIdArg(args);
  if (!id) return keyFailure("common:errors.task_id_required");
  auto db = database::handle();
  if (!db) return keyFailure("common:errors.database_not_initialized");
  std::optional<database::DownloadTask> task;
  if (Err e = loadTask(db, *id, &task)) return failure(errText(e));
  if (!task) return keyFailure("common:errors.task_not_found");
  // A task whose writes wait for the database: the status they leave, and why it is not stored.
  showTask(*task);
  return success({{"task", task->toJson()}});
}

FERRY_OPERATION(CancelBatchDownload) {
  auto id = taskIdArg(args);
  if (!id) return keyFailure("common:errors.task_id_required");
  auto client = tdl::NewClient();
  auto db = database::handle();
  if (!db) return keyFailure("common:errors.database_not_initialized");
  // Only a task that is still open is cancelled (a cancelled one stays so); one that ended, also
  // while its end waits for the database, keeps its outcome.
  std::string status;
  if (Err e = taskStatusOf(db, *id, &status)) return failure(errText(e));
  if (status == "cancelled") return success();
  if (!status.empty() && !database::kOpenTask.contains(status)) return keyFailure("common:errors.task_not_cancellable");
  // The task and its items are cancelled together; a cancel that is not stored is answered as a
  // failure and leaves the run alone.
  int64_t changed = 0;
  if (Err e = db->transaction([&]() -> Err {
        if (Err e = database::cancelOpenTask(*db, *id, dbNow(), &changed)) return e;
        if (changed == 0) return nullptr;
        return database::markTaskItems(*db, *id, database::kOpenItemSql, "cancelled");
      }))
    return failure(errText(e));
  removeSpentExportFiles(db, *id);
  if (changed > 0) journalRun("info", "batch_cancelled", {{"taskId", *id}}, "batch");
  // The run in the batch slot is killed only when it is this task's; its worker removes the partial
  // files it leaves. A task without a run in the slot has its partial files removed here.
  if (!client || client->CancelBatchOf(*id)) removeCancelledPartials(*id);
  return success();
}

FERRY_OPERATION(PauseBatchDownload) {
  auto found = batchTaskIn(args, "downloading", "common:errors.task_not_pausable");
  if (!found.task) return found.failure;
  const std::string& id = found.task->TaskID;
  // A run that is over (its end waits for the database) has nothing left to pause.
  if (taskEndsLater(id)) return keyFailure("common:errors.task_not_pausable");
  auto client = tdl::NewClient();
  if (!client || client->PauseBatchOf(id)) {
    // No run of this task in the batch slot (its worker waits for its account, or is between runs):
    // the task is paused here, and its worker, finding it paused, leaves it so. Behind writes of the
    // task that wait for the database, the pause waits with them (what every call shows at once).
    auto changed = std::make_shared<int64_t>(0);
    auto pause = [id, changed]() -> Err {
      if (Err e = database::pauseDownloadingTask(*database::handle(), id, dbNow(), changed.get())) return e;
      if (*changed > 0) emitEvent("download:task:update", {{"taskId", id}, {"status", "paused"}});
      return nullptr;
    };
    if (writesWaitFor(id)) {
      mustWrite(id, RunWrite::Change, pause, "paused");
    } else {
      if (Err e = pause()) return failure(errText(e));
      if (*changed == 0) return keyFailure("common:errors.task_not_pausable");
    }
    // A run that began meanwhile is paused too.
    if (client) ignoreErr(client->PauseBatchOf(id), "no run of this task began meanwhile");
  }
  log::info("batch %s: pause requested", id.c_str());
  journalRun("info", "batch_pause_manual", {{"taskId", id}}, "batch");
  return success();
}

FERRY_OPERATION(ResumeBatchDownload) {
  auto found = batchTaskIn(args, "paused", "common:errors.task_not_resumable");
  if (!found.task) return found.failure;
  auto db = database::handle();
  const auto& task = found.task;
  const std::string* id = &task->TaskID;
  std::string exportPath = engineValue(task->StatsJSON);
  if (exportPath.empty()) return keyFailure("common:errors.batch_export_not_recorded");
  std::error_code ec;
  if (!std::filesystem::exists(exportPath, ec)) return keyFailure("common:errors.batch_export_missing");
  std::string ns;
  if (Err e = storedNamespaceOf(db, task->AccountID, &ns)) return failure(errText(e));
  ns = gocompat::trimSpace(ns);
  if (ns.empty()) return keyFailure("common:errors.account_or_namespace_invalid");

  std::string folder = gocompat::trimSpace(task->DownloadPath);
  folder = folder.empty() ? configuredDownloadFolder() : resolveDownloadFolder(folder);
  // A stored folder the rule refuses: the task stays paused, nothing is made or written.
  if (Err refused = prepareDownloadFolder(folder)) return failure(errText(refused));

  ResumeJob job{*id, ns, folder, exportPath, task->TotalFiles, task->DownloadedFiles};
  log::info("batch %s: resume requested (%lld of %lld done)", id->c_str(), (long long)job.downloadedBefore,
            (long long)job.totalFiles);
  markLiveTask(job.taskId, true);
  if (Err e = startDownloadWorker([job] { runBatchResume(job); })) {
    markLiveTask(job.taskId, false);
    return workerRefused({RunKind::BatchResume, job.taskId}, e);
  }
  return success();
}

}  // namespace ferry

// The batch worker: namespace lock, the engine run over the batch's export file, the comment pass
// and the final status with its journal entry. The endings are shared with the batch resume, and
// the pieces every download worker shares (namespace hold, end of a run, journal) live here.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <unistd.h>

#include "downloads/task_helpers.h"
#include "downloads/controls.h"
#include "downloads/items.h"
#include "downloads/reply_files.h"
#include "downloads/batch.h"
#include "downloads/must_write.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/item_queries.h"
#include "core/db/journal.h"
#include "core/db/statuses.h"
#include "core/db/task_queries.h"
#include "core/downloadcfg.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/nslock.h"
#include "tdl/client.h"

namespace ferry {

using database::Db;

// ---- what every download worker shares ----

NamespaceHold::~NamespaceHold() {
  if (held_) nslock::Release(ns_, label_);
}

Err NamespaceHold::acquire() {
  Err e =
      nslock::Acquire(ns_, label_, std::chrono::duration_cast<std::chrono::nanoseconds>(downloadTimings().lockTimeout));
  held_ = !e;
  return e;
}

bool NamespaceHold::acquireFor(const std::string& taskId) {
  if (Err e = acquire()) {
    pauseTaskNamespaceTimeout(taskId, ns_, e);
    return false;
  }
  return true;
}

RunEnd endOfRun(const std::shared_ptr<Db>& db, const std::string& taskId, const FolderWatch& watch, const Err& runErr,
                const std::string& completedAt, const std::string& source, EventHook hook) {
  if (database::kDroppedTask.contains(taskStatusOf(db, taskId))) return RunEnd::Stopped;
  if (auto fault = watch.fault()) {
    RunFault f = folderFault(*fault);
    mustWrite(
        taskId, [=] { return pauseTaskFor(taskId, f, completedAt, source, hook); }, "paused");
    return RunEnd::FolderPaused;
  }
  return runErr ? RunEnd::Failed : RunEnd::Succeeded;
}

void pauseAfterRun(const std::string& taskId, const Err& runErr, const std::string& completedAt,
                   const std::string& source, const std::function<void()>& userStopJournal) {
  RunFault f = runFaultOf(runErr);
  mustWrite(
      taskId,
      [=]() -> Err {
        bool paused = false;
        if (Err e = pauseTaskFor(taskId, f, completedAt, source, nullptr, &paused)) return e;
        if (paused && f.empty() && userStopJournal) userStopJournal();
        return nullptr;
      },
      "paused");
}

tdl::DownloadOptions commentPassOptions(const std::string& ns, const std::string& folder, const std::string& fileTypes,
                                        const std::string& taskId, bool skipSame, const ReplyItems& ri,
                                        int concurrency) {
  tdl::DownloadOptions c;
  c.Namespace = ns;
  c.Dir = folder;
  c.Include = fileTypes;
  c.TaskID = taskId;
  c.SkipSame = skipSame;
  c.JSONFiles = ri.runFiles;
  c.StopAfterFiles = true;
  c.ExpectedFiles = ri.messages;
  c.Concurrent = concurrency;
  c.BufferSize = 12;
  c.LogFormat = "json";
  c.ProgressInterval = "500ms";
  return c;
}

void journalRun(const std::string& level, const std::string& key, const json& args, const std::string& source) {
  ignoreErr(database::AppendLogI18n(level, key, args, source),
            "a journal entry that cannot be stored has nowhere else to go");
}

namespace {

// Why a worker may leave items open when their mark fails: open items are what a resume or
// "resume all" gathers again.
constexpr const char* kItemsStayOpen = "items left open are taken again by a resume or by resume all";

}  // namespace

void finishBatchFailedRun(const std::string& taskId, const Err& runErr, const std::string& completedAt) {
  pauseAfterRun(taskId, runErr, completedAt, "batch",
                [] { journalRun("info", "batch_paused", json::object(), "batch"); });
}

std::shared_ptr<FolderWatch> folderWatchOf(const std::shared_ptr<tdl::Client>& client, const std::string& taskId,
                                           const std::string& folder) {
  std::weak_ptr<tdl::Client> weak = client;
  return std::make_shared<FolderWatch>(folder, [weak, taskId] {
    if (auto c = weak.lock()) ignoreErr(c->PauseBatchOf(taskId), "no run of this task in the batch slot to pause");
  });
}

namespace {}  // namespace

Err writeBatchEnd(const std::string& taskId, const std::string& completedAt) {
  auto db = database::handle();
  if (!db) return database::notInitialized();
  // One pass over the task's items: the open ones (the task pauses while any is left) and the tally.
  database::ItemTally tally;
  if (Err e = database::tallyTaskItems(*db, taskId, &tally)) return e;
  int64_t total = tally.total, open = tally.running, good = tally.succeeded, bad = tally.unsuccessful;
  if (open > 0) {
    int64_t changed = 0;
    if (Err e = writeTaskUnlessStopped(db, taskId, {{"status", "paused"}, {"completed_at", completedAt}}, &changed))
      return e;
    if (changed == 0) return nullptr;
    ignoreErr(database::markDownloadingItems(*db, taskId, "paused"), kItemsStayOpen);
    emitEvent("download:task:update", {{"taskId", taskId}, {"status", "paused"}});
    journalRun("info", "batch_paused", {{"pending", open}}, "batch");
    return nullptr;
  }
  std::string status = bad == 0 ? "completed" : good > 0 ? "completed_with_failures" : "failed";
  double progress = total > 0 ? std::clamp(double(good + bad) / double(total) * 100.0, 0.0, 100.0) : 100.0;
  int64_t changed = 0;
  if (Err e = writeTaskUnlessStopped(db, taskId,
                                     {{"status", status},
                                      {"progress", progress},
                                      {"downloaded_files", good},
                                      {"total_files", total},
                                      {"completed_at", completedAt}},
                                     &changed))
    return e;
  if (changed == 0) return nullptr;
  emitEvent("download:task:update", {{"taskId", taskId}, {"status", status}});
  if (status == "completed")
    journalRun("info", "batch_completed", json::object(), "batch");
  else
    journalRun("error", "download_no_permission", {{"taskId", taskId}}, "batch");
  return nullptr;
}

namespace {

// The status writeBatchEnd will write ("" when the items cannot be counted): the items as stored,
// with the completions still kept for the database counted as written.
std::string batchEndStatus(const std::string& taskId) {
  auto db = database::handle();
  database::ItemTally t;
  if (!db || database::tallyTaskItems(*db, taskId, &t)) return "";
  for (const auto& [status, n] : keptCompletionStatuses(taskId)) {
    t.running = std::max<int64_t>(0, t.running - n);
    if (database::isSucceededItemStatus(status)) t.succeeded += n;
    if (database::isUnsuccessfulItemStatus(status)) t.unsuccessful += n;
  }
  if (t.running > 0) return "paused";
  return t.unsuccessful == 0 ? "completed" : t.succeeded > 0 ? "completed_with_failures" : "failed";
}

}  // namespace

void finishBatchSucceededRun(const std::string& taskId, const std::string& completedAt) {
  mustWrite(
      taskId, [=] { return writeBatchEnd(taskId, completedAt); }, batchEndStatus(taskId));
}

namespace {

struct CommentPass {
  bool ran = false;  // the engine was run
  Err err;
};

CommentPass runCommentPass(const std::shared_ptr<tdl::Client>& client, const std::shared_ptr<Db>& db,
                           const BatchJob& job, const std::vector<std::string>& replyFiles,
                           const std::shared_ptr<FolderWatch>& watch) {
  CommentPass out;
  auto task = loadTask(db, job.taskId);
  ReplyItems ri = readReplyExportFiles(replyFiles, job.taskId, task ? task->AccountID : 0, true, false);
  int n = int(ri.items.size());
  if (n == 0) return out;
  ignoreErr(insertItems(db, ri.items), "comment items that are not stored are left out of the pass");
  int total = job.expected + n;
  int64_t finished = database::countTaskItems(*db, job.taskId, database::kFinishedItemSql);
  double progress = total > 0 ? std::clamp(double(finished) / double(total) * 100.0, 0.0, 100.0) : 0.0;
  if (updateTaskUnlessStopped(db, job.taskId,
                              {{"total_files", total}, {"downloaded_files", finished}, {"progress", progress}}) == 0)
    return out;
  emitEvent("download:task:progress",
            {{"taskId", job.taskId}, {"totalFiles", total}, {"downloadedFiles", finished}, {"progress", progress}});
  if (updateTaskUnlessStopped(db, job.taskId, {{"status", "downloading"}}) == 0) return out;
  emitEvent("download:task:update", {{"taskId", job.taskId}, {"status", "downloading"}});
  int base = int(database::countTaskItems(*db, job.taskId, database::kFinishedItemSql));
  int64_t avg = ri.sizeSum >= 1 ? ri.sizeSum / n : 0;
  int conc = downloadcfg::Concurrency(avg);
  log::info("batch %s comment pass: %d files, avg=%.2fMiB concurrency=%d pool=12", job.taskId.c_str(), n,
            double(avg) / 1048576.0, conc);

  tdl::DownloadOptions c =
      commentPassOptions(job.ns, job.folder, job.fileTypes, job.taskId, job.skipDuplicate, ri, conc);
  c.IsBatch = true;
  std::string taskId = job.taskId;
  c.ProgressCallback = [taskId, total, base, watch](const tdl::ProgressInfo& p) {
    if (!watch->absorbs(p.Event, p.TotalBytes)) onReplyProgress(taskId, total, base, p);
  };
  groupWritesPerRead(c);
  c.OverallProgressCallback = [taskId](const tdl::OverallProgressInfo& o) { emitOverallSpeed(taskId, o); };
  out.ran = true;
  out.err = client->Download(c);
  for (const auto& f : ri.runFiles)
    if (std::find(replyFiles.begin(), replyFiles.end(), f) == replyFiles.end()) ::unlink(f.c_str());
  return out;
}

}  // namespace

namespace {

// The main run's options over the batch's export file; progress goes through the folder watch.
tdl::DownloadOptions mainRunOptions(const BatchJob& job, int concurrency, const std::shared_ptr<FolderWatch>& watch,
                                    const std::string& replyDir) {
  tdl::DownloadOptions o;
  o.Namespace = job.ns;
  o.JSONFiles = {job.exportPath};
  o.Dir = job.folder;
  o.Include = job.fileTypes;
  o.IsBatch = true;
  o.TaskID = job.taskId;
  o.SkipSame = job.skipDuplicate;
  o.Reply = job.downloadReplies;
  o.ReplyDir = replyDir;
  o.StopAfterFiles = !job.downloadReplies;
  o.ExpectedFiles = job.expected;
  o.ExportMessages = job.expected;  // the request has read the export file already
  o.Concurrent = concurrency;
  o.BufferSize = 12;
  o.LogFormat = "json";
  o.ProgressInterval = "500ms";
  std::string taskId = job.taskId;
  int expected = job.expected;
  o.ProgressCallback = [taskId, expected, watch](const tdl::ProgressInfo& p) {
    if (!watch->absorbs(p.Event, p.TotalBytes)) onBatchProgress(taskId, expected, p);
  };
  groupWritesPerRead(o);
  o.OverallProgressCallback = [taskId](const tdl::OverallProgressInfo& p) { emitOverallSpeed(taskId, p); };
  return o;
}

// The main run, tried 3 times while the engine's storage is busy; the comment export files it
// wrote are kept in o.
Err runMainWithRetries(const std::shared_ptr<tdl::Client>& client, tdl::DownloadOptions& o, const std::string& ns) {
  Err runErr;
  for (int attempt = 1; attempt <= 3; attempt++) {
    tdl::DownloadOptions run = o;
    runErr = client->Download(run);
    o.ReplyJSONFiles = run.ReplyJSONFiles;
    if (!runErr || !isStorageBusyError(runErr)) break;
    journalRun("warning", "batch_ns_busy_retry_2", {{"ns", ns}, {"attempt", attempt}, {"error", maskedArgText(runErr)}},
               "batch");
    std::this_thread::sleep_for(downloadTimings().busyRetryUnit * attempt);
  }
  return runErr;
}

}  // namespace

void runBatchWorker(const BatchJob& job) {
  auto db = database::handle();
  auto client = tdl::NewClient();
  const std::string& taskId = job.taskId;
  int conc = downloadcfg::Concurrency(job.averageSize);
  log::info("batch %s: avg=%.2fMiB concurrency=%d pool=12", taskId.c_str(), double(job.averageSize) / 1048576.0, conc);
  auto watch = folderWatchOf(client, taskId, job.folder);
  // The comment exports live until the comment pass is done (the folder goes with the worker).
  std::optional<ReplyFolder> replies;
  if (job.downloadReplies) replies.emplace();
  tdl::DownloadOptions o = mainRunOptions(job, conc, watch, replies ? replies->path() : "");

  NamespaceHold hold(job.ns, "batch");
  if (!hold.acquireFor(taskId) || !db) return;
  // Go on only while the task still waits for this worker (a control may have paused or cancelled it).
  if (taskStatusOf(db, taskId) != "downloading") return;
  if (!client) {
    finishBatchFailedRun(taskId, i18nmsg::New("common:errors.kernel_missing"), dbNow());
    return;
  }

  Err runErr = runMainWithRetries(client, o, job.ns);
  if (replies) replies->forgetLater(o.ReplyJSONFiles);
  std::string completedAt = dbNow();
  // A run that ended early (the engine's own error, a signal, busy storage, an engine that did not
  // start) pauses the batch: the files it did not finish wait for a resume.
  switch (endOfRun(db, taskId, *watch, runErr, completedAt)) {
    case RunEnd::Stopped:
    case RunEnd::FolderPaused: return;
    case RunEnd::Failed: finishBatchFailedRun(taskId, runErr, completedAt); return;
    case RunEnd::Succeeded: break;
  }
  if (job.downloadReplies && !o.ReplyJSONFiles.empty()) {
    CommentPass pass = runCommentPass(client, db, job, o.ReplyJSONFiles, watch);
    if (pass.ran) {
      switch (endOfRun(db, taskId, *watch, pass.err, completedAt)) {
        case RunEnd::Stopped:
        case RunEnd::FolderPaused: return;
        case RunEnd::Failed: finishBatchFailedRun(taskId, pass.err, completedAt); return;
        case RunEnd::Succeeded: break;
      }
    }
  }
  finishBatchSucceededRun(taskId, completedAt);
}

}  // namespace ferry

// The batch worker: namespace lock, the engine run over the batch's export file, the comment pass
// and the final status with its journal entry. The endings are shared with the batch resume.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "downloads/task_helpers.h"
#include "downloads/items.h"
#include "downloads/reply_files.h"
#include "downloads/batch.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/journal.h"
#include "core/downloadcfg.h"
#include "support/gocompat.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/nslock.h"
#include "tdl/client.h"

namespace ferry {

using database::AppendLogI18n;
using database::Db;

namespace {

std::string taskStatus(const std::shared_ptr<Db>& db, const std::string& taskId, uint64_t* accountId = nullptr) {
  std::vector<database::Row> rows;
  if (!db || db->query("SELECT status, account_id FROM download_tasks WHERE task_id = ?", {taskId}, rows) ||
      rows.empty())
    return "";
  if (accountId) *accountId = uint64_t(rows[0].integer("account_id"));
  std::string s = gocompat::trimSpace(rows[0].text("status"));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool stoppedByControl(const std::string& status) { return status == "cancelled" || status == "superseded"; }

int64_t countItems(const std::shared_ptr<Db>& db, const std::string& taskId, const char* sql) {
  std::vector<database::Row> rows;
  db->query(sql, {taskId}, rows);
  return rows.empty() ? 0 : rows[0].integer("n");
}

constexpr const char* kCountFinished =
    "SELECT COUNT(*) AS n FROM download_items WHERE task_id = ? AND status IN "
    "('completed', 'exists', 'deleted', 'no_permission')";

void pauseTask(const std::shared_ptr<Db>& db, const std::string& taskId, const std::string& completedAt,
               const json& journalArgs) {
  if (updateTaskUnlessStopped(db, taskId, {{"status", "paused"}, {"completed_at", completedAt}}) == 0) return;
  markItems(db, "paused", "task_id = ? AND status = 'downloading'", {taskId});
  emitEvent("download:task:update", {{"taskId", taskId}, {"status", "paused"}});
  AppendLogI18n("info", "batch_paused", journalArgs, "batch");
}

}  // namespace

void finishBatchFailedRun(const std::string& taskId, const Err& runErr, bool interrupted,
                          const std::string& completedAt) {
  auto db = database::handle();
  if (!db) return;
  if (interrupted) {
    pauseTask(db, taskId, completedAt, json::object());
    return;
  }
  std::string text = maskedErrorText(runErr);
  if (updateTaskUnlessStopped(db, taskId, {{"status", "failed"}, {"error", text}, {"completed_at", completedAt}}) == 0)
    return;
  markItems(db, "failed", "task_id = ? AND status IN ('waiting', 'downloading')", {taskId});
  emitEvent("download:task:update", {{"taskId", taskId}, {"status", "failed"}});
  AppendLogI18n("error", "batch_failed", {{"error", maskedArgText(runErr)}}, "batch");
}

std::shared_ptr<FolderWatch> folderWatchOf(const std::shared_ptr<tdl::Client>& client, const std::string& taskId,
                                           const std::string& folder) {
  std::weak_ptr<tdl::Client> weak = client;
  return std::make_shared<FolderWatch>(folder, [weak, taskId] {
    if (auto c = weak.lock()) c->PauseBatchOf(taskId);
  });
}

void finishBatchSucceededRun(const std::string& taskId, const std::string& completedAt) {
  auto db = database::handle();
  if (!db) return;
  // One pass over the task's items: the open ones (the task pauses while any is left) and the tally.
  std::vector<database::Row> rows;
  db->query("SELECT COUNT(*) AS total, "
            "COALESCE(SUM(status IN ('waiting', 'downloading')), 0) AS open, "
            "COALESCE(SUM(status IN ('completed', 'exists')), 0) AS good, "
            "COALESCE(SUM(status IN ('failed', 'no_permission', 'deleted')), 0) AS bad "
            "FROM download_items WHERE task_id = ?",
            {taskId}, rows);
  int64_t total = 0, open = 0, good = 0, bad = 0;
  if (!rows.empty())
    total = rows[0].integer("total"), open = rows[0].integer("open"), good = rows[0].integer("good"),
    bad = rows[0].integer("bad");
  if (open > 0) {
    pauseTask(db, taskId, completedAt, {{"pending", open}});
    return;
  }
  std::string status = bad == 0 ? "completed" : good > 0 ? "completed_with_failures" : "failed";
  double progress = total > 0 ? std::clamp(double(good + bad) / double(total) * 100.0, 0.0, 100.0) : 100.0;
  if (updateTaskUnlessStopped(db, taskId,
                              {{"status", status},
                               {"progress", progress},
                               {"downloaded_files", good},
                               {"total_files", total},
                               {"completed_at", completedAt}}) == 0)
    return;
  emitEvent("download:task:update", {{"taskId", taskId}, {"status", status}});
  if (status == "completed")
    AppendLogI18n("info", "batch_completed", json::object(), "batch");
  else
    AppendLogI18n("error", "download_no_permission", {{"taskId", taskId}}, "batch");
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
  uint64_t accountId = 0;
  taskStatus(db, job.taskId, &accountId);
  ReplyItems ri = readReplyExportFiles(replyFiles, job.taskId, accountId, true, false);
  int n = int(ri.items.size());
  if (n == 0) return out;
  insertItems(db, ri.items);
  int total = job.expected + n;
  int64_t finished = countItems(db, job.taskId, kCountFinished);
  double progress = total > 0 ? std::clamp(double(finished) / double(total) * 100.0, 0.0, 100.0) : 0.0;
  if (updateTaskUnlessStopped(db, job.taskId,
                              {{"total_files", total}, {"downloaded_files", finished}, {"progress", progress}}) == 0)
    return out;
  emitEvent("download:task:progress",
            {{"taskId", job.taskId}, {"totalFiles", total}, {"downloadedFiles", finished}, {"progress", progress}});
  if (updateTaskUnlessStopped(db, job.taskId, {{"status", "downloading"}}) == 0) return out;
  emitEvent("download:task:update", {{"taskId", job.taskId}, {"status", "downloading"}});
  int base = int(countItems(db, job.taskId, kCountFinished));
  int64_t avg = ri.sizeSum >= 1 ? ri.sizeSum / n : 0;
  int conc = downloadcfg::Concurrency(avg);
  std::printf("[INFO] batch %s comment pass: %d files, avg=%.2fMiB concurrency=%d pool=12\n", job.taskId.c_str(), n,
              double(avg) / 1048576.0, conc);

  tdl::DownloadOptions c;
  c.Namespace = job.ns;
  c.Dir = job.folder;
  c.Include = job.fileTypes;
  c.TaskID = job.taskId;
  c.SkipSame = job.skipDuplicate;
  c.IsBatch = true;
  c.JSONFiles = ri.runFiles;
  c.StopAfterFiles = true;
  c.ExpectedFiles = ri.messages;  // the engine finishes one file per message
  c.Concurrent = conc;
  c.BufferSize = 12;
  c.LogFormat = "json";
  c.ProgressInterval = "500ms";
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

void runBatchWorker(const BatchJob& job) {
  auto db = database::handle();
  auto client = tdl::NewClient();
  const std::string& taskId = job.taskId;
  int conc = downloadcfg::Concurrency(job.averageSize);
  std::printf("[INFO] batch %s: avg=%.2fMiB concurrency=%d pool=12\n", taskId.c_str(),
              double(job.averageSize) / 1048576.0, conc);

  tdl::DownloadOptions o;
  o.Namespace = job.ns;
  o.JSONFiles = {job.exportPath};
  o.Dir = job.folder;
  o.Include = job.fileTypes;
  o.IsBatch = true;
  o.TaskID = taskId;
  o.SkipSame = job.skipDuplicate;
  o.Reply = job.downloadReplies;
  o.ReplyDir = tempFolder();
  o.StopAfterFiles = !job.downloadReplies;
  o.ExpectedFiles = job.expected;
  o.ExportMessages = job.expected;  // the request has read the export file already
  o.Concurrent = conc;
  o.BufferSize = 12;
  o.LogFormat = "json";
  o.ProgressInterval = "500ms";
  int expected = job.expected;
  auto watch = folderWatchOf(client, taskId, job.folder);
  o.ProgressCallback = [taskId, expected, watch](const tdl::ProgressInfo& p) {
    if (!watch->absorbs(p.Event, p.TotalBytes)) onBatchProgress(taskId, expected, p);
  };
  groupWritesPerRead(o);
  o.OverallProgressCallback = [taskId](const tdl::OverallProgressInfo& p) { emitOverallSpeed(taskId, p); };

  if (Err e = nslock::Acquire(job.ns, "batch",
                              std::chrono::duration_cast<std::chrono::nanoseconds>(downloadTimings().lockTimeout))) {
    failTaskNamespaceTimeout(db, taskId, job.ns, e);
    return;
  }
  struct Releaser {
    std::string ns;
    ~Releaser() { nslock::Release(ns, "batch"); }
  } releaser{job.ns};
  if (!db) return;
  // Go on only while the task still waits for this worker (a control may have paused or cancelled it).
  if (taskStatus(db, taskId) != "downloading") return;
  if (!client) {
    finishBatchFailedRun(taskId, i18nmsg::New("common:errors.kernel_missing"), false, dbNow());
    return;
  }

  Err runErr;
  for (int attempt = 1; attempt <= 3; attempt++) {
    tdl::DownloadOptions run = o;
    runErr = client->Download(run);
    o.ReplyJSONFiles = run.ReplyJSONFiles;
    if (!runErr || !isStorageBusyError(runErr)) break;
    AppendLogI18n("warning", "batch_ns_busy_retry_2",
                  {{"ns", job.ns}, {"attempt", attempt}, {"error", maskedArgText(runErr)}}, "batch");
    std::this_thread::sleep_for(downloadTimings().busyRetryUnit * attempt);
  }
  std::string completedAt = dbNow();
  if (stoppedByControl(taskStatus(db, taskId))) return;
  if (auto fault = watch->fault()) {
    pauseForFolderFault(taskId, *fault, completedAt);
    return;
  }
  if (runErr) {
    // Storage still held after the last try (an engine a crash left behind) pauses the batch: its
    // files wait for a resume.
    finishBatchFailedRun(taskId, runErr, runWasInterrupted(runErr) || isStorageBusyError(runErr), completedAt);
    return;
  }
  if (job.downloadReplies && !o.ReplyJSONFiles.empty()) {
    CommentPass pass = runCommentPass(client, db, job, o.ReplyJSONFiles, watch);
    if (pass.ran) {
      if (stoppedByControl(taskStatus(db, taskId))) return;
      if (auto fault = watch->fault()) {
        pauseForFolderFault(taskId, *fault, completedAt);
        return;
      }
      if (pass.err) {
        finishBatchFailedRun(taskId, pass.err, runWasInterrupted(pass.err), completedAt);
        return;
      }
    }
  }
  finishBatchSucceededRun(taskId, completedAt);
}

}  // namespace ferry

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
#include "downloads/file_claims.h"
#include "downloads/items.h"
#include "downloads/reply_files.h"
#include "downloads/batch.h"
#include "downloads/must_write.h"
#include "downloads/run_end.h"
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

bool NamespaceHold::acquireFor(const RunTask& t) {
  if (Err e = acquire()) {
    endRun(t, RunOutcome::of(namespaceTimeoutFault(ns_, e)), dbNow());
    return false;
  }
  return true;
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

bool claimChatFiles(FileClaims& claims, const std::string& folder, const std::vector<int64_t>& chats,
                    const std::function<bool()>& stillWanted) {
  std::string folderKey = claimFolderOf(folder);
  std::vector<FileClaim> whole;
  for (int64_t chat : chats)
    if (chat != 0) whole.push_back({claimChatOf(folderKey, chat, ""), 0});
  return whole.empty() || claims.claimAll(whole, stillWanted);
}

std::vector<int64_t> openFileChats(const std::shared_ptr<Db>& db, const std::string& taskId, bool withComments) {
  std::vector<int64_t> chats;
  if (!db) return chats;
  int64_t own = 0;
  ignoreErr(database::firstItemChat(*db, taskId, &own), "a chat that cannot be read is not waited for");
  if (own != 0) chats.push_back(own);
  if (withComments)
    ignoreErr(
        database::eachOpenCommentItem(*db, taskId,
                                      [&](int64_t chat, int64_t) {
                                        if (chat != 0 && std::find(chats.begin(), chats.end(), chat) == chats.end())
                                          chats.push_back(chat);
                                      }),
        "comment files that cannot be listed are not waited for");
  return chats;
}

void journalRun(const std::string& level, const std::string& key, const json& args, const std::string& source) {
  ignoreErr(database::AppendLogI18n(level, key, args, source),
            "a journal entry that cannot be stored has nowhere else to go");
}

std::shared_ptr<FolderWatch> folderWatchOf(const std::shared_ptr<tdl::Client>& client, const std::string& taskId,
                                           const std::string& folder) {
  std::weak_ptr<tdl::Client> weak = client;
  return std::make_shared<FolderWatch>(folder, [weak, taskId] {
    if (auto c = weak.lock()) ignoreErr(c->PauseBatchOf(taskId), "no run of this task in the batch slot to pause");
  });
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
  // A read that fails ends the pass as a run that ended early: the task pauses with its reason.
  auto readFailed = [&out](Err e) {
    out.ran = true;
    out.err = std::move(e);
    return out;
  };
  std::optional<database::DownloadTask> task;
  if (Err e = loadTask(db, job.taskId, &task)) return readFailed(e);
  ReplyItems ri = readReplyExportFiles(replyFiles, job.taskId, task ? task->AccountID : 0, true, false);
  int n = int(ri.items.size());
  if (n == 0) return out;
  std::vector<int64_t> chats;
  for (const auto& it : ri.items)
    if (std::find(chats.begin(), chats.end(), it.DialogID) == chats.end()) chats.push_back(it.DialogID);
  addRunItems(job.taskId, std::move(ri.items));
  int total = job.expected + n;
  int64_t finished = 0;
  if (Err e = database::countTaskItems(*db, job.taskId, database::kFinishedItemSql, &finished)) return readFailed(e);
  double progress = total > 0 ? std::clamp(double(finished) / double(total) * 100.0, 0.0, 100.0) : 0.0;
  RunTask t{RunKind::Batch, job.taskId};
  std::string taskId = job.taskId;
  if (!changeRunStatus(
          t, "downloading", {{"total_files", int64_t(total)}, {"downloaded_files", finished}, {"progress", progress}},
          false, [taskId, total, finished, progress] {
            emitAfterCommit(
                "download:task:progress",
                {{"taskId", taskId}, {"totalFiles", total}, {"downloadedFiles", finished}, {"progress", progress}});
          }))
    return out;
  int base = int(finished);
  int64_t avg = ri.sizeSum >= 1 ? ri.sizeSum / n : 0;
  int conc = downloadcfg::Concurrency(avg);
  log::info("batch %s comment pass: %d files, avg=%.2fMiB concurrency=%d pool=12", job.taskId.c_str(), n,
            double(avg) / 1048576.0, conc);

  tdl::DownloadOptions c =
      commentPassOptions(job.ns, job.folder, job.fileTypes, job.taskId, job.skipDuplicate, ri, conc);
  c.IsBatch = true;
  c.ProgressCallback = [taskId, total, base, watch](const tdl::ProgressInfo& p) {
    if (!watch->absorbs(p)) onReplyProgress(taskId, total, base, p);
  };
  groupWritesPerRead(c);
  c.OverallProgressCallback = [taskId](const tdl::OverallProgressInfo& o) { emitOverallSpeed(taskId, o); };
  FileClaims claims;
  Err readErr;
  if (!claimChatFiles(claims, job.folder, chats,
                      [&] { return taskStillShows(db, job.taskId, "downloading", &readErr); }))
    return readErr ? readFailed(readErr) : out;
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
    if (!watch->absorbs(p)) onBatchProgress(taskId, expected, p);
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
  RunTask t{RunKind::Batch, taskId};
  int conc = downloadcfg::Concurrency(job.averageSize);
  log::info("batch %s: avg=%.2fMiB concurrency=%d pool=12", taskId.c_str(), double(job.averageSize) / 1048576.0, conc);
  auto watch = folderWatchOf(client, taskId, job.folder);
  // The comment exports live until the comment pass is done (the folder goes with the worker).
  std::optional<ReplyFolder> replies;
  if (job.downloadReplies) replies.emplace();
  tdl::DownloadOptions o = mainRunOptions(job, conc, watch, replies ? replies->path() : "");

  NamespaceHold hold(job.ns, "batch");
  if (!hold.acquireFor(t) || !db) return;
  // Go on only while the task still waits for this worker (a control may have paused or cancelled it);
  // a status that cannot be read ends the run through the run end, paused with the read's reason.
  Err readErr;
  auto wanted = [&] { return taskStillShows(db, taskId, "downloading", &readErr); };
  if (!wanted()) {
    if (readErr) endRun(t, {readErr}, dbNow());
    return;
  }
  if (!client) {
    endRun(t, {i18nmsg::New("common:errors.kernel_missing")}, dbNow());
    return;
  }
  // Files another run writes into the same folder (another account's batch of this chat) are waited for.
  FileClaims claims;
  if (!claimChatFiles(claims, job.folder, openFileChats(db, taskId, false), wanted)) {
    if (readErr) endRun(t, {readErr}, dbNow());
    return;
  }

  Err runErr = runMainWithRetries(client, o, job.ns);
  claims.release();
  if (replies) replies->forgetLater(o.ReplyJSONFiles);
  std::string completedAt = dbNow();
  // A run that ended early (the engine's own error, a signal, busy storage, an engine that did not
  // start) pauses the batch: the files it did not finish wait for a resume.
  if (endRun(t, {runErr, watch.get()}, completedAt) != RunEnd::Next) return;
  if (job.downloadReplies && !o.ReplyJSONFiles.empty()) {
    CommentPass pass = runCommentPass(client, db, job, o.ReplyJSONFiles, watch);
    if (pass.ran && endRun(t, {pass.err, watch.get()}, completedAt) != RunEnd::Next) return;
  }
  closeRun(t, completedAt);
}

}  // namespace ferry

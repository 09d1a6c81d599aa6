// The manual download worker: namespace lock, the engine run over the links, the comment pass and
// the final status with its journal entry.
#include <algorithm>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "downloads/task_helpers.h"
#include "downloads/items.h"
#include "downloads/reply_files.h"
#include "downloads/manual.h"
#include "downloads/batch.h"
#include "downloads/controls.h"
#include "core/registry.h"
#include "core/net/http_client.h"
#include "core/db/db.h"
#include "core/db/item_queries.h"
#include "core/db/settings.h"
#include "core/db/statuses.h"
#include "core/db/task_queries.h"
#include "core/downloadcfg.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "support/redact.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/client.h"

namespace ferry {

using database::Db;

namespace {

bool contains(const std::string& s, const char* w) { return s.find(w) != std::string::npos; }

std::string lowerText(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

FailureKind classifyManualFailure(const std::string& text, const std::string& ns, const std::string& taskId) {
  std::string t = lowerText(text);
  FailureKind k;
  k.storedError = text;
  if (contains(t, "not authorized")) {
    k.key = "download_telegram_not_authorized", k.args = {{"account", ns}};
  } else if (contains(t, "chat_id_invalid")) {
    std::string chatId = extractChatIDFromError(text);
    k.key = "download_chat_id_invalid", k.args = {{"chatId", chatId}};
    // The stored form of this key, as the page reads it (chatId is digits or "unknown").
    k.storedError = "{\"key\":\"download_chat_id_invalid\",\"args\":{\"chatId\":\"" + chatId + "\"}}";
  } else if (contains(t, "flood_wait") || contains(t, "flood wait")) {
    k.key = "download_flood_wait", k.args = {{"seconds", extractFloodWaitSeconds(text)}};
  } else if (contains(t, "msg_id_invalid") || contains(t, "message_id_invalid")) {
    k.key = "download_msg_id_invalid", k.args = {{"msgId", extractMsgIDFromError(text)}};
  } else if (contains(t, "not accessible") || contains(t, "no permission")) {
    k.key = "download_no_permission", k.args = json::object();
  } else if (contains(t, "channel_private")) {
    k.key = "download_channel_private", k.args = json::object();
  } else if (contains(t, "peer_id_invalid")) {
    k.key = "download_peer_id_invalid", k.args = json::object();
  } else if (contains(t, "file_reference") && contains(t, "expired")) {
    k.key = "download_file_reference_expired", k.args = json::object();
  } else if (contains(t, "timeout") || contains(t, "context deadline exceeded")) {
    k.key = "download_timeout", k.args = json::object();
  } else if (contains(t, "connection refused") || contains(t, "no route to host") ||
             contains(t, "network is unreachable")) {
    k.key = "download_network_error", k.args = json::object();
  } else {
    k.key = "download_failed_task", k.args = {{"error", text}};
  }
  k.args["taskId"] = taskId;
  return k;
}

namespace {

// A short HEAD request through the proxy; the outcome goes to the journal only.
void probeDownloadProxy(const std::string& proxy) {
  auto u = gocompat::parseURL(proxy);
  if (!u) return;
  HttpClientOptions o;
  o.proxyMode = HttpClientOptions::Proxy::Fixed;
  o.proxy = *u;
  o.timeout = Millis(10000);
  HttpClient client(o);
  journalRun("info", "download_proxy_test", json::object(), "app");
  HttpRequest req;
  req.method = "HEAD";
  req.url = kTelegramWebRoot;
  req.readBody = false;
  Err err;
  client.send(req, &err);
  if (err)
    journalRun("error", "download_proxy_test_failed", {{"error", maskedArgText(err)}}, "app");
  else
    journalRun("info", "download_proxy_test_passed", json::object(), "app");
}

// Why the worker may leave items open when their mark fails: open items are what "resume all"
// gathers again.
constexpr const char* kItemsStayOpen = "items left open are taken again by resume all";

void pauseManual(const std::shared_ptr<Db>& db, const std::string& taskId, const Err& runErr) {
  if (updateTaskUnlessStopped(db, taskId, {{"status", "paused"}, {"completed_at", dbNow()}}) == 0) return;
  ignoreErr(database::markDownloadingItems(*db, taskId, "paused"), kItemsStayOpen);
  emitEvent("download:task:update", {{"taskId", taskId}, {"status", "paused"}});
  journalRun("info", "download_manual_paused", {{"taskId", taskId}, {"error", maskedArgText(runErr)}}, "download");
}

void failMainRun(const std::shared_ptr<Db>& db, const ManualJob& job, const Err& runErr) {
  std::string text = maskedErrorText(runErr);
  FailureKind kind = classifyManualFailure(text, job.ns, job.taskId);
  // The journal reads the engine's own words, not a message key inside another.
  if (kind.key == "download_failed_task") kind.args["error"] = maskedArgText(runErr);
  journalRun("error", kind.key, kind.args, "download");
  // The task first: a control that cancelled it meanwhile keeps its items as it wrote them.
  if (updateTaskUnlessStopped(db, job.taskId,
                              {{"status", "failed"}, {"error", kind.storedError}, {"completed_at", dbNow()}}) == 0)
    return;
  ignoreErr(database::markTaskItems(*db, job.taskId, database::kRunItemSql, "failed"), kItemsStayOpen);
  ignoreErr(
      database::eachFailedItemMessage(
          *db, job.taskId,
          [&](int64_t messageId) {
            emitEvent("download:item:update", {{"taskId", job.taskId}, {"messageId", messageId}, {"status", "failed"}});
          }),
      "the items are stored as failed; only their own events are missed, the task's follows");
  emitEvent("download:task:update", {{"taskId", job.taskId}, {"status", "failed"}});
}

void finalTally(const std::shared_ptr<Db>& db, const std::string& taskId) {
  // Items the engine never reported on did not download: they count as failures.
  if (taskStatusOf(db, taskId) == "cancelled") return;
  ignoreErr(database::markTaskItems(*db, taskId, database::kRunItemSql, "failed", dbNow()), kItemsStayOpen);
  database::ItemTally tally;
  ignoreErr(database::tallyTaskItems(*db, taskId, &tally), "counted as an empty task, which ends completed");
  int64_t total = tally.total, good = tally.succeeded, bad = tally.unsuccessful, noperm = tally.noPermission;
  double progress = total > 0 ? std::clamp(double(good + bad) / double(total) * 100.0, 0.0, 100.0) : 100.0;
  std::string status = "completed", error;
  if (bad > 0) {
    error = noperm > 0 ? R"({"key":"download_no_permission"})" : R"({"key":"download_failed"})";
    status = good > 0 ? "completed_with_failures" : "failed";
  }
  json cols = {{"status", status},
               {"progress", progress},
               {"downloaded_files", good},
               {"total_files", total},
               {"completed_at", dbNow()}};
  if (!error.empty()) cols["error"] = error;
  if (updateTaskUnlessStopped(db, taskId, cols) == 0) return;
  emitEvent("download:task:update", {{"taskId", taskId}, {"status", status}});
  if (status == "completed")
    journalRun("info", "download_completed_task", {{"taskId", taskId}}, "download");
  else if (noperm > 0)
    journalRun("error", "download_no_permission", {{"taskId", taskId}}, "download");
  else
    journalRun(
        "error", "download_failed_task",
        {{"taskId", taskId},
         {"error", i18nmsg::Key("batch_download:status.downloaded_count", {{"downloaded", good}, {"total", total}})}},
        "download");
}

void removeFiles(const std::vector<std::string>& paths, const std::vector<std::string>& keep) {
  for (const auto& p : paths)
    if (std::find(keep.begin(), keep.end(), p) == keep.end()) ::unlink(p.c_str());
}

// The worker takes the task: "preparing" -> "downloading", only while the task still waits for it
// (a control may have cancelled it); false when it does not.
bool takeTask(const std::shared_ptr<Db>& db, const std::string& taskId) {
  int64_t changed = 0;
  if (Err e = database::startPreparedTask(*db, taskId, &changed)) {
    // Left as it stands; the next start finds it interrupted.
    log::warn("manual download %s: not started: %s", taskId.c_str(), errText(e).c_str());
    return false;
  }
  if (changed == 0) return false;
  emitEvent("download:task:update", {{"taskId", taskId}, {"status", "downloading"}});
  journalRun("info", "download_manual_start", json::object(), "app");
  return true;
}

// The configured proxy (trimmed), told to the console and the journal; a set one is probed aside.
std::string announceProxy() {
  std::string proxy = gocompat::trimSpace(database::GetConfig("proxy"));
  std::string display = gocompat::sanitizeProxyForLog(proxy);
  log::info("manual download proxy: %s", display.empty() ? "(none)" : display.c_str());
  if (!proxy.empty()) {
    journalRun("info", "download_proxy_use", {{"proxy", display}}, "app");
    startDownloadWorker([proxy] { probeDownloadProxy(proxy); });
  } else {
    journalRun("info", "download_no_proxy", json::object(), "app");
  }
  if (database::GetConfig("debug") == "true") journalRun("info", "download_debug_mode", json::object(), "app");
  return proxy;
}

// The main run's options over the links; progress goes through the folder watch to st.
tdl::DownloadOptions mainRunOptions(const ManualJob& job, const std::string& proxy,
                                    const std::shared_ptr<ManualProgressState>& st,
                                    const std::shared_ptr<FolderWatch>& watch) {
  tdl::DownloadOptions o;
  o.Namespace = job.ns;
  o.URLs = job.urls;
  o.Dir = job.folder;
  o.Include = job.fileTypes;
  o.Proxy = proxy;
  o.LogFormat = "json";
  o.ProgressInterval = "500ms";
  o.Reply = job.downloadReplies;
  o.ReplyMax = 0;
  o.ReplyDir = tempFolder();
  o.StopAfterFiles = !job.downloadReplies;
  o.ExpectedFiles = job.totalFiles;
  o.SkipSame = job.skipDuplicate;
  o.Concurrent = downloadcfg::Concurrency(0);
  o.BufferSize = 12;
  o.TaskID = job.taskId;
  o.ProgressCallback = [st, watch](const tdl::ProgressInfo& p) {
    if (!watch->absorbs(p.Event, p.TotalBytes)) onManualProgress(*st, p);
  };
  std::string taskId = job.taskId;
  o.OverallProgressCallback = [taskId](const tdl::OverallProgressInfo& p) { onManualOverallProgress(taskId, p); };
  groupWritesPerRead(o);
  return o;
}

// A comment pass that failed: stopped, it pauses the task; else the task fails and no item
// outlives its run as "downloading".
void failCommentPass(const std::shared_ptr<Db>& db, const std::string& taskId, const Err& commentErr) {
  if (runWasInterrupted(commentErr)) {
    pauseManual(db, taskId, commentErr);
    return;
  }
  std::string text = maskedErrorText(commentErr);
  if (updateTaskUnlessStopped(db, taskId, {{"status", "failed"}, {"error", text}, {"completed_at", dbNow()}}) == 0)
    return;
  ignoreErr(database::markDownloadingItems(*db, taskId, "failed"), kItemsStayOpen);
  emitEvent("download:task:update", {{"taskId", taskId}, {"status", "failed"}});
  journalRun("error", "download_failed_task", {{"error", maskedArgText(commentErr)}, {"taskId", taskId}}, "download");
}

// The comment pass over the comments the main run exported (o: the main run's options); true when
// the worker goes on to the final tally.
bool runCommentPass(const std::shared_ptr<tdl::Client>& client, const std::shared_ptr<Db>& db, const ManualJob& job,
                    const tdl::DownloadOptions& o, ManualProgressState& st, const FolderWatch& watch) {
  const std::string& taskId = job.taskId;
  ReplyItems ri = readReplyExportFiles(o.ReplyJSONFiles, taskId, job.accountId, false, true);
  if (ri.items.empty()) return true;
  ignoreErr(insertItems(db, ri.items), "comment items that are not stored are left out of the pass");
  st.totalFiles += int(ri.items.size());
  int64_t finished = database::countTaskItems(*db, taskId, database::kFinishedItemSql);
  double progress = st.totalFiles > 0 ? std::clamp(double(finished) / double(st.totalFiles) * 100.0, 0.0, 100.0) : 0.0;
  updateTaskUnlessStopped(db, taskId,
                          {{"total_files", st.totalFiles}, {"downloaded_files", finished}, {"progress", progress}});
  if (updateTaskUnlessStopped(db, taskId, {{"status", "downloading"}}) == 0) return false;
  emitEvent("download:task:update", {{"taskId", taskId}, {"status", "downloading"}});
  st.lastCurrentFile = 0;
  int64_t avg = ri.sizeSum > 0 ? ri.sizeSum / int64_t(ri.items.size()) : 0;
  int conc = downloadcfg::Concurrency(avg);
  log::info("manual comment pass %s: avg=%.2fMiB concurrency=%d pool=12", taskId.c_str(), double(avg) / 1048576.0,
            conc);

  tdl::DownloadOptions c = commentPassOptions(job.ns, job.folder, job.fileTypes, taskId, job.skipDuplicate, ri, conc);
  c.Proxy = o.Proxy;
  c.ProgressCallback = o.ProgressCallback;
  c.OverallProgressCallback = o.OverallProgressCallback;
  c.EachRead = o.EachRead;
  Err commentErr = client->Download(c);
  removeFiles(ri.runFiles, o.ReplyJSONFiles);
  switch (endOfRun(db, taskId, watch, commentErr, dbNow())) {
    case RunEnd::Stopped:
    case RunEnd::FolderPaused: return false;
    case RunEnd::Failed: failCommentPass(db, taskId, commentErr); return false;
    case RunEnd::Succeeded: return true;
  }
  return false;
}

}  // namespace

void runManualWorker(const ManualJob& job) {
  auto db = database::handle();
  const std::string& taskId = job.taskId;
  NamespaceHold hold(job.ns, "manual");
  if (!hold.acquireFor(db, taskId) || !db) return;
  if (!takeTask(db, taskId)) return;

  auto t0 = std::chrono::steady_clock::now();
  auto client = tdl::NewClient();
  journalRun("info", "download_client_init",
             {{"duration", gocompat::formatDuration(std::chrono::steady_clock::now() - t0)}}, "app");
  std::string proxy = announceProxy();
  if (!client) {
    failMainRun(db, job, i18nmsg::New("common:errors.kernel_missing"));
    return;
  }

  auto st = std::make_shared<ManualProgressState>();
  st->taskId = taskId;
  st->downloadReplies = job.downloadReplies;
  st->totalFiles = job.totalFiles;
  st->downloadPath = job.folder;
  std::weak_ptr<tdl::Client> weak = client;
  std::string ns = job.ns;
  auto watch = std::make_shared<FolderWatch>(job.folder, [weak, ns] {
    if (auto c = weak.lock()) c->CancelSinglesOf(ns);
  });
  tdl::DownloadOptions o = mainRunOptions(job, proxy, st, watch);

  Err runErr = client->Download(o);
  switch (endOfRun(db, taskId, *watch, runErr, dbNow())) {
    case RunEnd::Stopped:
    case RunEnd::FolderPaused: return;
    case RunEnd::Failed:
      if (runWasInterrupted(runErr))
        pauseManual(db, taskId, runErr);
      else
        failMainRun(db, job, runErr);
      return;
    case RunEnd::Succeeded: break;
  }
  log::info("manual download %s: main run finished", taskId.c_str());
  if (job.downloadReplies && !o.ReplyJSONFiles.empty() && !runCommentPass(client, db, job, o, *st, *watch)) return;
  finalTally(db, taskId);
}

}  // namespace ferry

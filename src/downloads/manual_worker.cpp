// The manual download worker: namespace lock, the engine run over the links, the comment pass and
// the final status with its journal entry.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "downloads/task_helpers.h"
#include "downloads/items.h"
#include "downloads/reply_files.h"
#include "downloads/manual.h"
#include "core/registry.h"
#include "core/net/http_client.h"
#include "core/db/db.h"
#include "core/db/journal.h"
#include "core/db/settings.h"
#include "core/downloadcfg.h"
#include "support/gocompat.h"
#include "support/redact.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/nslock.h"
#include "tdl/client.h"

namespace ferry {

using database::AppendLogI18n;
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
  AppendLogI18n("info", "download_proxy_test", json::object(), "app");
  HttpRequest req;
  req.method = "HEAD";
  req.url = kTelegramWebRoot;
  req.readBody = false;
  Err err;
  client.send(req, &err);
  if (err)
    AppendLogI18n("error", "download_proxy_test_failed", {{"error", maskedArgText(err)}}, "app");
  else
    AppendLogI18n("info", "download_proxy_test_passed", json::object(), "app");
}

std::string readStatus(const std::shared_ptr<Db>& db, const std::string& taskId) {
  std::vector<database::Row> rows;
  if (!db || db->query("SELECT status FROM download_tasks WHERE task_id = ?", {taskId}, rows) || rows.empty())
    return "";
  return lowerText(gocompat::trimSpace(rows[0].text("status")));
}

// A control cancelled the task or moved its items elsewhere: the worker leaves it as it stands.
bool stoppedByControl(const std::string& status) { return status == "cancelled" || status == "superseded"; }

void pauseManual(const std::shared_ptr<Db>& db, const std::string& taskId, const Err& runErr) {
  if (updateTaskUnlessStopped(db, taskId, {{"status", "paused"}, {"completed_at", dbNow()}}) == 0) return;
  markItems(db, "paused", "task_id = ? AND status = 'downloading'", {taskId});
  emitEvent("download:task:update", {{"taskId", taskId}, {"status", "paused"}});
  AppendLogI18n("info", "download_manual_paused", {{"taskId", taskId}, {"error", maskedArgText(runErr)}}, "download");
}

void failMainRun(const std::shared_ptr<Db>& db, const ManualJob& job, const Err& runErr) {
  std::string text = maskedErrorText(runErr);
  FailureKind kind = classifyManualFailure(text, job.ns, job.taskId);
  // The journal reads the engine's own words, not a message key inside another.
  if (kind.key == "download_failed_task") kind.args["error"] = maskedArgText(runErr);
  AppendLogI18n("error", kind.key, kind.args, "download");
  // The task first: a control that cancelled it meanwhile keeps its items as it wrote them.
  if (updateTaskUnlessStopped(db, job.taskId,
                              {{"status", "failed"}, {"error", kind.storedError}, {"completed_at", dbNow()}}) == 0)
    return;
  db->exec("UPDATE download_items SET status = 'failed' WHERE task_id = ? AND status IN ('waiting', 'downloading')",
           {job.taskId});
  db->each("SELECT message_id FROM download_items WHERE task_id = ? AND status = 'failed' ORDER BY id", {job.taskId},
           [&](const database::Row& r) {
             emitEvent("download:item:update",
                       {{"taskId", job.taskId}, {"messageId", r.integer("message_id")}, {"status", "failed"}});
           });
  emitEvent("download:task:update", {{"taskId", job.taskId}, {"status", "failed"}});
}

void finalTally(const std::shared_ptr<Db>& db, const std::string& taskId) {
  // Items the engine never reported on did not download: they count as failures.
  if (readStatus(db, taskId) == "cancelled") return;
  markItems(db, "failed", "task_id = ? AND status IN ('waiting', 'downloading')", {taskId}, true);
  std::vector<database::Row> rows;
  db->query("SELECT COUNT(*) AS total, "
            "COALESCE(SUM(status IN ('completed', 'exists')), 0) AS good, "
            "COALESCE(SUM(status IN ('failed', 'no_permission', 'deleted')), 0) AS bad, "
            "COALESCE(SUM(status = 'no_permission'), 0) AS noperm "
            "FROM download_items WHERE task_id = ?",
            {taskId}, rows);
  int64_t total = 0, good = 0, bad = 0, noperm = 0;
  if (!rows.empty())
    total = rows[0].integer("total"), good = rows[0].integer("good"), bad = rows[0].integer("bad"),
    noperm = rows[0].integer("noperm");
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
    AppendLogI18n("info", "download_completed_task", {{"taskId", taskId}}, "download");
  else if (noperm > 0)
    AppendLogI18n("error", "download_no_permission", {{"taskId", taskId}}, "download");
  else
    AppendLogI18n("error", "download_failed_task",
                  {{"taskId", taskId},
                   {"error", i18nmsg::Key("batch_download:status.downloaded_count",
                                          {{"downloaded", good}, {"total", total}})}},
                  "download");
}

void removeFiles(const std::vector<std::string>& paths, const std::vector<std::string>& keep) {
  for (const auto& p : paths)
    if (std::find(keep.begin(), keep.end(), p) == keep.end()) ::unlink(p.c_str());
}

}  // namespace

void runManualWorker(const ManualJob& job) {
  auto db = database::handle();
  const std::string& taskId = job.taskId;
  if (Err e = nslock::Acquire(job.ns, "manual",
                              std::chrono::duration_cast<std::chrono::nanoseconds>(downloadTimings().lockTimeout))) {
    failTaskNamespaceTimeout(db, taskId, job.ns, e);
    return;
  }
  struct Releaser {
    std::string ns;
    ~Releaser() { nslock::Release(ns, "manual"); }
  } releaser{job.ns};
  if (!db) return;

  // Go on only while the task is still waiting for its worker (a control may have cancelled it).
  int64_t changed = 0;
  db->exec("UPDATE download_tasks SET status = 'downloading' WHERE task_id = ? AND status = 'preparing'", {taskId},
           &changed);
  if (changed == 0) return;
  emitEvent("download:task:update", {{"taskId", taskId}, {"status", "downloading"}});
  AppendLogI18n("info", "download_manual_start", json::object(), "app");

  auto t0 = std::chrono::steady_clock::now();
  auto client = tdl::NewClient();
  AppendLogI18n("info", "download_client_init",
                {{"duration", gocompat::formatDuration(std::chrono::steady_clock::now() - t0)}}, "app");

  std::string proxy = gocompat::trimSpace(database::GetConfig("proxy"));
  std::string display = gocompat::sanitizeProxyForLog(proxy);
  std::printf("[INFO] manual download proxy: %s\n", display.empty() ? "(none)" : display.c_str());
  if (!proxy.empty()) {
    AppendLogI18n("info", "download_proxy_use", {{"proxy", display}}, "app");
    std::thread([proxy] { probeDownloadProxy(proxy); }).detach();
  } else {
    AppendLogI18n("info", "download_no_proxy", json::object(), "app");
  }
  if (database::GetConfig("debug") == "true") AppendLogI18n("info", "download_debug_mode", json::object(), "app");
  if (!client) {
    failMainRun(db, job, i18nmsg::New("common:errors.kernel_missing"));
    return;
  }

  auto st = std::make_shared<ManualProgressState>();
  st->taskId = taskId;
  st->downloadReplies = job.downloadReplies;
  st->totalFiles = job.totalFiles;
  st->downloadPath = job.folder;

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
  o.TaskID = taskId;
  std::weak_ptr<tdl::Client> weak = client;
  std::string ns = job.ns;
  auto watch = std::make_shared<FolderWatch>(job.folder, [weak, ns] {
    if (auto c = weak.lock()) c->CancelSinglesOf(ns);
  });
  o.ProgressCallback = [st, watch](const tdl::ProgressInfo& p) {
    if (!watch->absorbs(p.Event, p.TotalBytes)) onManualProgress(*st, p);
  };
  o.OverallProgressCallback = [taskId](const tdl::OverallProgressInfo& p) { onManualOverallProgress(taskId, p); };
  groupWritesPerRead(o);

  Err runErr = client->Download(o);
  if (stoppedByControl(readStatus(db, taskId))) return;
  if (auto fault = watch->fault()) {
    pauseForFolderFault(taskId, *fault, dbNow());
    return;
  }
  if (runErr) {
    if (runWasInterrupted(runErr)) pauseManual(db, taskId, runErr);
    else failMainRun(db, job, runErr);
    return;
  }
  std::printf("[INFO] manual download %s: main run finished\n", taskId.c_str());

  if (job.downloadReplies && !o.ReplyJSONFiles.empty()) {
    ReplyItems ri = readReplyExportFiles(o.ReplyJSONFiles, taskId, job.accountId, false, true);
    if (!ri.items.empty()) {
      insertItems(db, ri.items);
      st->totalFiles += int(ri.items.size());
      std::vector<database::Row> rows;
      db->query("SELECT COUNT(*) AS n FROM download_items WHERE task_id = ? AND status IN "
                "('completed', 'exists', 'deleted', 'no_permission')",
                {taskId}, rows);
      int64_t finished = rows.empty() ? 0 : rows[0].integer("n");
      double progress =
          st->totalFiles > 0 ? std::clamp(double(finished) / double(st->totalFiles) * 100.0, 0.0, 100.0) : 0.0;
      updateTaskUnlessStopped(db, taskId,
                              {{"total_files", st->totalFiles}, {"downloaded_files", finished}, {"progress", progress}});
      if (updateTaskUnlessStopped(db, taskId, {{"status", "downloading"}}) == 0) return;
      emitEvent("download:task:update", {{"taskId", taskId}, {"status", "downloading"}});
      st->lastCurrentFile = 0;
      int64_t avg = ri.sizeSum > 0 ? ri.sizeSum / int64_t(ri.items.size()) : 0;
      int conc = downloadcfg::Concurrency(avg);
      std::printf("[INFO] manual comment pass %s: avg=%.2fMiB concurrency=%d pool=12\n", taskId.c_str(),
                  double(avg) / 1048576.0, conc);

      tdl::DownloadOptions c;
      c.Namespace = job.ns;
      c.Dir = job.folder;
      c.Proxy = o.Proxy;
      c.Include = job.fileTypes;
      c.SkipSame = job.skipDuplicate;
      c.LogFormat = "json";
      c.ProgressInterval = "500ms";
      c.BufferSize = 12;
      c.TaskID = taskId;
      c.ProgressCallback = o.ProgressCallback;
      c.OverallProgressCallback = o.OverallProgressCallback;
      c.EachRead = o.EachRead;
      c.JSONFiles = ri.runFiles;
      c.StopAfterFiles = true;
      // The engine finishes one file per message.
      c.ExpectedFiles = ri.messages;
      c.Concurrent = conc;
      Err commentErr = client->Download(c);
      removeFiles(ri.runFiles, o.ReplyJSONFiles);
      if (stoppedByControl(readStatus(db, taskId))) return;
      if (auto fault = watch->fault()) {
        pauseForFolderFault(taskId, *fault, dbNow());
        return;
      }
      if (commentErr) {
        if (runWasInterrupted(commentErr)) {
          pauseManual(db, taskId, commentErr);
        } else {
          std::string text = maskedErrorText(commentErr);
          if (updateTaskUnlessStopped(db, taskId, {{"status", "failed"}, {"error", text}, {"completed_at", dbNow()}}) > 0) {
            // No item outlives its run as "downloading".
            markItems(db, "failed", "task_id = ? AND status = 'downloading'", {taskId});
            emitEvent("download:task:update", {{"taskId", taskId}, {"status", "failed"}});
            AppendLogI18n("error", "download_failed_task", {{"error", maskedArgText(commentErr)}, {"taskId", taskId}},
                          "download");
          }
        }
        return;
      }
    }
  }
  finalTally(db, taskId);
}

}  // namespace ferry

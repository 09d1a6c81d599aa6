// The manual download worker: namespace lock, the engine run over the links, the comment pass and
// the final status with its journal entry.
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>

#include "downloads/task_helpers.h"
#include "downloads/item_plan.h"
#include "downloads/items.h"
#include "downloads/reply_files.h"
#include "downloads/manual.h"
#include "downloads/batch.h"
#include "downloads/controls.h"
#include "downloads/must_write.h"
#include "downloads/run_end.h"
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
#include "tdl/engine_reason.h"
#include "tdl/parser.h"

namespace ferry {

using database::Db;

// The journal entry of each reason the engine-words table gives (tdl::engineReason); the reasons it
// does not name are told as download_failed_task with the reason as its error.
FailureKind classifyManualFailure(const std::string& text, const std::string& ns, const std::string& taskId) {
  tdl::EngineReason why = tdl::engineReason(text);
  const std::string name = why.known() ? why.key.substr(why.key.find('.') + 1) : "";
  FailureKind k;
  k.args = json::object();
  if (name == "account_signed_out") {
    k.key = "download_telegram_not_authorized", k.args = {{"account", ns}};
  } else if (name == "chat_not_found" && why.rpc == "PEER_ID_INVALID") {
    k.key = "download_peer_id_invalid";
  } else if (name == "chat_not_found") {
    std::string chat = why.args.value("chat", std::string());
    k.key = "download_chat_id_invalid", k.args = {{"chatId", chat.empty() ? extractChatIDFromError(text) : chat}};
  } else if (name == "flood_wait") {
    k.key = "download_flood_wait", k.args = {{"seconds", why.args.value("seconds", int64_t(0))}};
  } else if (name == "message_deleted") {
    k.key = "download_msg_id_invalid", k.args = {{"msgId", why.args.value("message", std::string())}};
  } else if (name == "chat_forbidden") {  // a chat refused: "join it"; a file refused is told as the file's reason
    k.key = "download_no_permission";
  } else if (name == "chat_private") {
    k.key = "download_channel_private";
  } else if (name == "file_reference_expired") {
    k.key = "download_file_reference_expired";
  } else if (name == "engine_timeout") {
    k.key = "download_timeout";
  } else if (name == "network_error") {
    k.key = "download_network_error";
  } else {
    k.key = "download_failed_task", k.args = {{"error", why.known() ? why.message() : text}};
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

void removeFiles(const std::vector<std::string>& paths, const std::vector<std::string>& keep) {
  for (const auto& p : paths)
    if (std::find(keep.begin(), keep.end(), p) == keep.end()) ::unlink(p.c_str());
}

// The worker takes the task: "preparing" -> "downloading", only while the task still waits for it
// (a control may have cancelled it); false when it does not.
bool takeTask(const RunTask& t) {
  return changeRunStatus(t, "downloading", {}, true,
                         [] { journalRun("info", "download_manual_start", json::object(), "app"); });
}

// The configured proxy (trimmed), told to the console and the journal; a set one is probed aside.
std::string announceProxy() {
  std::string proxy = gocompat::trimSpace(database::GetConfig("proxy"));
  std::string display = gocompat::sanitizeProxyForLog(proxy);
  log::info("manual download proxy: %s", display.empty() ? "(none)" : display.c_str());
  if (!proxy.empty()) {
    journalRun("info", "download_proxy_use", {{"proxy", display}}, "app");
    ignoreErr(startDownloadWorker([proxy] { probeDownloadProxy(proxy); }), "the probe only tells the journal");
  } else {
    journalRun("info", "download_no_proxy", json::object(), "app");
  }
  if (database::GetConfig("debug") == "true") journalRun("info", "download_debug_mode", json::object(), "app");
  return proxy;
}

// The main run's options over the links; progress goes through the folder watch to st.
tdl::DownloadOptions mainRunOptions(const ManualJob& job, const std::string& proxy,
                                    const std::shared_ptr<ManualProgressState>& st,
                                    const std::shared_ptr<FolderWatch>& watch, const std::string& replyDir) {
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
  o.ReplyDir = replyDir;
  o.StopAfterFiles = !job.downloadReplies;
  o.ExpectedFiles = int(job.urls.size());
  o.SkipSame = job.skipDuplicate;
  o.Concurrent = downloadcfg::Concurrency(0);
  o.BufferSize = 12;
  o.TaskID = job.taskId;
  o.ProgressCallback = [st, watch](const tdl::ProgressInfo& p) {
    if (!watch->absorbs(p)) onManualProgress(*st, p);
  };
  std::string taskId = job.taskId;
  o.OverallProgressCallback = [taskId](const tdl::OverallProgressInfo& p) { onManualOverallProgress(taskId, p); };
  groupWritesPerRead(o);
  return o;
}

// The comment pass over the comments the main run exported (o: the main run's options); true when
// the worker goes on to the final tally.
bool runCommentPass(const std::shared_ptr<tdl::Client>& client, const std::shared_ptr<Db>& db, const ManualJob& job,
                    const tdl::DownloadOptions& o, ManualProgressState& st, const FolderWatch& watch) {
  const std::string& taskId = job.taskId;
  ReplyItems ri = readReplyExportFiles(o.ReplyJSONFiles, taskId, job.accountId, false, true);
  if (ri.items.empty()) return true;
  int n = int(ri.items.size());
  addRunItems(taskId, std::move(ri.items));
  st.totalFiles += n;
  RunTask t{RunKind::Manual, taskId, job.ns};
  int64_t finished = 0;
  if (Err e = database::countTaskItems(*db, taskId, database::kFinishedItemSql, &finished))
    return endRun(t, {e, &watch}, dbNow()) == RunEnd::Next;  // paused with the read's reason
  double progress = st.totalFiles > 0 ? std::clamp(double(finished) / double(st.totalFiles) * 100.0, 0.0, 100.0) : 0.0;
  if (!changeRunStatus(
          t, "downloading",
          {{"total_files", int64_t(st.totalFiles)}, {"downloaded_files", finished}, {"progress", progress}}))
    return endRun(t, {nullptr, &watch}, dbNow()) == RunEnd::Next;  // a control's word: Stopped
  st.lastCurrentFile = 0;
  int64_t avg = ri.sizeSum > 0 ? ri.sizeSum / int64_t(n) : 0;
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
  return endRun(t, {commentErr, &watch}, dbNow()) == RunEnd::Next;
}

}  // namespace

namespace {

// The task's open items as the plan runs them: each line by its link.
std::vector<PlanItem> manualPlanItems(const std::shared_ptr<Db>& db, const std::string& taskId) {
  std::vector<database::DownloadItem> items;
  ignoreErr(database::readTaskItemSources(*db, taskId, &items), kItemsStayOpen);
  std::vector<PlanItem> out;
  out.reserve(items.size());
  for (const auto& it : items) {
    std::string link = engineValue(it.URL);
    if (link.empty()) continue;  // failed at the request
    out.push_back(planItemOf(it, RecoverySource{RecoverySource::Link, 0, link, it.MessageID}));
  }
  return out;
}

// The lines of a chat the engine refused failed with its words: the journal tells their kind.
void journalRefusal(const ManualJob& job, const tdl::EngineReason& why, size_t lines) {
  std::string words = why.args.value("detail", std::string());
  log::warn("manual download %s: %zu lines name a chat the account cannot use: %s", job.taskId.c_str(), lines,
            words.c_str());
  FailureKind kind = classifyManualFailure(words, job.ns, job.taskId);
  journalRun("error", kind.key, kind.args, "download");
}

// The main runs over the lines: the plan's runs (the chats of its links learned from the engine's
// reports, a refused chat's lines failed), each with the options of the first; the comment exports
// of all of them are kept in o. The error of a run that ended early, else none.
Err runLines(const std::shared_ptr<tdl::Client>& client, const std::shared_ptr<Db>& db, const ManualJob& job,
             tdl::DownloadOptions& o, const std::shared_ptr<ManualProgressState>& st, const FolderWatch& watch) {
  auto plan = std::make_shared<ItemPlan>(manualPlanItems(db, job.taskId));
  st->plan = plan;
  PlanRuns runs;
  runs.taskId = job.taskId;
  runs.folder = job.folder;
  runs.limits = downloadTimings().recoveryRuns;
  Err readErr;  // a status that cannot be read ends the runs with its reason
  runs.goOn = [&] {
    std::string status;
    if (Err e = taskStatusOf(db, job.taskId, &status)) readErr = e;
    return !readErr && !watch.fault() && !database::kDroppedTask.contains(status);
  };
  runs.run = [&](const ItemPlan::Run& run, bool leaveToOthers) {
    tdl::DownloadOptions one = o;
    one.URLs = run.chunk.links;
    one.ExpectedFiles = run.chunk.sources;
    one.SkipSame = job.skipDuplicate || leaveToOthers;
    one.ReplyJSONFiles.clear();
    st->lastCurrentFile = 0;  // the engine counts each run from one
    Err e = client->Download(one);
    o.ReplyJSONFiles.insert(o.ReplyJSONFiles.end(), one.ReplyJSONFiles.begin(), one.ReplyJSONFiles.end());
    return e;
  };
  runs.refused = [&](const tdl::EngineReason& why, size_t failed) { journalRefusal(job, why, failed); };
  Err e = runPlan(*plan, runs);
  st->plan.reset();
  return e ? e : readErr;
}

}  // namespace

void runManualWorker(const ManualJob& job) {
  auto db = database::handle();
  const std::string& taskId = job.taskId;
  RunTask t{RunKind::Manual, taskId, job.ns};
  NamespaceHold hold(job.ns, "manual");
  if (!hold.acquireFor(t) || !db) return;
  if (!takeTask(t)) return;
  // Lines that are no message link failed at the request; with none left there is nothing to run.
  if (job.urls.empty()) return closeRun(t, dbNow());

  auto t0 = std::chrono::steady_clock::now();
  auto client = tdl::NewClient();
  journalRun("info", "download_client_init",
             {{"duration", gocompat::formatDuration(std::chrono::steady_clock::now() - t0)}}, "app");
  std::string proxy = announceProxy();
  if (!client) {
    endRun(t, {i18nmsg::New("common:errors.kernel_missing")}, dbNow());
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
  // The comment exports live until the comment pass is done (the folder goes with the worker).
  std::optional<ReplyFolder> replies;
  if (job.downloadReplies) replies.emplace();
  tdl::DownloadOptions o = mainRunOptions(job, proxy, st, watch, replies ? replies->path() : "");

  Err runErr = runLines(client, db, job, o, st, *watch);
  if (replies) replies->forgetLater(o.ReplyJSONFiles);
  // A run that ended early (the engine's own error, a signal, an engine that did not start) pauses
  // the task: the files it did not finish wait for "resume all".
  if (endRun(t, {runErr, watch.get()}, dbNow()) != RunEnd::Next) return;
  log::info("manual download %s: main run finished", taskId.c_str());
  if (job.downloadReplies && !o.ReplyJSONFiles.empty() && !runCommentPass(client, db, job, o, *st, *watch)) return;
  closeRun(t, dbNow());
}

}  // namespace ferry

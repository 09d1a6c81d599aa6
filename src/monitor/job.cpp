// The monitor download job: namespace lock, export of the new message range (or the probe's file),
// items and task, the engine's batch run, the comment pass, the final status and the new baseline.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stop_token>
#include <unistd.h>

#include "downloads/task_helpers.h"
#include "downloads/items.h"
#include "downloads/reply_files.h"
#include "downloads/batch.h"
#include "core/db/db.h"
#include "core/db/journal.h"
#include "core/db/models.h"
#include "core/db/settings.h"
#include "core/downloadcfg.h"
#include "core/i18nmsg/i18nmsg.h"
#include "support/gocompat.h"
#include "support/redact.h"
#include "monitor/monitor.h"
#include "tdl/nslock.h"
#include "tdl/client.h"
#include "tdl/saved_messages.h"

namespace ferry::monitor {

using database::AppendLogI18n;

struct JobState {
  std::string ns;
  bool locked = false;
  std::string inputFile;  // the filtered engine input
  std::string replyDir;   // private folder of the comment exports
};

namespace {

void journal(const std::string& level, const std::string& key, const json& args = json::object()) {
  AppendLogI18n(level, key, args, "monitor");
}

void removeFile(const std::string& path) {
  std::string p = gocompat::trimSpace(path);
  if (!p.empty()) ::unlink(p.c_str());
}

std::string lowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool chatNotFound(const std::string& errorText) {
  std::string t = lowerAscii(errorText);
  return t.find("error code 400") != std::string::npos || t.find("username_not_occupied") != std::string::npos;
}

void setRuleStatus(const std::shared_ptr<database::Db>& db, uint64_t id, const char* status) {
  db->exec("UPDATE monitor_configs SET status = ? WHERE id = ?", {std::string(status), int64_t(id)});
}

// Baseline moved to n, rule idle; the time of the check.
database::Time advanceBaseline(const std::shared_ptr<database::Db>& db, uint64_t id, int64_t n) {
  database::Time now = database::now();
  db->exec("UPDATE monitor_configs SET last_check_at = ?, latest_message_id = ?, status = 'idle' WHERE id = ?",
           {database::dbTime(now), std::to_string(n), int64_t(id)});
  return now;
}

std::string rangeText(int64_t w, int64_t n) { return std::to_string(w + 1) + "→" + std::to_string(n); }

// Items of the task, all of them or those whose status is in the SQL list `statuses`.
int64_t countItems(const std::shared_ptr<database::Db>& db, const std::string& taskId,
                   const char* statuses = nullptr) {
  std::vector<database::Row> rows;
  std::string sql = "SELECT COUNT(*) AS n FROM download_items WHERE task_id = ?";
  if (statuses) sql += std::string(" AND status IN ") + statuses;
  db->query(sql, {taskId}, rows);
  return rows.empty() ? 0 : rows[0].integer("n");
}

constexpr const char* kFinished = "('completed', 'exists', 'deleted', 'no_permission', 'failed')";

std::string taskStatus(const std::shared_ptr<database::Db>& db, const std::string& taskId) {
  std::vector<database::Row> rows;
  db->query("SELECT status FROM download_tasks WHERE task_id = ?", {taskId}, rows);
  return rows.empty() ? "" : lowerAscii(gocompat::trimSpace(rows[0].text("status")));
}

// Marks the job's own task cancelled (a cancel that came before the task was known to it).
void cancelTask(const std::shared_ptr<database::Db>& db, const std::string& taskId) {
  if (updateTaskUnlessStopped(db, taskId, {{"status", "cancelled"}, {"completed_at", dbNow()}}) == 0) return;
  markItems(db, "cancelled", "task_id = ? AND status IN ('waiting', 'downloading')", {taskId});
}

// A private folder for the engine's comment exports ("" when it cannot be made).
std::string makeReplyDir() {
  std::string tmpl = tempFolder() + "/FRY-monitor-replies-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return "";
  return buf.data();
}

// What both engine runs of a job share; logs the run's sizing.
tdl::DownloadOptions runOptions(const DownloadJob& job, const std::string& taskId, const std::string& folder,
                                const std::string& proxy, int64_t mean, const char* pass) {
  tdl::DownloadOptions o;
  o.Namespace = job.Namespace;
  o.Dir = folder;
  o.Proxy = proxy;
  o.Include = job.FileTypes;
  o.TaskID = taskId;
  o.IsBatch = true;
  o.LogFormat = "json";
  o.ProgressInterval = "500ms";
  o.Concurrent = downloadcfg::Concurrency(mean);
  o.BufferSize = 12;
  o.OverallProgressCallback = [](const tdl::OverallProgressInfo& p) { emitMonitorSpeed(p); };
  groupWritesPerRead(o);
  std::printf("[INFO] monitor task %s%s: avg=%.2fMiB concurrency=%d pool=12\n", taskId.c_str(), pass,
              double(mean) / 1048576.0, o.Concurrent);
  std::fflush(stdout);
  return o;
}

}  // namespace

std::string generateTaskID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "monitor_" + std::to_string(ns.count());
}

std::string getDownloadPathForChat(const std::string& chatName) {
  std::string folder = database::GetConfig("downloadPath");
  folder = resolveDownloadFolder(folder.empty() ? "./downloads" : folder);
  if (gocompat::trimSpace(database::GetConfig("createChatFolders")) == "true" && !gocompat::isBlank(chatName))
    folder = (std::filesystem::path(folder) / sanitizeFolderName(chatName)).string();
  return folder;
}

void Service::runJob(const std::shared_ptr<DownloadJob>& job) {
  JobState st;
  st.ns = job->Namespace;
  jobBody(job, st);
  finishJob(job->Namespace);
  removeFile(st.inputFile);
  if (!st.replyDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(st.replyDir, ec);  // links inside are removed, not followed
  }
  if (st.locked) nslock::Release(st.ns, "monitor");
}

void Service::jobBody(const std::shared_ptr<DownloadJob>& job, JobState& st) {
  auto db = database::handle();
  if (!db) return;
  const int64_t w = job->StartID, n = job->EndID;
  const uint64_t cfgId = job->CfgID;
  std::string probe = gocompat::trimSpace(job->JSONFile);

  // 1. The rule as it is now.
  database::MonitorConfig rule;
  if (Err e = loadRule(cfgId, &rule)) {
    removeFile(probe);
    journal("error", "monitoring_queue_config_failed", {{"error", errText(e)}});
    return;
  }
  const std::string chat = rule.ChatName;
  if (rule.AccountID == 0 || gocompat::isBlank(rule.account.Namespace)) {
    removeFile(probe);
    journal("error", "monitoring_queue_config_failed",
            {{"error", "no local account for monitor " + std::to_string(cfgId)}});
    setRuleStatus(db, cfgId, "idle");
    return;
  }
  if (cancelled(job.get())) return removeFile(probe);

  // 2. The namespace lock.
  if (Err e = nslock::AcquireContext(std::stop_token{}, job->Namespace, "monitor", timings().lockTimeout)) {
    removeFile(probe);
    setRuleStatus(db, cfgId, "idle");
    return;
  }
  st.locked = true;
  if (cancelled(job.get())) return removeFile(probe);

  // 3-4. The export of the range.
  std::string E = gocompat::trimSpace(rule.ChatNumericID);
  if (tdl::IsSavedMessagesChat(rule.ChatID)) E = "__saved__";
  if (E.empty()) E = job->ChatID;
  auto client = tdl::NewClient();
  std::string P = probe;
  if (P.empty()) {
    tdl::ExportFileResult r = client->ExportMessagesIDRangeToFile(job->Namespace, E, w + 1, n, job->MaxFileSize);
    if (r.err) {
      std::string t = gocompat::maskSecrets(errText(r.err));
      if (chatNotFound(t)) {
        db->exec("UPDATE monitor_configs SET enabled = 0, status = 'idle' WHERE id = ?", {int64_t(cfgId)});
        journal("error", "monitoring_group_not_found_stop", {{"chat", chat}, {"chatId", job->ChatID}});
        return;
      }
      if (E == job->ChatID || gocompat::isBlank(job->ChatID)) {
        journal("error", "monitoring_queue_export_failed", {{"chat", chat}, {"ids", E}, {"error", maskedArgText(r.err)}});
        setRuleStatus(db, cfgId, "idle");
        return;
      }
      tdl::ExportFileResult r2 = client->ExportMessagesIDRangeToFile(job->Namespace, job->ChatID, w + 1, n,
                                                                     job->MaxFileSize);
      if (r2.err) {
        journal("error", "monitoring_queue_export_failed",
                {{"chat", chat}, {"ids", E + "/" + job->ChatID}, {"error", maskedArgText(r.err)}});
        setRuleStatus(db, cfgId, "idle");
        return;
      }
      r = r2;
    }
    P = r.path;
  }
  if (cancelled(job.get())) return removeFile(P);

  // 5-6. Its messages; an empty export tests whether the chat can be read at all.
  tdl::ExportFile file;
  if (auto f = tdl::readExportFile(P)) file = std::move(*f);
  if (!probe.empty() && job->MaxFileSize > 0) {
    // The same size bound as the range export's filter.
    std::erase_if(file.messages, [&](const tdl::ExportMessage& m) { return m.size < job->MaxFileSize; });
  }
  if (file.messages.empty()) {
    removeFile(P);
    std::string why;
    std::string test = createTempFile("FRY-export-test-", "", &why);
    if (test.empty()) {
      journal("error", "monitoring_test_export_failed", {{"error", why}});
    } else {
      tdl::ExportRequest req;
      req.Namespace = job->Namespace;
      req.Chat = E;
      req.Output = test;
      req.Type = "last";
      req.Input = "10";
      req.All = true;
      req.WithContent = true;
      tdl::Output out = client->ExportMessages(req);
      int listed = out.err ? 0 : tdl::countExportMessages(test);
      removeFile(test);
      std::string t = gocompat::maskSecrets(errText(out.err));
      if (out.err && chatNotFound(t)) {
        db->exec("UPDATE monitor_configs SET enabled = 0, status = 'idle' WHERE id = ?", {int64_t(cfgId)});
        journal("error", "monitoring_group_not_found_stop", {{"chat", chat}, {"chatId", job->ChatID}});
      } else if (out.err || listed == 0) {
        journal("error", "monitoring_permission_issue", {{"chat", chat}});
      } else {
        journal("info", "monitoring_permission_ok_no_files", {{"chat", chat}, {"range", rangeText(w, n)}});
      }
    }
    advanceBaseline(db, cfgId, n);
    return;
  }

  // 7. Content that Telegram does not show.
  for (const auto& m : file.messages) {
    if (!(w < m.id && m.id <= n) || !gocompat::isBlank(m.file)) continue;
    std::string t = lowerAscii(gocompat::trimSpace(m.text));
    if (t.find("can\xE2\x80\x99t be displayed") != std::string::npos || t.find("can't be displayed") != std::string::npos) {
      journal("warn", "monitoring_content_blocked", {{"chat", chat}});
      break;
    }
  }

  // 8-10. Matching files become items.
  std::set<std::string> exts = extensionSet(job->FileTypes);
  std::string now = dbNow();
  std::string taskId = generateTaskID();
  std::vector<NewItem> items;
  std::set<int64_t> ids;
  std::set<std::string> seen;
  std::vector<int64_t> sizes;
  std::vector<std::string> msgExprs;
  int matches = 0;
  for (const auto& m : file.messages) {
    if (!(w < m.id && m.id <= n) || gocompat::isBlank(m.file)) continue;
    if (matchesExtensions(m.file, exts)) matches++;
    std::string name = shortenFileName(cleanFileName(m.file));
    if (!matchesExtensions(name, exts)) continue;
    if (job->SkipDuplicate) {
      std::string key = lowerAscii(name);
      if (m.size >= 1) key += ":" + std::to_string(m.size);
      if (!seen.insert(key).second) continue;
    }
    NewItem it;
    it.TaskID = taskId;
    it.AccountID = rule.AccountID;
    it.DialogID = file.id;
    it.MessageID = m.id;
    it.ExpectedName = std::to_string(file.id) + "_" + std::to_string(m.id) + "_" + name;
    it.Ext = fileExtension(name);
    it.Size = m.size;
    it.Text = m.text;
    it.CreatedAt = now;
    sizes.push_back(m.size);
    ids.insert(m.id);
    msgExprs.push_back(std::to_string(m.id));
    items.push_back(std::move(it));
  }
  if (matches == 0 || items.empty()) {
    removeFile(P);
    journal("info", "monitoring_no_match_skipped", {{"chat", chat}, {"range", rangeText(w, n)}, {"types", job->FileTypes}});
    advanceBaseline(db, cfgId, n);
    return;
  }

  // 11. The typical size picks the engine's concurrency.
  int64_t mean = averageSampleSize(sizes);
  if (cancelled(job.get())) return removeFile(P);

  // 12. The task, then its items, in one transaction.
  database::DownloadTask task;
  task.TaskID = taskId;
  task.AccountID = rule.AccountID;
  task.Type = "monitor";
  task.Source = "chat:" + job->ChatID;
  task.Status = "downloading";
  task.TotalFiles = int64_t(items.size());
  task.DownloadPath = getDownloadPathForChat(chat);
  task.SkipSame = job->SkipDuplicate;
  task.FileTypes = job->FileTypes;
  task.StatsJSON = gocompat::trimSpace(P);
  task.CreatedAt = database::now();
  task.StartedAt = task.CreatedAt;
  Err insErr = db->transaction([&]() -> Err {
    if (Err e = database::insertRecord(*db, task)) return e;
    return insertItemRows(db, items);
  });
  if (insErr) {
    removeFile(P);
    journal("error", "monitoring_task_creation_failed", {{"error", errText(insErr)}});
    setRuleStatus(db, cfgId, "idle");
    return;
  }
  publishTask(job.get(), taskId);
  journal("info", "monitoring_download_started", {{"chat", chat}, {"chatId", job->ChatID}});
  setRuleStatus(db, cfgId, "downloading");
  EmitEvent("monitor:config:update", {{"id", cfgId}, {"status", "downloading"}});

  // 13. The engine's input: only the items' messages.
  std::string proxy = database::GetConfig("proxy");
  tdl::DownloadOptions o = runOptions(*job, taskId, getDownloadPathForChat(chat), proxy, mean, "");
  FilterResult fr = filterMonitorExportFile(P, w, n, job->FileTypes, &ids);
  bool pRemoved = false;
  if (!fr.err) {
    st.inputFile = fr.path;
    o.JSONFiles = {fr.path};
    removeFile(P);
    pRemoved = true;
  } else {
    journal("warning", "monitoring_reply_metadata_fallback", {{"chat", chat}, {"error", i18nmsg::ArgText(fr.err)}});
    if (!probe.empty()) {
      o.Chat = E;
      o.MsgExprs = msgExprs;
      removeFile(P);
      pRemoved = true;
    } else {
      o.JSONFiles = {P};
    }
  }

  // 14. The main run.
  JobContext ctx;
  ctx.taskId = taskId;
  ctx.cfgId = cfgId;
  ctx.downloadReplies = job->DownloadReplies;
  auto self = shared_from_this();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  DownloadJob* jobPtr = job.get();
  ctx.onRecord = [self, jobPtr, taskId, stopped] {
    if (!stopped->load() && self->cancelled(jobPtr) && !stopped->exchange(true)) tdl::NewClient()->CancelBatchOf(taskId);
  };
  bool replies = job->DownloadReplies;
  if (replies) {
    st.replyDir = makeReplyDir();
    if (st.replyDir.empty()) {
      std::printf("[WARN] monitor %s: no private folder for comment exports; comments are not downloaded\n",
                  taskId.c_str());
      replies = false;
    }
  }
  o.Reply = replies;
  o.ReplyDir = st.replyDir;
  o.StopAfterFiles = !replies;
  o.ExpectedFiles = int(items.size());
  auto watch = folderWatchOf(client, taskId, o.Dir);
  o.ProgressCallback = [ctx, watch](const tdl::ProgressInfo& p) {
    if (!watch->absorbs(p.Event, p.TotalBytes)) onMonitorProgress(ctx, p);
  };
  Err runErr;
  if (cancelled(job.get())) cancelTask(db, taskId);
  else runErr = client->Download(o);
  if (!pRemoved) removeFile(P);

  // 15. The comment pass.
  if (!runErr && replies && !o.ReplyJSONFiles.empty() && !cancelled(job.get())) {
    ReplyItems ri = readReplyExportFiles(o.ReplyJSONFiles, taskId, rule.AccountID, true, false);
    std::vector<NewItem> comments;
    std::set<std::pair<int64_t, int64_t>> messages;
    int64_t sum = 0;
    for (auto& it : ri.items) {
      std::string prefix = std::to_string(it.DialogID) + "_" + std::to_string(it.MessageID) + "_";
      std::string name = shortenFileName(it.ExpectedName.substr(std::min(prefix.size(), it.ExpectedName.size())));
      if (name.empty() || !matchesExtensions(name, exts)) continue;
      it.ExpectedName = prefix + name;
      it.Ext = fileExtension(name);
      if (it.Size > 0) sum += it.Size;
      messages.insert({it.DialogID, it.MessageID});
      comments.push_back(std::move(it));
    }
    if (!comments.empty()) {
      insertItems(db, comments);
      int total = int(items.size() + comments.size());
      updateTaskUnlessStopped(db, taskId, {{"total_files", total}, {"status", "downloading"}});
      setRuleStatus(db, cfgId, "downloading");
      EmitEvent("download:task:update", {{"taskId", taskId}, {"status", "downloading"}});
      EmitEvent("monitor:config:update", {{"id", cfgId}, {"status", "downloading"}});
      int finished = int(countItems(db, taskId, "('completed', 'exists', 'deleted', 'no_permission')"));
      int64_t cmean = sum > 0 ? sum / int64_t(comments.size()) : 0;
      tdl::DownloadOptions c = runOptions(*job, taskId, getDownloadPathForChat(chat), proxy, cmean, " comment pass");
      c.JSONFiles = ri.runFiles;
      c.StopAfterFiles = true;
      c.ExpectedFiles = int(messages.size());  // the engine finishes one file per message
      c.SkipSame = job->SkipDuplicate;
      c.ProgressCallback = [ctx, total, finished](const tdl::ProgressInfo& p) {
        onMonitorReplyProgress(ctx, total, finished, p);
      };
      if (cancelled(job.get())) cancelTask(db, taskId);
      else runErr = client->Download(c);
    }
    for (const auto& f : ri.runFiles)
      if (std::find(o.ReplyJSONFiles.begin(), o.ReplyJSONFiles.end(), f) == o.ReplyJSONFiles.end()) removeFile(f);
  }

  // 17. The outcome.
  database::Time checkedAt = advanceBaseline(db, cfgId, n);
  EmitEvent("monitor:config:update", {{"id", cfgId},
                                      {"status", "idle"},
                                      {"lastCheckAt", database::jsonTime(checkedAt)},
                                      {"latestMessageId", std::to_string(n)}});
  if (cancelled(job.get()) && taskStatus(db, taskId) != "cancelled") cancelTask(db, taskId);
  if (taskStatus(db, taskId) == "cancelled") return;
  if (auto fault = watch->fault()) {
    pauseForFolderFault(taskId, *fault, dbNow(), EmitEvent);
    return;
  }
  // A run the engine client stopped itself (a pause, a cancel, the shut-down) did not fail: the
  // task keeps what the control wrote (the start-up repair takes one the shut-down left open).
  if (tdl::stoppedByClient(runErr)) return;
  if (runWasInterrupted(runErr)) {
    // An engine killed from elsewhere did no harm to the files it had not reached: they wait for
    // a resume.
    std::printf("[WARN] monitor job %s: engine interrupted: %s\n", taskId.c_str(), maskedErrorText(runErr).c_str());
    if (updateTaskUnlessStopped(db, taskId, {{"status", "paused"}, {"completed_at", dbNow()}}) == 0) return;
    markItems(db, "paused", "task_id = ? AND status = 'downloading'", {taskId});
    EmitEvent("download:task:update", {{"taskId", taskId}, {"status", "paused"}});
    return;
  }
  if (runErr) {
    std::string text = maskedErrorText(runErr);
    journal("error", "monitoring_download_failed", {{"chat", chat}, {"error", maskedArgText(runErr)}});
    if (updateTaskUnlessStopped(db, taskId, {{"status", "failed"}, {"error", text}}) > 0 &&
        markItems(db, "failed", "task_id = ? AND status IN ('waiting', 'downloading')", {taskId}) > 0)
      EmitEvent("download:task:update", {{"taskId", taskId}, {"status", "failed"}});
    return;
  }
  // Files the run never finished count as failures (one task event tells the screens to load).
  bool marked = markItems(db, "failed", "task_id = ? AND status IN ('waiting', 'downloading')", {taskId}) > 0;
  int64_t all = countItems(db, taskId);
  int64_t good = countItems(db, taskId, "('completed', 'exists')");
  int64_t bad = countItems(db, taskId, "('failed', 'no_permission', 'deleted')");
  int64_t finished = countItems(db, taskId, kFinished);
  std::string status = bad == 0 ? "completed" : good > 0 ? "completed_with_failures" : "failed";
  double progress = all > 0 ? std::clamp(double(finished) / double(all) * 100.0, 0.0, 100.0) : 100.0;
  if (updateTaskUnlessStopped(db, taskId, {{"status", status},
                                           {"progress", progress},
                                           {"downloaded_files", good},
                                           {"total_files", all}}) > 0 &&
      marked)
    EmitEvent("download:task:update", {{"taskId", taskId}, {"status", status}});
  if (status == "completed")
    journal("info", "monitoring_download_completed", {{"chat", chat}});
  else
    journal("error", "download_no_permission", {{"taskId", taskId}});
}

}  // namespace ferry::monitor

// The monitor download job: namespace lock, export of the new message range (or the probe's file),
// items and task, the engine's batch run, the comment pass, the final status and the new baseline.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <unistd.h>

#include "downloads/task_helpers.h"
#include "downloads/file_claims.h"
#include "downloads/items.h"
#include "downloads/reply_files.h"
#include "downloads/must_write.h"
#include "downloads/run_end.h"
#include "downloads/controls.h"
#include "downloads/batch.h"
#include "core/db/db.h"
#include "core/db/item_queries.h"
#include "core/db/journal.h"
#include "core/db/models.h"
#include "core/db/settings.h"
#include "core/db/rules_queries.h"
#include "core/db/statuses.h"
#include "core/db/task_queries.h"
#include "core/downloadcfg.h"
#include "core/i18nmsg/i18nmsg.h"
#include "support/gocompat.h"
#include "support/log.h"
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
  std::string inputFile;                 // the filtered engine input
  std::unique_ptr<ReplyFolder> replies;  // the folder of the comment exports
};

namespace {

void journal(const std::string& level, const std::string& key, const json& args = json::object()) {
  ignoreErr(AppendLogI18n(level, key, args, "monitor"), "a journal entry that cannot be stored has nowhere else to go");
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
  ignoreErr(database::setRuleStatus(*db, id, status),
            "the rule's status is shown only; the next check writes it again");
}

// Baseline moved to n, rule idle; the time of the check.
database::Time advanceBaseline(const std::shared_ptr<database::Db>& db, uint64_t id, int64_t n) {
  database::Time now = database::now();
  if (Err e = database::advanceRuleBaseline(*db, id, database::dbTime(now), std::to_string(n)))
    log::warn("monitor %llu: the new baseline %lld is not stored: %s", (unsigned long long)id, (long long)n,
              errText(e).c_str());
  return now;
}

// Why a failed stop of the engine's batch run may be dropped: the run is not this task's (or has
// ended), and the task is cancelled in the database either way.
constexpr const char* kNoRunToStop = "no run of this task in the batch slot to stop";

std::string rangeText(int64_t w, int64_t n) { return std::to_string(w + 1) + "→" + std::to_string(n); }

// The job's task as its changes are told: through the monitor's event hook.
RunTask runTask(const std::string& taskId, const std::string& chat) {
  return {RunKind::Monitor, taskId, "", chat, EmitEvent};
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
  log::info("monitor task %s%s: avg=%.2fMiB concurrency=%d pool=12", taskId.c_str(), pass, double(mean) / 1048576.0,
            o.Concurrent);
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
  st.replies.reset();  // the comment exports go with their folder
  if (st.locked) nslock::Release(st.ns, "monitor");
  // What the job used (the pages it read into the writer's cache, what it freed) goes back now.
  releaseRunMemory();
}

namespace {

// What the steps of one job share: the job, the rule, the export, the task and its items.
struct JobRun {
  std::shared_ptr<database::Db> db;
  const DownloadJob& job;
  JobState& st;
  std::function<bool()> cancelled;
  int64_t w = 0, n = 0;  // the range w+1 ... n
  uint64_t cfgId = 0;
  std::string probe;  // the probe's export, "" when the job exports itself
  database::MonitorConfig rule;
  std::string chat;
  std::string E;  // the chat reference the engine exports from
  std::shared_ptr<tdl::Client> client;
  std::string P;  // the export file in use
  tdl::ExportFile file;
  std::set<std::string> exts;
  std::string taskId;
  std::vector<NewItem> items;
  std::set<int64_t> ids;
  std::vector<int64_t> sizes;
  std::vector<std::string> msgExprs;
  std::string proxy;
  bool replies = false;

  JobRun(std::shared_ptr<database::Db> d, const DownloadJob& j, JobState& s) : db(std::move(d)), job(j), st(s) {}
  void stopRule() { setRuleStatus(db, cfgId, "idle"); }
  void disableRule() {
    ignoreErr(database::stopRule(*db, cfgId), "the journal says the chat is gone; a rule left enabled fails again");
    journal("error", "monitoring_group_not_found_stop", {{"chat", chat}, {"chatId", job.ChatID}});
  }
};

// The rule as it is now; false when the job ends here.
bool loadJobRule(JobRun& r) {
  if (Err e = loadRule(r.cfgId, &r.rule)) {
    removeFile(r.probe);
    journal("error", "monitoring_queue_config_failed", {{"error", errText(e)}});
    return false;
  }
  r.chat = r.rule.ChatName;
  if (r.rule.AccountID == 0 || gocompat::isBlank(r.rule.account.Namespace)) {
    removeFile(r.probe);
    journal("error", "monitoring_queue_config_failed",
            {{"error", "no local account for monitor " + std::to_string(r.cfgId)}});
    r.stopRule();
    return false;
  }
  if (r.cancelled()) return removeFile(r.probe), false;
  return true;
}

// The namespace lock; false (the rule idle again) when it is not obtained in time.
bool lockNamespace(JobRun& r) {
  if (Err e = nslock::AcquireContext(std::stop_token{}, r.job.Namespace, "monitor", timings().lockTimeout)) {
    removeFile(r.probe);
    r.stopRule();
    return false;
  }
  r.st.locked = true;
  if (r.cancelled()) return removeFile(r.probe), false;
  return true;
}

// The export of the range (the probe's file when it has one), retried with the job's chat
// reference when the rule's numeric id fails.
bool exportRange(JobRun& r) {
  const DownloadJob& job = r.job;
  r.E = gocompat::trimSpace(r.rule.ChatNumericID);
  if (tdl::IsSavedMessagesChat(r.rule.ChatID)) r.E = "__saved__";
  if (r.E.empty()) r.E = job.ChatID;
  r.client = tdl::NewClient();
  r.P = r.probe;
  if (r.P.empty()) {
    tdl::ExportFileResult x = r.client->ExportMessagesIDRangeToFile(job.Namespace, r.E, r.w + 1, r.n, job.MaxFileSize);
    if (x.err) {
      std::string t = gocompat::maskSecrets(errText(x.err));
      if (chatNotFound(t)) return r.disableRule(), false;
      if (r.E == job.ChatID || gocompat::isBlank(job.ChatID)) {
        journal("error", "monitoring_queue_export_failed",
                {{"chat", r.chat}, {"ids", r.E}, {"error", maskedArgText(x.err)}});
        r.stopRule();
        return false;
      }
      tdl::ExportFileResult x2 =
          r.client->ExportMessagesIDRangeToFile(job.Namespace, job.ChatID, r.w + 1, r.n, job.MaxFileSize);
      if (x2.err) {
        journal("error", "monitoring_queue_export_failed",
                {{"chat", r.chat}, {"ids", r.E + "/" + job.ChatID}, {"error", maskedArgText(x.err)}});
        r.stopRule();
        return false;
      }
      x = x2;
    }
    r.P = x.path;
  }
  if (r.cancelled()) return removeFile(r.P), false;
  return true;
}

// An export without messages: a test export of the chat's last messages says whether the chat
// can be read at all; the baseline moves on.
void testChatAccess(JobRun& r) {
  removeFile(r.P);
  std::string test;
  if (Err e = createTempFile("FRY-export-test-", "", &test)) {
    journal("error", "monitoring_test_export_failed", {{"error", errText(e)}});
  } else {
    tdl::ExportRequest req;
    req.Namespace = r.job.Namespace;
    req.Chat = r.E;
    req.Output = test;
    req.Type = "last";
    req.Input = "10";
    req.All = true;
    req.WithContent = true;
    tdl::Output out = r.client->ExportMessages(req);
    int listed = out.err ? 0 : tdl::countExportMessages(test);
    removeFile(test);
    std::string t = gocompat::maskSecrets(errText(out.err));
    if (out.err && chatNotFound(t)) {
      r.disableRule();
    } else if (out.err || listed == 0) {
      journal("error", "monitoring_permission_issue", {{"chat", r.chat}});
    } else {
      journal("info", "monitoring_permission_ok_no_files", {{"chat", r.chat}, {"range", rangeText(r.w, r.n)}});
    }
  }
  advanceBaseline(r.db, r.cfgId, r.n);
}

// The export's messages; false (after the access test) when there are none. Warns once about
// content that Telegram does not show.
bool readMessages(JobRun& r) {
  if (auto f = tdl::readExportFile(r.P)) r.file = std::move(*f);
  if (!r.probe.empty() && r.job.MaxFileSize > 0) {
    // The same size bound as the range export's filter.
    std::erase_if(r.file.messages, [&](const tdl::ExportMessage& m) { return m.size < r.job.MaxFileSize; });
  }
  if (r.file.messages.empty()) return testChatAccess(r), false;
  for (const auto& m : r.file.messages) {
    if (!(r.w < m.id && m.id <= r.n) || !gocompat::isBlank(m.file)) continue;
    std::string t = lowerAscii(gocompat::trimSpace(m.text));
    if (t.find("can\xE2\x80\x99t be displayed") != std::string::npos ||
        t.find("can't be displayed") != std::string::npos) {
      journal("warn", "monitoring_content_blocked", {{"chat", r.chat}});
      break;
    }
  }
  return true;
}

// Matching files become items; false (the baseline moved on) when none match.
bool collectItems(JobRun& r) {
  r.exts = extensionSet(r.job.FileTypes);
  std::string now = dbNow();
  r.taskId = generateTaskID();
  std::set<std::string> seen;
  int matches = 0;
  for (const auto& m : r.file.messages) {
    if (!(r.w < m.id && m.id <= r.n) || gocompat::isBlank(m.file)) continue;
    if (matchesExtensions(m.file, r.exts)) matches++;
    std::string name = shortenFileName(cleanFileName(m.file));
    if (!matchesExtensions(name, r.exts)) continue;
    if (r.job.SkipDuplicate) {
      std::string key = lowerAscii(name);
      if (m.size >= 1) key += ":" + std::to_string(m.size);
      if (!seen.insert(key).second) continue;
    }
    NewItem it;
    it.TaskID = r.taskId;
    it.AccountID = r.rule.AccountID;
    it.DialogID = r.file.id;
    it.MessageID = m.id;
    it.ExpectedName = std::to_string(r.file.id) + "_" + std::to_string(m.id) + "_" + name;
    it.Ext = fileExtension(name);
    it.Size = m.size;
    it.Text = m.text;
    it.CreatedAt = now;
    r.sizes.push_back(m.size);
    r.ids.insert(m.id);
    r.msgExprs.push_back(std::to_string(m.id));
    r.items.push_back(std::move(it));
  }
  if (matches == 0 || r.items.empty()) {
    removeFile(r.P);
    journal("info", "monitoring_no_match_skipped",
            {{"chat", r.chat}, {"range", rangeText(r.w, r.n)}, {"types", r.job.FileTypes}});
    advanceBaseline(r.db, r.cfgId, r.n);
    return false;
  }
  return true;
}

// The task, then its items, in one transaction; false when they could not be stored.
bool createTask(JobRun& r) {
  database::DownloadTask task;
  task.TaskID = r.taskId;
  task.AccountID = r.rule.AccountID;
  task.Type = "monitor";
  task.Source = "chat:" + r.job.ChatID;
  task.Status = "downloading";
  task.TotalFiles = int64_t(r.items.size());
  task.DownloadPath = getDownloadPathForChat(r.chat);
  task.SkipSame = r.job.SkipDuplicate;
  task.FileTypes = r.job.FileTypes;
  task.StatsJSON = gocompat::trimSpace(r.P);
  task.CreatedAt = database::now();
  task.StartedAt = task.CreatedAt;
  auto& db = r.db;
  Err insErr = db->transaction([&]() -> Err {
    if (Err e = database::insertRecord(*db, task)) return e;
    return insertItemRows(db, r.items);
  });
  if (insErr) {
    removeFile(r.P);
    journal("error", "monitoring_task_creation_failed", {{"error", errText(insErr)}});
    r.stopRule();
    return false;
  }
  return true;
}

// The engine's input: only the items' messages (the filtered copy, else the message ids of a
// probe's export, else the whole export). True when the export file P is already removed.
bool engineInput(JobRun& r, tdl::DownloadOptions& o) {
  FilterResult fr = filterMonitorExportFile(r.P, r.w, r.n, r.job.FileTypes, &r.ids);
  if (!fr.err) {
    r.st.inputFile = fr.path;
    o.JSONFiles = {fr.path};
    removeFile(r.P);
    return true;
  }
  journal("warning", "monitoring_reply_metadata_fallback", {{"chat", r.chat}, {"error", i18nmsg::ArgText(fr.err)}});
  if (!r.probe.empty()) {
    o.Chat = r.E;
    o.MsgExprs = r.msgExprs;
    removeFile(r.P);
    return true;
  }
  o.JSONFiles = {r.P};
  return false;
}

// The main run (a job cancelled by now cancels its task instead).
Err mainRun(JobRun& r, tdl::DownloadOptions& o, const JobContext& ctx, const std::shared_ptr<FolderWatch>& watch) {
  r.replies = r.job.DownloadReplies;
  if (r.replies) r.st.replies = std::make_unique<ReplyFolder>();
  o.Reply = r.replies;
  o.ReplyDir = r.replies ? r.st.replies->path() : "";
  o.StopAfterFiles = !r.replies;
  o.ExpectedFiles = int(r.items.size());
  o.ProgressCallback = [ctx, watch](const tdl::ProgressInfo& p) {
    if (!watch->absorbs(p)) onMonitorProgress(ctx, p);
  };
  if (r.cancelled()) {
    cancelRunTask(r.taskId);
    return nullptr;
  }
  // Files another run writes into the same folder are waited for.
  FileClaims claims;
  if (!claimChatFiles(claims, o.Dir, openFileChats(r.db, r.taskId, false), [&] { return !r.cancelled(); })) {
    cancelRunTask(r.taskId);
    return nullptr;
  }
  Err err = r.client->Download(o);
  if (r.st.replies) r.st.replies->forgetLater(o.ReplyJSONFiles);
  return err;
}

// The comment pass over the comment exports of the main run, under the main run's folder watch; its
// error, else runErr.
Err commentPass(JobRun& r, const tdl::DownloadOptions& o, const JobContext& ctx,
                const std::shared_ptr<FolderWatch>& watch, Err runErr) {
  if (runErr || watch->fault() || !r.replies || o.ReplyJSONFiles.empty() || r.cancelled()) return runErr;
  auto& db = r.db;
  ReplyItems ri = readReplyExportFiles(o.ReplyJSONFiles, r.taskId, r.rule.AccountID, true, false);
  std::vector<NewItem> comments;
  std::set<std::pair<int64_t, int64_t>> messages;
  int64_t sum = 0;
  for (auto& it : ri.items) {
    std::string prefix = std::to_string(it.DialogID) + "_" + std::to_string(it.MessageID) + "_";
    std::string name = shortenFileName(it.ExpectedName.substr(std::min(prefix.size(), it.ExpectedName.size())));
    if (name.empty() || !matchesExtensions(name, r.exts)) continue;
    it.ExpectedName = prefix + name;
    it.Ext = fileExtension(name);
    if (it.Size > 0) sum += it.Size;
    messages.insert({it.DialogID, it.MessageID});
    comments.push_back(std::move(it));
  }
  if (!comments.empty()) {
    // Comment rows the database does not take now are kept until they land; the records of
    // their files wait behind them.
    int64_t n = int64_t(comments.size());
    int total = int(r.items.size()) + int(n);
    addRunItems(r.taskId, std::move(comments));
    // A control that cancelled or superseded the task meanwhile keeps its word: no comment run.
    bool goesOn = changeRunStatus(runTask(r.taskId, r.chat), "downloading", {{"total_files", int64_t(total)}});
    setRuleStatus(db, r.cfgId, "downloading");
    EmitEvent("monitor:config:update", {{"id", r.cfgId}, {"status", "downloading"}});
    int64_t counted = 0;
    // A count that cannot be read ends the job's run early: the task pauses with the reason.
    if (Err e = database::countTaskItems(*db, r.taskId, database::kFinishedItemSql, &counted)) return e;
    int finished = int(counted);
    int64_t cmean = sum > 0 ? sum / n : 0;
    tdl::DownloadOptions c =
        runOptions(r.job, r.taskId, getDownloadPathForChat(r.chat), r.proxy, cmean, " comment pass");
    c.JSONFiles = ri.runFiles;
    c.StopAfterFiles = true;
    c.ExpectedFiles = int(messages.size());  // the engine finishes one file per message
    c.SkipSame = r.job.SkipDuplicate;
    c.ProgressCallback = [ctx, total, finished, watch](const tdl::ProgressInfo& p) {
      if (!watch->absorbs(p)) onMonitorReplyProgress(ctx, total, finished, p);
    };
    FileClaims claims;
    std::vector<int64_t> chats;
    for (const auto& [chat, _] : messages)
      if (chats.empty() || chats.back() != chat) chats.push_back(chat);
    if (r.cancelled() || !claimChatFiles(claims, c.Dir, chats, [&] { return !r.cancelled(); }))
      cancelRunTask(r.taskId);
    else if (goesOn)
      runErr = r.client->Download(c);
  }
  for (const auto& f : ri.runFiles)
    if (std::find(o.ReplyJSONFiles.begin(), o.ReplyJSONFiles.end(), f) == o.ReplyJSONFiles.end()) removeFile(f);
  return runErr;
}

// The outcome: the baseline moves on, then the task ends by what ended the run (endRun), or, after a
// run that finished, by its items (closeRun: files the run never finished count as failures).
void recordOutcome(JobRun& r, const FolderWatch& watch, const Err& runErr) {
  auto& db = r.db;
  database::Time checkedAt = advanceBaseline(db, r.cfgId, r.n);
  EmitEvent("monitor:config:update", {{"id", r.cfgId},
                                      {"status", "idle"},
                                      {"lastCheckAt", database::jsonTime(checkedAt)},
                                      {"latestMessageId", std::to_string(r.n)}});
  std::string status;
  // Unread, the cancel is written all the same: it changes only a task that is still open.
  if (r.cancelled() && (taskStatusOf(db, r.taskId, &status) || status != "cancelled")) cancelRunTask(r.taskId);
  RunTask t = runTask(r.taskId, r.chat);
  std::string completedAt = dbNow();
  if (endRun(t, {runErr, &watch}, completedAt) == RunEnd::Next) closeRun(t, completedAt);
}

}  // namespace

void Service::jobBody(const std::shared_ptr<DownloadJob>& job, JobState& st) {
  auto db = database::handle();
  if (!db) return;
  auto self = shared_from_this();
  DownloadJob* jobPtr = job.get();
  JobRun r(db, *job, st);
  r.cancelled = [self, jobPtr] { return self->cancelled(jobPtr); };
  r.w = job->StartID;
  r.n = job->EndID;
  r.cfgId = job->CfgID;
  r.probe = gocompat::trimSpace(job->JSONFile);

  if (!loadJobRule(r) || !lockNamespace(r) || !exportRange(r) || !readMessages(r) || !collectItems(r)) return;
  // The typical size picks the engine's concurrency.
  int64_t mean = averageSampleSize(r.sizes);
  if (r.cancelled()) return removeFile(r.P);
  if (!createTask(r)) return;
  publishTask(jobPtr, r.taskId);
  journal("info", "monitoring_download_started", {{"chat", r.chat}, {"chatId", job->ChatID}});
  setRuleStatus(db, r.cfgId, "downloading");
  EmitEvent("monitor:config:update", {{"id", r.cfgId}, {"status", "downloading"}});

  r.proxy = database::GetConfig("proxy");
  tdl::DownloadOptions o = runOptions(*job, r.taskId, getDownloadPathForChat(r.chat), r.proxy, mean, "");
  bool pRemoved = engineInput(r, o);
  JobContext ctx;
  ctx.taskId = r.taskId;
  ctx.cfgId = r.cfgId;
  ctx.downloadReplies = job->DownloadReplies;
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  ctx.onRecord = [self, jobPtr, taskId = r.taskId, stopped] {
    if (!stopped->load() && self->cancelled(jobPtr) && !stopped->exchange(true))
      ignoreErr(tdl::NewClient()->CancelBatchOf(taskId), kNoRunToStop);
  };
  auto watch = folderWatchOf(r.client, r.taskId, o.Dir);
  Err runErr = mainRun(r, o, ctx, watch);
  if (!pRemoved) removeFile(r.P);
  runErr = commentPass(r, o, ctx, watch, std::move(runErr));
  recordOutcome(r, *watch, runErr);
}

}  // namespace ferry::monitor

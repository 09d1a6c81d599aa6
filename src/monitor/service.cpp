// The monitor service: the loop, the check pass over the enabled rules, the per-namespace job
// queues and the cancellation of a rule's downloads.
#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "core/db/db.h"
#include "core/db/init.h"
#include "core/db/journal.h"
#include "core/db/models.h"
#include "core/db/rules_queries.h"
#include "core/db/settings.h"
#include "core/db/item_queries.h"
#include "core/db/statuses.h"
#include "core/db/task_queries.h"
#include "core/i18nmsg/i18nmsg.h"
#include "platform/threads.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "support/redact.h"
#include "downloads/task_helpers.h"
#include "monitor/monitor.h"
#include "tdl/nslock.h"
#include "tdl/client.h"
#include "tdl/saved_messages.h"

namespace ferry::monitor {

using database::AppendLogI18n;

namespace {

// Why a rule's status or check time may go unwritten: the page shows them, the next check writes
// them again, and nothing the service decides reads them back.
constexpr const char* kStatusShownOnly = "the rule's status is shown only; the next check writes it again";
constexpr const char* kCheckTimeOnly = "the time of the check is shown only; the next check writes it again";

std::mutex gTimingsMu;
Timings gTimings;

void journal(const std::string& level, const std::string& key, const json& args = json::object()) {
  ignoreErr(AppendLogI18n(level, key, args, "monitor"), "a journal entry that cannot be stored has nowhere else to go");
}

std::string lowerTrim(const std::string& s) {
  std::string t = gocompat::trimSpace(s);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t;
}

void removeFile(const std::string& path) {
  std::string p = gocompat::trimSpace(path);
  if (!p.empty()) ::unlink(p.c_str());
}

int64_t integerOf(const std::string& text) { return gocompat::atoi(gocompat::trimSpace(text)).value_or(0); }

std::vector<database::MonitorConfig> withAccounts(std::shared_ptr<database::Db> db,
                                                  std::vector<database::MonitorConfig> rules) {
  for (auto& r : rules) database::readRuleAccount(*db, r);
  return rules;
}

}  // namespace

Timings timings() {
  std::lock_guard lk(gTimingsMu);
  return gTimings;
}
void setTimings(const Timings& t) {
  std::lock_guard lk(gTimingsMu);
  gTimings = t;
}

Err loadRule(uint64_t id, database::MonitorConfig* out) {
  auto db = database::handle();
  if (!db) return database::notInitialized();
  database::MonitorConfig rule;
  if (Err e = database::readRule(*db, id, &rule)) return e;
  *out = withAccounts(db, {std::move(rule)})[0];
  return nullptr;
}

Err loadRules(bool enabledOnly, std::vector<database::MonitorConfig>* out) {
  auto db = database::handle();
  if (!db) return database::notInitialized();
  std::vector<database::MonitorConfig> rules;
  if (Err e = database::readRules(*db, enabledOnly, &rules)) return e;
  *out = withAccounts(db, std::move(rules));
  return nullptr;
}

std::shared_ptr<Service> NewService() {
  static auto* s = new std::shared_ptr<Service>(std::make_shared<Service>());  // never destroyed
  return *s;
}

// ---- start, stop, loop ----

void Service::Start() {
  std::unique_lock lk(mu_);
  if (running_) return;
  if (loop_.joinable()) loop_.join();  // a loop that a Stop already ended
  running_ = true;
  stop_ = std::make_shared<std::atomic<bool>>(false);
  if (Err e = platform::startThread(&loop_, [self = shared_from_this(), stop = stop_] { self->monitorLoop(stop); })) {
    // No checks without the loop: the service stays stopped and a later Start tries again.
    running_ = false;
    log::error("monitor service not started: %s", errText(e).c_str());
    return;
  }
  journal("info", "monitor_service_started");
}

void Service::Stop() {
  std::thread loop;
  {
    std::unique_lock lk(mu_);
    if (!running_) return;
    running_ = false;
    {
      std::lock_guard wl(wakeMu_);
      stop_->store(true);
    }
    wake_.notify_all();
    loop = std::move(loop_);
  }
  if (loop.joinable()) loop.join();
  journal("info", "monitor_service_stopped");
}

bool Service::running() const {
  std::shared_lock lk(mu_);
  return running_;
}

void Service::monitorLoop(std::shared_ptr<std::atomic<bool>> stop) {
  auto interval = timings().interval;
  auto next = std::chrono::steady_clock::now() + interval;
  checkAllMonitors();
  for (;;) {
    {
      std::unique_lock wl(wakeMu_);
      // A pass that outlasted the interval is followed by one pass at once (one kept tick).
      wake_.wait_until(wl, next, [&] { return stop->load() || std::chrono::steady_clock::now() >= next; });
      if (stop->load()) return;
    }
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval;
    checkAllMonitors();
  }
}

// ---- check pass ----

void Service::checkAllMonitors() {
  // A database found damaged after the start takes no new jobs, as one found so at the start.
  if (database::startupProblem().stopsRuns()) return;
  // Jobs whose start was refused before (no thread) wait in their queues: they go first.
  std::vector<std::string> waiting;
  {
    std::shared_lock lk(mu_);
    for (const auto& [ns, q] : nsQueues_)
      if (!q.empty()) waiting.push_back(ns);
  }
  for (const auto& ns : waiting) startNext(ns);
  std::vector<database::MonitorConfig> rules;
  if (Err e = loadRules(true, &rules)) {
    journal("error", "monitoring_error", {{"error", errText(e)}});
    return;
  }
  for (const auto& cfg : rules) {
    if (cfg.AccountID == 0 || cfg.account.Namespace.empty()) continue;
    checkChatForNewMessages(cfg);
  }
}

void Service::checkChatForNewMessages(const database::MonitorConfig& cfg) {
  auto db = database::handle();
  if (!db) return;
  const std::string& chat = cfg.ChatName;
  const std::string& ns = cfg.account.Namespace;
  int64_t id = int64_t(cfg.ID);
  std::string status = lowerTrim(cfg.Status);
  if (status == "downloading" || status == "queued") {
    journal("info", "monitoring_skipped_downloading", {{"chat", chat}});
    return;
  }
  bool busy;
  {
    std::shared_lock lk(mu_);
    auto it = nsBusy_.find(ns);
    busy = it != nsBusy_.end() && it->second;
  }
  if (busy || nslock::IsBusy(ns)) {
    ignoreErr(database::setRuleCheckedAt(*db, id, database::dbTime(database::now())), kCheckTimeOnly);
    journal("info", "monitoring_skipped_ns_busy", {{"ns", ns}});
    return;
  }

  std::string chatId = tdl::NormalizeChatID(cfg.ChatID);
  auto client = tdl::NewClient();
  tdl::LatestChatInfo info = client->GetLatestChatInfoWithFile(ns, chatId, 20, database::GetConfig("proxy"));
  if (info.err) {
    removeFile(info.path);
    std::string text = gocompat::maskSecrets(errText(info.err));
    if (text.find("exit status 1") != std::string::npos)
      journal("error", "monitoring_fetch_latest_id_not_found", {{"chat", chat}});
    else
      journal("error", "monitoring_fetch_latest_id_failed",
              {{"chat", chat}, {"error", gocompat::maskSecrets(i18nmsg::ArgText(info.err))}});
    return;
  }
  journal("info", "monitoring_read_latest_id", {{"id", info.latestID}, {"chatNumId", info.chatID}, {"chat", chat}});

  std::string now = database::dbTime(database::now());
  const std::string& stored = cfg.LatestMessageID;
  if (stored.empty()) {
    journal("info", "monitoring_init_latest_id", {{"id", info.latestID}, {"chat", chat}});
    ignoreErr(database::setRuleChat(*db, id, info.chatID, info.latestID, now),
              "a baseline not stored is read again at the next check");
    removeFile(info.path);
    return;
  }
  if (stored == info.latestID) {
    journal("info", "monitoring_no_new_messages", {{"id", info.latestID}});
    ignoreErr(database::setRuleCheckedAt(*db, id, now), kCheckTimeOnly);
    removeFile(info.path);
    return;
  }
  journal("info", "monitoring_new_messages_detected", {{"old", stored}, {"new", info.latestID}});
  int64_t w = integerOf(stored), n = integerOf(info.latestID);
  if (!(w > 0 && n > 0 && n > w)) {
    ignoreErr(database::setRuleCheckedAt(*db, id, now), kCheckTimeOnly);
    removeFile(info.path);
    return;
  }
  std::string probe = gocompat::trimSpace(info.path);
  bool reuse = n - w <= 20 && !probe.empty();
  if (!reuse) removeFile(probe);

  DownloadJob job;
  job.CfgID = cfg.ID;
  job.Namespace = ns;
  job.ChatID = chatId;
  job.StartID = w;
  job.EndID = n;
  job.FileTypes = cfg.FileTypes;
  job.MaxFileSize = cfg.MaxFileSize;
  job.SkipDuplicate = cfg.SkipDuplicate;
  job.DownloadReplies = cfg.DownloadReplies && !tdl::IsSavedMessagesChat(cfg.ChatID);
  job.JSONFile = reuse ? probe : "";
  size_t q = enqueueJob(ns, std::move(job));
  journal("info", "monitoring_queued", {{"chat", chat}, {"cfgId", cfg.ID}, {"old", w + 1}, {"new", n}, {"queue", q}});
  startNext(ns);
}

// ---- queue ----

size_t Service::enqueueJob(const std::string& ns, DownloadJob job) {
  // Written before the job can be taken, so a fast job's own status writes come after it.
  if (auto db = database::handle()) ignoreErr(database::setRuleStatus(*db, job.CfgID, "queued"), kStatusShownOnly);
  std::unique_lock lk(mu_);
  auto& q = nsQueues_[ns];
  q.push_back(std::make_shared<DownloadJob>(std::move(job)));
  return q.size();
}

void Service::startNext(const std::string& ns) {
  std::shared_ptr<DownloadJob> job;
  {
    std::unique_lock lk(mu_);
    auto& q = nsQueues_[ns];
    if (nsBusy_[ns] || q.empty()) return;
    if (nslock::IsBusy(ns)) {
      lk.unlock();
      backgroundBegin();
      if (Err e = platform::startThread([self = shared_from_this(), ns] {
            std::this_thread::sleep_for(timings().retry);
            self->startNext(ns);
            self->backgroundEnd();
          })) {
        // The next check pass starts the queue again.
        backgroundEnd();
        log::warn("monitor: no retry of the queue of %s: %s", ns.c_str(), errText(e).c_str());
      }
      return;
    }
    job = q.front();
    q.pop_front();
    nsBusy_[ns] = true;
    running_jobs_[ns] = Running{job, false, ""};
  }
  backgroundBegin();
  if (Err e = platform::startThread([self = shared_from_this(), job] {
        self->runJob(job);
        self->backgroundEnd();
      })) {
    // The job waits at the head of its queue: the next check pass starts it again.
    {
      std::unique_lock lk(mu_);
      nsBusy_[ns] = false;
      running_jobs_.erase(ns);
      nsQueues_[ns].push_front(job);
    }
    backgroundEnd();
    log::warn("monitor: the job of %s waits, no thread could be started: %s", ns.c_str(), errText(e).c_str());
    journal("error", "monitoring_error", {{"error", errText(e)}});
  }
}

void Service::finishJob(const std::string& ns) {
  size_t left;
  {
    std::unique_lock lk(mu_);
    nsBusy_[ns] = false;
    running_jobs_.erase(ns);
    left = nsQueues_[ns].size();
  }
  journal("info", "monitoring_queue_remaining", {{"ns", ns}, {"count", left}});
  startNext(ns);
}

bool Service::cancelled(const DownloadJob* job) const {
  std::shared_lock lk(mu_);
  for (const auto& [ns, r] : running_jobs_)
    if (r.job.get() == job) return r.cancelled;
  return false;
}

void Service::publishTask(const DownloadJob* job, const std::string& taskId) {
  std::unique_lock lk(mu_);
  for (auto& [ns, r] : running_jobs_)
    if (r.job.get() == job) r.taskId = taskId;
}

size_t Service::queueLength(const std::string& ns) const {
  std::shared_lock lk(mu_);
  auto it = nsQueues_.find(ns);
  return it == nsQueues_.end() ? 0 : it->second.size();
}

bool Service::nsBusy(const std::string& ns) const {
  std::shared_lock lk(mu_);
  auto it = nsBusy_.find(ns);
  return it != nsBusy_.end() && it->second;
}

void Service::backgroundBegin() {
  std::lock_guard lk(bgMu_);
  background_++;
}

void Service::backgroundEnd() {
  std::lock_guard lk(bgMu_);
  background_--;
  bgCv_.notify_all();
}

bool Service::waitIdle(std::chrono::nanoseconds limit) const {
  std::unique_lock lk(bgMu_);
  return bgCv_.wait_for(lk, limit, [this] { return background_ == 0; });
}

// ---- cancel ----

Err Service::CancelMonitor(uint64_t cfgId) {
  database::MonitorConfig cfg;
  if (Err e = loadRule(cfgId, &cfg)) return e;
  std::string ns = gocompat::trimSpace(cfg.account.Namespace);
  std::string chat = gocompat::trimSpace(cfg.ChatID);
  if (ns.empty() || chat.empty()) return nullptr;
  std::vector<std::string> tasks;
  {
    std::unique_lock lk(mu_);
    auto& q = nsQueues_[ns];
    q.erase(std::remove_if(q.begin(), q.end(), [&](const auto& j) { return j->CfgID == cfgId; }), q.end());
    // The rule's running job (whatever namespace it was queued under) stops at its next check.
    for (auto& [jobNs, r] : running_jobs_)
      if (r.job->CfgID == cfgId) {
        r.cancelled = true;
        if (!r.taskId.empty()) tasks.push_back(r.taskId);
      }
  }
  auto db = database::handle();
  for (const auto& taskId : tasks) {
    std::string status;
    // A status that cannot be read is taken as running: the job is flagged, so stopping it is its end.
    if (Err e = database::storedTaskStatus(*db, taskId, &status)) status = "downloading";
    status = lowerTrim(status);
    if (status != "downloading" && status != "checking_comments" && status != "pending") continue;
    // Stops the engine only when the batch slot holds this task's run; the task is cancelled below
    // either way.
    ignoreErr(tdl::NewClient()->CancelBatchOf(taskId), "no run of this task in the batch slot to stop");
    // The task and the items its run owes are cancelled together; a cancel the database does not
    // take is written by the job once its run has stopped.
    if (Err e = db->transaction([&]() -> Err {
          if (Err e = database::cancelTaskRow(*db, taskId, database::dbTime(database::now()))) return e;
          return database::markTaskItems(*db, taskId, database::kRunItemSql, "cancelled");
        }))
      log::warn("monitor cancel of task %s not stored: %s", taskId.c_str(), errText(e).c_str());
  }
  ignoreErr(database::setRuleStatus(*db, cfgId, "idle"), kStatusShownOnly);
  return nullptr;
}

}  // namespace ferry::monitor

// Chat monitoring in the background: the one monitor service of the process (a loop that checks
// every enabled rule once per interval), the per-namespace job queues, the download job that
// fetches a rule's new messages, and the pieces the job hands to the engine (progress callbacks,
// file-name functions, the filtered engine input).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace ferry::database {
struct MonitorConfig;
}
namespace ferry::tdl {
struct ProgressInfo;
struct OverallProgressInfo;
}  // namespace ferry::tdl

namespace ferry::monitor {

using json = nlohmann::json;
using namespace std::chrono_literals;

// ---- The event hook ----

// Where monitor jobs send their events (start-up stores the window shell's emitter here). While it
// is unset, jobs emit nothing.
using EventFn = std::function<void(const std::string& name, const json& payload)>;
void setEmitEvent(EventFn fn);
// Sends one event through the hook (nothing while it is unset).
void EmitEvent(const std::string& name, const json& payload);

// ---- Delays (tests shorten them) ----

struct Timings {
  std::chrono::nanoseconds interval = 60s;      // between two check passes
  std::chrono::nanoseconds retry = 1500ms;      // startNext while the namespace lock is held
  std::chrono::nanoseconds lockTimeout = 600s;  // a job's wait for its namespace lock
};
Timings timings();
void setTimings(const Timings& t);

// ---- Jobs ----

// One queued download of a rule's new messages StartID+1 ... EndID.
struct DownloadJob {
  uint64_t CfgID = 0;
  std::string Namespace;
  std::string ChatID;  // normalised chat reference
  int64_t StartID = 0;
  int64_t EndID = 0;
  std::string FileTypes;
  int64_t MaxFileSize = 0;
  bool SkipDuplicate = false;
  bool DownloadReplies = false;
  std::string JSONFile;  // the probe's export when it covers the range, else ""
};

struct JobState;  // one running job's files and lock (job.cpp)

// Loads a rule with its account; "record not found" when no rule has that id.
Err loadRule(uint64_t id, database::MonitorConfig* out);
// Every rule with its account, newest first by creation; enabledOnly: only enabled rules, in the
// order the database returns them.
Err loadRules(bool enabledOnly, std::vector<database::MonitorConfig>* out);

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the loop unless it runs; journal monitor_service_started.
  void Start();
  // Ends the loop and waits for the pass in progress; queued and running jobs stay.
  void Stop();
  bool running() const;
  // Drops the rule's queued jobs, stops its running job (the lock wait, the export, or the engine
  // run of its own task) and sets the rule idle. The error is only that of loading the rule.
  Err CancelMonitor(uint64_t cfgId);

  // One pass over every enabled rule, and the check of one rule (the loop calls them).
  void checkAllMonitors();
  void checkChatForNewMessages(const database::MonitorConfig& cfg);
  // Writes the rule "queued", then appends the job; the new queue length.
  size_t enqueueJob(const std::string& ns, DownloadJob job);
  // Starts the namespace's oldest job unless one runs; retries later while the namespace lock is held.
  void startNext(const std::string& ns);
  // The whole job (runs on its own thread, started by startNext).
  void runJob(const std::shared_ptr<DownloadJob>& job);

  // Observers (tests).
  size_t queueLength(const std::string& ns) const;
  bool nsBusy(const std::string& ns) const;
  // Waits until no job runs, none is queued and no retry is armed; false after `limit`.
  bool waitIdle(std::chrono::nanoseconds limit) const;

 private:
  struct Running {
    std::shared_ptr<DownloadJob> job;
    bool cancelled = false;
    std::string taskId;  // set once the job's task exists
  };

  void monitorLoop(std::shared_ptr<std::atomic<bool>> stop);
  // The job's end step: frees the namespace and starts its next job.
  void finishJob(const std::string& ns);
  bool cancelled(const DownloadJob* job) const;
  void publishTask(const DownloadJob* job, const std::string& taskId);
  void jobBody(const std::shared_ptr<DownloadJob>& job, JobState& st);
  void backgroundBegin();
  void backgroundEnd();

  mutable std::shared_mutex mu_;  // guards every field below
  bool running_ = false;
  std::shared_ptr<std::atomic<bool>> stop_;  // the current loop's stop flag
  std::thread loop_;
  std::map<std::string, bool> nsBusy_;
  std::map<std::string, std::deque<std::shared_ptr<DownloadJob>>> nsQueues_;
  std::map<std::string, Running> running_jobs_;  // namespace -> the job that holds it

  std::mutex wakeMu_;
  std::condition_variable wake_;  // wakes the loop on Stop

  mutable std::mutex bgMu_;
  mutable std::condition_variable bgCv_;
  int background_ = 0;  // running jobs and armed retries
};

// The one service of the process (made on the first call, never destroyed).
std::shared_ptr<Service> NewService();

// ---- Job pieces ----

// "monitor_" and the current Unix time in nanoseconds.
std::string generateTaskID();
// The setting downloadPath ("./downloads" when empty; a relative one lies in the home folder), joined with the chat's
// folder name when the setting createChatFolders is "true" and the name is not blank.
std::string getDownloadPathForChat(const std::string& chatName);

// Name part of an item's expected file name: at most 35 Han characters are kept of the part before
// the extension (a "_<digits>" just before the extension stays with it).
std::string shortenFileName(std::string_view name);

// The extension set of a comma-separated list ("" = all files): trimmed, lower-cased, one leading
// "." removed, empty parts dropped.
std::set<std::string> extensionSet(const std::string& fileTypes);
// Whether the lower-cased name ends with "." and one of the extensions (always true for an empty set).
bool matchesExtensions(const std::string& name, const std::set<std::string>& exts);

// A copy of the export file that keeps only the messages start < id <= end with a file matching the
// types (and, when `keep` is given, only those ids), written to a new "FRY-monitor-input-*.json" in
// the temporary folder. Its path, or the failure.
struct FilterResult {
  std::string path;
  Err err;
};
FilterResult filterMonitorExportFile(const std::string& path, int64_t start, int64_t end, const std::string& fileTypes,
                                     const std::set<int64_t>* keep = nullptr);

// What the progress callbacks of one job know.
struct JobContext {
  std::string taskId;
  uint64_t cfgId = 0;
  bool downloadReplies = false;
  // Called on every record: lets a cancel that came while the run started stop it.
  std::function<void()> onRecord;
};
void onMonitorProgress(const JobContext& c, const tdl::ProgressInfo& p);
void onMonitorReplyProgress(const JobContext& c, int total, int finished, const tdl::ProgressInfo& p);
void emitMonitorSpeed(const tdl::OverallProgressInfo& o);
void applyTaskProgress(const std::string& taskId, const tdl::ProgressInfo& p, int total, int offset);
void applyItemEvent(const std::string& taskId, const tdl::ProgressInfo& p);

}  // namespace ferry::monitor

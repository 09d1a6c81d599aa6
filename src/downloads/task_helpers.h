// What every download run shares: folder and file names, readers of engine error texts, the
// namespace-lock failure of a task, task counters and conditional task writes, temporary files,
// ids and times, and the delays tests shorten.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/download_folder.h"
#include "core/db/db.h"
#include "core/db/statuses.h"
#include "core/db/task_queries.h"
#include "core/registry.h"
#include "support/error.h"
#include "tdl/engine_reason.h"

namespace ferry::tdl {
struct ProgressInfo;
}

namespace ferry {

using json = nlohmann::json;

// Telegram's public message-link host and the root of its public web site.
inline constexpr const char* kTelegramLinkHost = "t.me";
inline constexpr const char* kTelegramWebRoot = "https://telegram.org/";

// Folder name from a chat name or reference: control characters dropped, the nine characters
// / \ : * ? " < > | replaced by "_", dots and blanks trimmed, cut to 100 bytes on a character
// boundary; "Unknown" when nothing remains.
std::string sanitizeFolderName(std::string_view name);
// Readers of engine error texts: decimal digits, or "unknown" / "60".
std::string extractChatIDFromError(const std::string& text);
std::string extractFloodWaitSeconds(const std::string& text);
std::string extractMsgIDFromError(const std::string& text);

void releaseNamespace(const std::string& ns, const std::string& label);
// Storage that another process holds: the engine's own report of its session storage in use or of
// its database locked (the engine tells it only in its error text), or a database error whose
// SQLite code says busy or locked.
bool isStorageBusyError(const Err& err);
// total_files, downloaded_files and progress from the task's items.
void recalcDownloadTaskCounters(const std::shared_ptr<database::Db>& db, const std::string& taskId);

// An engine error text as it may be stored or journaled (proxy credentials masked).
std::string maskedErrorText(const Err& err);
// An error as the `error` argument of a journal entry or failure message (i18nmsg::ArgText: its
// plain detail, or a reason's key text), trimmed, with proxy credentials masked.
std::string maskedArgText(const Err& err);
// The words under an error (its detail, else its text), trimmed and masked: what the engine said,
// never a message key.
std::string maskedWords(const Err& err);

// The lower-cased text after the last "." of name, when that "." is not the last character.
std::string fileExtension(std::string_view name);
// folder joined with name, or nullopt when name is empty or the result would leave the folder.
std::optional<std::string> joinInside(const std::string& folder, const std::string& name);
// Removes the engine's partial file of an item that will not be resumed (".<name>.part" directly in
// the folder): only a regular file, never a link; a name that would leave the folder removes nothing.
void removePartialFile(const std::string& folder, const std::string& expectedName);
// The setting, or "./downloads" when it is blank, resolved (resolveDownloadFolder): the folder for
// downloads when the task names none.
std::string configuredDownloadFolder();
// The first run of [A-Za-z0-9_] after "t.me/" (one "c/" skipped), or "".
std::string chatPartFromLink(std::string_view text);

// A new file "<prefix>XXXXXX.json" (mode 0600) in the program's own temporary folder holding content; its path, or
// "" with the reason in err.
Err createTempFile(const std::string& prefix, const std::string& content, std::string* path);
// A new random (version 4) UUID in its 36-character form.
std::string newUUID();

// Timestamp text of "now" in the database's time format.
std::string dbNow();

// Writes task columns only while no control cancelled or superseded the task: the error of a write
// that failed, else none with *changed 0 when a control's word stopped it. A write that ends the
// task removes its spent export file. Names are the program's constants.
using TaskColumns = database::TaskColumns;
Err writeTaskColumnsUnlessStopped(const std::shared_ptr<database::Db>& db, const std::string& taskId,
                                  const TaskColumns& columns, int64_t* changed);
// The same with the columns as a JSON object (column name -> text, integer or real).
Err writeTaskUnlessStopped(const std::shared_ptr<database::Db>& db, const std::string& taskId, const json& columns,
                           int64_t* changed);

// Why a run ended before its files were done, as the task's error, the journal entry and the
// console line that tell it. A run that ends early is never its files' fault: they stay open and
// the task pauses for a resume. A stop that the user or the program asked for (the engine client's
// own pause, cancel or shut-down) has no reason to tell (empty()).
struct RunFault {
  std::string message;  // the task's error: message-key JSON text
  std::string key;      // the journal entry: the message's key and arguments
  json args;
  std::string words;  // the plain words, for the console
  bool empty() const { return message.empty(); }
};
// The fault of a run that returned err: the engine's own last error line (as the key of what it
// says, "common:errors.flood_wait" {seconds, detail}..., else "common:errors.download_failed"
// {detail}), the start error (errno text), busy storage, a signal from elsewhere... Empty when the engine client
// stopped the run itself (tdl::stoppedByClient), or when there is no error.
RunFault runFaultOf(const Err& err);
// What the engine's words of a run's error say (tdl::engineReason), masked; an empty reason for no
// error and for a stop the engine client made itself.
tdl::EngineReason engineReasonOf(const Err& err);
// Why a worker did not get its account's namespace lock: "common:errors.namespace_lock_timeout"
// {ns, waited}. ns and waited come from the lock's TimeoutError when lockErr is or wraps one (waited
// rounded to whole seconds, "10m0s"); otherwise ns is the given one and waited is empty.
RunFault namespaceTimeoutFault(const std::string& ns, const Err& lockErr);

// A download folder that cannot take files: full (no space, quota) or not writable (read-only file
// system, no permission, or gone: renamed or removed while the engine wrote into it). Decided from
// the folder itself (statvfs, access), never from the words of an engine's error.
struct FolderFault {
  bool full = false;  // else: cannot be written
  std::string path;
  // "common:errors.download_folder_full" / "common:errors.download_folder_not_writable" {path}.
  std::string message() const;
};
// The fault of folder after a file failed there, or none. need: the failed file's size in bytes
// (a folder with less room than that counts as full).
std::optional<FolderFault> checkDownloadFolder(const std::string& folder, int64_t need);

// What the folder check learns of a folder: statvfs's errno (0: it answered), its read-only flag,
// whether access() lets the process write and enter it, and the room left to unprivileged users.
struct FolderState {
  int statErrno = 0;
  bool readOnly = false;
  bool writable = true;
  unsigned long long room = 0;
};
using FolderProbe = FolderState (*)(const std::string& folder);
// Replaces the system's probe (tests: a read-only or full folder without a file system of its own);
// null restores it.
void setFolderProbe(FolderProbe probe);

// The folder watch of one engine run: the first file error that shows the download folder itself
// cannot take files stops the run (stop is called once) and the run's file errors from then on are
// no fault of their files. Shared by the callback and the worker that reads the outcome.
// It also keeps the files the run has in flight (added, not yet ended), whose partial files a
// cancel removes.
class FolderWatch {
 public:
  FolderWatch(std::string folder, std::function<void()> stop) : folder_(std::move(folder)), stop_(std::move(stop)) {}
  // Whether the record is a file error that the folder explains (the item must not fail for it).
  bool absorbs(const tdl::ProgressInfo& p);
  // The fault that stopped the run, or none.
  std::optional<FolderFault> fault() const;
  // The final paths of the files in flight.
  std::vector<std::string> inFlight() const;

 private:
  std::string folder_;
  std::function<void()> stop_;
  mutable std::mutex mu_;
  std::optional<FolderFault> fault_;
  std::map<std::string, std::string> inFlight_;  // record key -> final path
};

// The fault of a folder that cannot take files: "common:errors.download_folder_full" /
// "..._not_writable" {path}.
RunFault folderFault(const FolderFault& fault);

// The event hooks of runs whose events go elsewhere than emitEvent (monitor jobs).
using EventHook = void (*)(const std::string& name, const json& payload);

// The download workers (manual, batch, batch resume, recovery, single item) run on threads of their
// own. The count of those still running is kept, so a caller can wait until every worker has
// returned and written what it writes last (the tests, before they read a worker's last effects or
// leave a case). A worker that cannot be started (the system's thread limit) answers
// "common:errors.worker_start_failed" {detail} and the work is dropped unrun: its caller ends the run
// it was for through the run end, paused with that reason.
Err startDownloadWorker(std::function<void()> work);
// The end of a run's thread (every download worker as it returns, every monitor job): the writer's
// cached pages and the heap's free memory go back to the system, so that a large run (its export,
// items, records and events, freed in small blocks) leaves nothing resident behind it.
void releaseRunMemory();
// Waits until no download worker runs, at most limit; whether none runs.
bool waitForDownloadWorkers(std::chrono::nanoseconds limit);

// One engine run of a recovery: at most `items` distinct files, and at most `argBytes` bytes of
// command line for their links, chat arguments and export file paths (an export file's messages
// take none), so a recovery of any size starts its runs whatever the system's argument limit. Each
// run costs an engine start: the files of known chats go in runs as large as a batch's.
struct RecoveryChunking {
  int items = 50000;
  size_t argBytes = 64 * 1024;
};

// Injectable delays and sizes of the download operations (tests shorten them).
struct DownloadTimings {
  std::chrono::nanoseconds lockTimeout = std::chrono::seconds(600);
  std::chrono::nanoseconds busyRetryUnit = std::chrono::seconds(2);  // sleep = unit × attempt
  // A write group's transaction that cannot begin (another connection holds the database past the
  // busy time-out, which each try waits out) is begun again this often, with this pause between.
  int groupBeginAttempts = 120;
  std::chrono::nanoseconds groupBeginPause = std::chrono::milliseconds(100);
  // How often a write the database refused is tried again (must_write.h).
  std::chrono::nanoseconds writeRetryPause = std::chrono::seconds(1);
  RecoveryChunking recoveryRuns{};  // tests make them small
  // How long "Show in folder" waits for the system's opener to say whether it could show the folder.
  std::chrono::nanoseconds revealWait = std::chrono::seconds(3);
};
DownloadTimings downloadTimings();
void setDownloadTimings(const DownloadTimings& t);

}  // namespace ferry

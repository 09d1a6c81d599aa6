// Download operations: manual downloads of message links, batch downloads of a chat, and the
// helpers, workers and progress callbacks they share. The controls (pause, cancel, resume, lists,
// recovery, single items) build on the workers and callbacks declared here.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/gocompat/error.h"

namespace ferry::database {
class Db;
}
namespace ferry::tdl {
struct ProgressInfo;
struct OverallProgressInfo;
struct DownloadOptions;
}  // namespace ferry::tdl

namespace ferry {

using json = nlohmann::json;

// Telegram's public message-link host and the root of its public web site.
inline constexpr const char* kTelegramLinkHost = "t.me";
inline constexpr const char* kTelegramWebRoot = "https://telegram.org/";

// ---------------------------------------------------------------------------------------------
// Task helpers (app_download_helpers.cpp)
// ---------------------------------------------------------------------------------------------

// Folder name from a chat name or reference: control characters dropped, the nine characters
// / \ : * ? " < > | replaced by "_", dots and blanks trimmed, cut to 100 bytes on a character
// boundary; "Unknown" when nothing remains.
std::string sanitizeFolderName(std::string_view name);
// Readers of engine error texts: decimal digits, or "unknown" / "60".
std::string extractChatIDFromError(const std::string& text);
std::string extractFloodWaitSeconds(const std::string& text);
std::string extractMsgIDFromError(const std::string& text);

void releaseNamespace(const std::string& ns, const std::string& label);
// Fails a task whose namespace lock was not obtained: the task (unless a control cancelled or
// superseded it) becomes "failed" with "common:errors.namespace_lock_timeout" {ns, waited}, its open
// items "failed", and `download:task:update` is sent.
void failTaskNamespaceTimeout(const std::shared_ptr<database::Db>& db, const std::string& taskId,
                              const std::string& ns, const Err& lockErr);
// The engine's "storage in use" failures.
bool isStorageBusyError(const Err& err);
// total_files, downloaded_files and progress from the task's items.
void recalcDownloadTaskCounters(const std::shared_ptr<database::Db>& db, const std::string& taskId);

// An engine run that ended because it was stopped (pause, cancel, kill, watchdog): the words
// "killed", "cancel", "interrupt" or "terminated" in the trimmed, lower-cased error text.
bool isInterruptedRunText(const std::string& text);
// An engine error text as it may be stored or journaled (proxy credentials masked).
std::string maskedErrorText(const Err& err);

// The lower-cased text after the last "." of name, when that "." is not the last character.
std::string fileExtension(std::string_view name);
// folder joined with name, or nullopt when name is empty or the result would leave the folder.
std::optional<std::string> joinInside(const std::string& folder, const std::string& name);
// "", "./downloads" or the setting: the folder for downloads when the task names none.
std::string configuredDownloadFolder();
// The first run of [A-Za-z0-9_] after "t.me/" (one "c/" skipped), or "".
std::string chatPartFromLink(std::string_view text);
// The TMPDIR folder, or "/tmp".
std::string tempFolder();

// A new file "<prefix>XXXXXX.json" (mode 0600) in the temporary folder holding content; its path, or
// "" with the reason in err.
std::string createTempFile(const std::string& prefix, const std::string& content, std::string* err);
// A new random (version 4) UUID in its 36-character form.
std::string newUUID();

// Timestamp text of "now" in the database's time format.
std::string dbNow();

// ---------------------------------------------------------------------------------------------
// Reply export files and comment items (app_download_manual_progress.cpp)
// ---------------------------------------------------------------------------------------------

// Removes NUL, replaces "/" and "\" by "_", trims white space.
std::string cleanFileName(std::string_view name);
// Texts (trimmed), integers and floats (truncated) to a 64-bit integer, clamped; anything else 0.
int64_t toInt64(const json& v);
// The first member (of names) holding a non-blank text: {name, trimmed text}, or two empty texts.
std::pair<std::string, std::string> firstStringField(const json& obj, const std::vector<std::string>& names);
// The first member (of names) whose toInt64 is not 0, else 0.
int64_t firstIntField(const json& obj, const std::vector<std::string>& names);

struct ReplyFile {
  std::string Filename;
  int64_t Size = 0;
};
void collectReplyFiles(const json& v, int depth, std::vector<ReplyFile>& found, std::set<std::string>& seen);

// One item row to insert (a download_items row).
struct NewItem {
  std::string TaskID;
  uint64_t AccountID = 0;
  int64_t DialogID = 0;
  int64_t MessageID = 0;
  std::string ExpectedName;
  std::string Ext;
  int64_t Size = 0;
  std::string Text;
  std::string URL;
  std::string Status = "waiting";
  std::string CreatedAt;
};

struct ReplyItems {
  std::vector<NewItem> items;
  int64_t sizeSum = 0;
  // Copies of the reply export files that hold only the messages that gave items (what the
  // comment run downloads) and the number of those messages (the files the run finishes).
  std::vector<std::string> runFiles;
  int messages = 0;
};
// Reads reply export files into comment items. skipWithoutChat: a file without a chat id is
// skipped (batch); withLinks: items of a known chat get their message link (manual).
ReplyItems readReplyExportFiles(const std::vector<std::string>& paths, const std::string& taskId,
                                uint64_t accountId, bool skipWithoutChat, bool withLinks);

// The index (task_id, message_id) that the progress records' item lookups use; created once.
void ensureItemLookupIndex(const std::shared_ptr<database::Db>& db);
// Inserts items in statements of 50 rows, all inside one transaction. Errors are returned.
Err insertItems(const std::shared_ptr<database::Db>& db, const std::vector<NewItem>& items);
// The same statements without a transaction of their own (for callers inside one).
Err insertItemRows(const std::shared_ptr<database::Db>& db, const std::vector<NewItem>& items);

// The item a progress record's MsgKey ("chat:message") names: the task's first item (by row id)
// with that message id whose chat is the key's chat, items without a chat being the fall-back;
// any chat when the key's chat part is 0 or not a number. None when the key has no ":" or no item
// matches.
struct ItemRef {
  int64_t rowId = 0;
  int64_t messageId = 0;
  std::string expectedName;
};
std::optional<ItemRef> findItemForKey(const std::shared_ptr<database::Db>& db, const std::string& taskId,
                                      const std::string& msgKey);

// Item changes of one per-file record, shared by every progress callback. Writes only while the
// item is not "cancelled"; sends `download:item:update`. Returns whether a row was written.
struct ItemChange {
  std::optional<std::string> status;
  std::optional<double> progress;
  std::optional<int64_t> size;
  std::optional<std::string> savedPath;
  std::optional<std::string> ext;
  bool completed = false;  // completed_at = now
  bool empty() const { return !status && !progress && !size && !savedPath && !ext && !completed; }
};
// emit: where the event goes (empty: emitEvent).
bool applyItemChange(const std::shared_ptr<database::Db>& db, const std::string& taskId, int64_t itemRowId,
                     int64_t messageId, const ItemChange& c,
                     const std::function<void(const std::string&, const json&)>& emit = nullptr);
// Task column updates that never touch a task a control cancelled or superseded.
// columns: column name -> value (text, integer or real). Returns the rows changed.
int64_t updateTaskUnlessStopped(const std::shared_ptr<database::Db>& db, const std::string& taskId,
                                const json& columns);

// ---------------------------------------------------------------------------------------------
// Manual downloads (app_download_manual*.cpp)
// ---------------------------------------------------------------------------------------------

// Trims white space, then backticks and quotes; drops a final "?" of a link without a query.
std::string cleanLink(std::string_view link);
struct LinkParts {
  int64_t messageId = 0;
  std::string expectedName;
  std::string ext;
};
LinkParts parseMessageLink(const std::string& link);

// Sorts a failed manual run into its journal entry: {key, args}; taskId is added by the caller.
struct FailureKind {
  std::string key;
  json args;
  std::string storedError;  // the task's error text
};
FailureKind classifyManualFailure(const std::string& errorText, const std::string& ns,
                                  const std::string& taskId);

struct ManualJob {
  std::string ns;
  std::vector<std::string> urls;  // non-blank cleaned links
  std::string fileTypes;
  std::string folder;
  std::string taskId;
  uint64_t accountId = 0;
  int totalFiles = 0;
  bool downloadReplies = false;
  bool skipDuplicate = false;
};
// The manual worker: lock, main run, comment pass, final tally. Blocks until done.
void runManualWorker(const ManualJob& job);

// The per-file callbacks' shared state of one manual task.
struct ManualProgressState {
  std::string taskId;
  bool downloadReplies = false;
  int totalFiles = 0;
  std::string downloadPath;
  int doneFiles = 0;
  int lastCurrentFile = 0;
};
void onManualProgress(ManualProgressState& st, const tdl::ProgressInfo& p);
void onManualOverallProgress(const std::string& taskId, const tdl::OverallProgressInfo& o);

// ---------------------------------------------------------------------------------------------
// Batch downloads (app_download_batch*.cpp)
// ---------------------------------------------------------------------------------------------

std::vector<std::string> splitKeywords(std::string_view text);
bool isKeywordSeparator(char32_t c);
std::string buildExportFilter(const std::string& fileTypes, const std::string& includeText,
                              const std::string& excludeText);
// The chat reference of a batch: "@" dropped, a link cut to its chat part.
std::string normalizeBatchChat(const std::string& chatId, bool* saved);
// The message link of a batch item ("" for Saved Messages or an unknown chat).
std::string batchMessageLink(const std::string& ref, bool saved, int64_t chatId, int64_t messageId);
// "%d,%d" of a YYYY-MM-DD range in local time; an error code word on failure.
bool dateRangeText(const std::string& start, const std::string& end, std::string* range, std::string* code);
// Mean of up to 30 positive sizes (a random sample when there are more).
int64_t averageSampleSize(const std::vector<int64_t>& sizes);

struct BatchJob {
  std::string taskId;
  std::string ns;
  std::string exportPath;
  std::string fileTypes;
  int expected = 0;
  int64_t averageSize = 0;
  std::string folder;
  bool skipDuplicate = false;
  bool downloadReplies = false;
};
// The batch worker: lock, main run (3 attempts while storage is busy), comment pass, final status.
void runBatchWorker(const BatchJob& job);

// Progress callbacks of batch-mode runs. Every status write is conditional: a task or item that a
// control cancelled or superseded is never brought back.
// The task counters of one engine run, written at most once per interval (the latest values) and
// at flush(), so that a fast run does not pay one task update per record. Status and item writes
// are never delayed. The worker flushes when the run returns, before it reads the task again.
class TaskCounterWriter {
 public:
  explicit TaskCounterWriter(std::string taskId,
                             std::chrono::milliseconds interval = std::chrono::milliseconds(250));
  // Merges columns and writes them when the interval has passed; false once a control is known to
  // have cancelled or superseded the task.
  bool merge(const std::shared_ptr<database::Db>& db, const json& cols);
  void flush(const std::shared_ptr<database::Db>& db);

 private:
  bool writeLocked(const std::shared_ptr<database::Db>& db);
  std::string taskId_;
  std::chrono::milliseconds interval_;
  std::mutex mu_;
  json pending_ = json::object();
  std::chrono::steady_clock::time_point last_{};
  bool stopped_ = false;
};

// counters: where the task counters go (null: written at once, record by record).
void onBatchProgress(const std::string& taskId, int expected, const tdl::ProgressInfo& p,
                     TaskCounterWriter* counters = nullptr);
void onReplyProgress(const std::string& taskId, int expectedTotal, int finishedBefore,
                     const tdl::ProgressInfo& p, TaskCounterWriter* counters = nullptr);
// taskId empty: the event carries no taskId (batch resumes, monitor jobs).
// emit: where the event goes (empty: emitEvent).
void emitOverallSpeed(const std::string& taskId, const tdl::OverallProgressInfo& o,
                      const std::function<void(const std::string&, const json&)>& emit = nullptr);

// The end of a batch-mode run, shared with the batch resume:
// - finishBatchFailedRun: the failed-run table (interrupted -> paused, else failed with the masked
//   error text), journal "batch_paused" / "batch_failed".
// - finishBatchSucceededRun: open items -> "paused" with journal "batch_paused" {pending}; none ->
//   the final tally (completed / completed_with_failures / failed).
// completedAt: the time taken when the run returned. Both leave a cancelled task alone.
void finishBatchFailedRun(const std::string& taskId, const Err& runErr, bool interrupted,
                          const std::string& completedAt);
void finishBatchSucceededRun(const std::string& taskId, const std::string& completedAt);

// Whether the run behind err was stopped: the engine client's record of a run it stopped itself
// (tdl::stoppedByClient) first, the words of the error text only when it has none.
bool runWasInterrupted(const Err& err);

// Injectable delays of the download operations (tests shorten them).
struct DownloadTimings {
  std::chrono::nanoseconds lockTimeout = std::chrono::seconds(600);
  std::chrono::nanoseconds busyRetryUnit = std::chrono::seconds(2);  // sleep = unit × attempt
};
DownloadTimings downloadTimings();
void setDownloadTimings(const DownloadTimings& t);

// ---------------------------------------------------------------------------------------------
// Start-up repairs and account purge (interrupted_downloads.cpp, account_purge.cpp)
// ---------------------------------------------------------------------------------------------

Err recoverInterruptedDownloads(const std::shared_ptr<database::Db>& db);

struct purgeCounts {
  int64_t Tasks = 0;
  int64_t Items = 0;
  int64_t MonitorRules = 0;
};
void to_json(json& j, const purgeCounts& c);
purgeCounts purgeOrphanedData(const std::shared_ptr<database::Db>& db, Err* err);
// Deletes the account and every row of it in one transaction; "record not found" (and nothing
// deleted) when no account has that id.
purgeCounts purgeAccountData(const std::shared_ptr<database::Db>& db, uint64_t accountId, Err* err);
// The error of purgeAccountData for a missing account: one fixed value, text "record not found".
Err ErrRecordNotFound();

}  // namespace ferry

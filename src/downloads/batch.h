// Batch downloads of a chat: request helpers (keywords, filters, chat references, dates, sizes), the
// worker, and the progress callbacks and run endings that batch resumes and monitor jobs share; and
// what every download worker (batch, batch resume, manual, recovery) shares: its hold on the
// namespace lock, the common end of an engine run and its journal entries.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/registry.h"
#include "support/error.h"

namespace ferry::database {
class Db;
}
namespace ferry::tdl {
class Client;
struct DownloadOptions;
struct ProgressInfo;
struct OverallProgressInfo;
}  // namespace ferry::tdl

namespace ferry {

using json = nlohmann::json;
class FolderWatch;
struct FolderFault;
struct ReplyItems;
struct RunTask;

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
// control cancelled or superseded is never brought back. The task counters and the item are written
// record by record; inside a read group (groupWritesPerRead) they share the read's transaction and
// the events follow its commit.
void onBatchProgress(const std::string& taskId, int expected, const tdl::ProgressInfo& p);
void onReplyProgress(const std::string& taskId, int expectedTotal, int finishedBefore, const tdl::ProgressInfo& p);
// A batch resume's records: the downloaded count is the larger of the engine's count and the count
// the task had before the resume (the engine reports earlier files again), capped at the total.
void onResumeProgress(const std::string& taskId, int total, int downloadedBefore, const tdl::ProgressInfo& p);
// taskId empty: the event carries no taskId (batch resumes, monitor jobs).
// emit: where the event goes (empty: emitEvent).
void emitOverallSpeed(const std::string& taskId, const tdl::OverallProgressInfo& o, const EventEmit& emit = nullptr);

// The folder watch of a batch-mode run of taskId into folder: a folder that cannot take files
// pauses the run in the client's batch slot.
std::shared_ptr<FolderWatch> folderWatchOf(const std::shared_ptr<tdl::Client>& client, const std::string& taskId,
                                           const std::string& folder);

// A worker's hold on its account's namespace lock (label: the worker's kind, "batch", "manual"...),
// freed when the hold ends if it was obtained.
class NamespaceHold {
 public:
  NamespaceHold(std::string ns, std::string label) : ns_(std::move(ns)), label_(std::move(label)) {}
  NamespaceHold(const NamespaceHold&) = delete;
  NamespaceHold& operator=(const NamespaceHold&) = delete;
  ~NamespaceHold();
  // Waits for the lock up to the lock time-out (downloadTimings).
  Err acquire();
  // The same for the task's worker: a lock not obtained in time pauses the task with the reason
  // (namespaceTimeoutFault, run_end.h) and gives false.
  bool acquireFor(const RunTask& t);

 private:
  std::string ns_, label_;
  bool held_ = false;
};

// The options of a comment pass over ri's export files that every worker's pass shares: the engine
// finishes one file per message and stops there. The caller adds its progress callbacks.
tdl::DownloadOptions commentPassOptions(const std::string& ns, const std::string& folder, const std::string& fileTypes,
                                        const std::string& taskId, bool skipSame, const ReplyItems& ri,
                                        int concurrency);

// Waits until no other run writes a file of these chats into folder (file_claims.h), and claims the
// chats whole in `claims`; false when stillWanted() says no first (asked while it waits).
class FileClaims;
bool claimChatFiles(FileClaims& claims, const std::string& folder, const std::vector<int64_t>& chats,
                    const std::function<bool()>& stillWanted);
// The chats of a task's open files: its own (its first item's) and, withComments, those of the
// comment files it holds open.
std::vector<int64_t> openFileChats(const std::shared_ptr<database::Db>& db, const std::string& taskId,
                                   bool withComments);

// The account's namespace as stored; "" when there is no such account; the database's error when it
// cannot be read.
Err storedNamespaceOf(const std::shared_ptr<database::Db>& db, uint64_t accountId, std::string* ns);

// A journal entry of a download run (database::AppendLogI18n).
void journalRun(const std::string& level, const std::string& key, const json& args, const std::string& source);

}  // namespace ferry

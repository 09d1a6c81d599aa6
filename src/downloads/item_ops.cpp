// Operations on one download item: download it again, ask whether its account is busy, delete it
// (with its file), show its file in the file manager, and cancel it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "core/app.h"
#include "core/args.h"
#include "core/purge.h"
#include "downloads/controls.h"
#include "downloads/file_claims.h"
#include "downloads/item_plan.h"
#include "downloads/items.h"
#include "downloads/must_write.h"
#include "downloads/run_end.h"
#include "core/registry.h"
#include "core/db/accounts_queries.h"
#include "core/db/db.h"
#include "core/db/item_queries.h"
#include "core/db/journal.h"
#include "core/db/statuses.h"
#include "core/db/task_queries.h"
#include "core/db/models.h"
#include "core/downloadcfg.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/nslock.h"
#include "tdl/client.h"
#include "tdl/parser.h"
#include "platform/folders.h"
#include "platform/shell.h"

namespace ferry {

using database::AppendLogI18n;
using database::Db;
using database::DownloadItem;
using database::DownloadTask;
namespace fs = std::filesystem;

namespace {

json keyFailure(const char* key) { return failure(i18nmsg::Key(key)); }

void journal(const char* level, const char* key, const json& args) {
  ignoreErr(AppendLogI18n(level, key, args, "download"),
            "a journal entry that cannot be stored has nowhere else to go");
}

Err loadItem(const std::shared_ptr<Db>& db, int64_t id, std::optional<DownloadItem>* item) {
  item->reset();
  return db ? database::readItem(*db, id, item) : database::notInitialized();
}

// The trimmed namespace of an account, "" when the account is missing or has none.
Err accountNamespace(const std::shared_ptr<Db>& db, uint64_t accountId, std::string* ns) {
  if (Err e = storedNamespaceOf(db, accountId, ns)) return e;
  *ns = gocompat::trimSpace(*ns);
  return nullptr;
}

// An operation's item (its failure answered when it is missing or cannot be read), its task and
// its account's namespace.
struct ItemLookup {
  std::optional<DownloadItem> item;
  std::optional<database::DownloadTask> task;
  std::string ns;
  json failure;
};
ItemLookup lookUpItem(const std::shared_ptr<Db>& db, int64_t id, bool withTask, bool withNamespace) {
  ItemLookup l;
  if (Err e = loadItem(db, id, &l.item)) return l.failure = failure(errText(e)), l;
  if (!l.item) return l.failure = keyFailure("common:errors.item_not_found"), l;
  if (withTask)
    if (Err e = loadTask(db, l.item->TaskID, &l.task)) return l.failure = failure(errText(e)), l;
  if (withNamespace)
    if (Err e = accountNamespace(db, l.item->AccountID, &l.ns)) return l.failure = failure(errText(e)), l;
  return l;
}

std::vector<std::string> pathSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t b = path.find_first_not_of('/');
  size_t e = path.find_last_not_of('/');
  if (b == std::string::npos) return out;
  std::string p = path.substr(b, e - b + 1);
  for (size_t start = 0;;) {
    size_t slash = p.find('/', start);
    out.push_back(p.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// A link to a message in a forum topic or to a comment: its chat and last number do not name the
// message to download, so the engine gets the link itself.
bool isTopicOrCommentLink(const std::string& link) {
  auto u = gocompat::parseURL(link);
  if (!u) return false;
  for (const char* q : {"comment=", "thread="}) {
    std::string rq = "&" + u->rawQuery;
    if (rq.find(std::string("&") + q) != std::string::npos) return true;
  }
  auto seg = pathSegments(u->path);
  if (!seg.empty() && seg[0] == "c") return seg.size() >= 4;
  return seg.size() >= 3;
}

// ---- the single-item run ----

struct SingleJob {
  int64_t itemId = 0;
  int64_t messageId = 0;  // the item's stored message id (events)
  int64_t dialogId = 0;   // the item's chat, 0 while not known
  std::string taskId, ns, link, chat;
  int64_t sourceMessageId = 0;
  std::string dir, fileTypes, expectedName;
  int64_t size = 0;
};

ItemChange singleItemChange(const SingleJob& job, const tdl::ProgressInfo& p) {
  if (p.Event == "file.progress") {
    ItemChange c;
    if (p.TotalBytes > 0) c.size = p.TotalBytes;
    c.status = "downloading";
    if (p.Progress > 0) c.progress = std::clamp(p.Progress, 0.0, 100.0);
    return c;
  }
  ItemChange c = fileEndChange(p);
  c.onlyOpen = false;
  if (c.savedPath) {
    std::string ext = fileExtension(fs::path(*c.savedPath).filename().string());
    if (!ext.empty()) c.ext = ext;
  } else if (c.status == "exists") {
    std::string name = gocompat::trimSpace(job.expectedName);
    std::string folder = gocompat::trimSpace(job.dir);
    if (folder.empty()) folder = configuredDownloadFolder();
    if (auto joined = joinInside(folder, name)) c.savedPath = *joined;
  }
  return c;
}

// The journal's word on an item's own download once its run is over: its file is there, or why it
// ended without it (a pause journals its own fault).
void journalItemOutcome(const std::optional<DownloadItem>& item) {
  if (!item) return;
  std::string path = gocompat::trimSpace(item->SavedPath);
  std::string name = path.empty() ? item->ExpectedName : path.substr(path.rfind('/') + 1);
  std::string st = lowerTrim(item->Status);
  if (st == "completed" || st == "exists")
    journal("info", "download_item_done", {{"name", name}});
  else if (st == "failed" || st == "deleted" || st == "no_permission")
    journal("warning", "download_item_not_done", {{"name", name}, {"status", st}, {"error", item->Error}});
}

void runSingleItemDownload(const SingleJob& job) {
  struct Live {
    int64_t id;
    ~Live() { markLiveItem(id, false); }
  } live{job.itemId};
  auto db = database::handle();
  tdl::DownloadOptions o;
  o.Namespace = job.ns;
  o.Dir = job.dir;
  o.Include = job.fileTypes;
  o.TaskID = job.taskId;
  o.Concurrent = downloadcfg::Concurrency(job.size);
  o.BufferSize = 12;
  o.LogFormat = "json";
  o.ProgressInterval = "500ms";
  auto learned = std::make_shared<std::atomic<bool>>(job.dialogId != 0);
  o.ProgressCallback = [job, learned](const tdl::ProgressInfo& p) {
    // Only a record of the item's own message (and chat, once known) is the item's.
    auto key = parseFileKey(p.MsgKey);
    if (!key || key->message != job.messageId || (job.dialogId != 0 && key->chat != job.dialogId)) return;
    ItemChange c = singleItemChange(job, p);
    if (c.empty()) return;
    auto db = database::handle();
    if (key->chat != 0 && !learned->exchange(true))
      ignoreErr(database::setItemsChat(*db, {job.itemId}, key->chat),
                "the item's chat is learned again by its next run");
    applyItemChange(db, job.taskId, job.itemId, job.messageId, c);
  };
  groupWritesPerRead(o);

  ItemRun run{job.itemId, job.messageId, job.taskId};
  if (Err e = nslock::Acquire(job.ns, "single",
                              std::chrono::duration_cast<std::chrono::nanoseconds>(downloadTimings().lockTimeout))) {
    // An account busy for longer than the lock waits is no fault of the item: it waits for a resume
    // (the lock journals the time-out).
    endItemRun(run, RunOutcome::of(namespaceTimeoutFault(job.ns, e)));
    return;
  }
  struct Releaser {
    std::string ns;
    ~Releaser() { releaseNamespace(ns, "single"); }
  } releaser{job.ns};
  if (!db) return;
  // Another run writing this file (another account's, or a batch beside) finishes it first.
  FileClaims claim;
  LinkChat lc = linkChatOf(job.link);
  std::string ref = !lc.ref.empty() ? lc.ref : lowerTrim(job.chat);
  FileClaim key{claimChatOf(claimFolderOf(job.dir.empty() ? configuredDownloadFolder() : job.dir),
                            job.dialogId != 0 ? job.dialogId : lc.chat, ref),
                std::max<int64_t>(job.messageId, 1)};
  Err readErr;
  if (!claim.claimAll({key}, [&] {
        std::optional<DownloadItem> item;
        readErr = loadItem(db, job.itemId, &item);
        return !readErr && item && lowerTrim(item->Status) == "downloading";
      })) {
    if (readErr) endItemRun(run, {readErr});  // paused with the read's reason
    return;
  }
  if (!job.chat.empty() && job.sourceMessageId > 0) {
    o.Chats = {job.chat};
    o.MsgExprs = {std::to_string(job.sourceMessageId)};
  } else if (!job.link.empty()) {
    o.URLs = {job.link};
  } else {
    endItemRun(run, {});  // nothing names its file to the engine: it fails
    return;
  }

  Err runErr = downloadWithBusyRetry(o, [&](int attempt, const Err& err) {
    journal("warning", "download_ns_busy_retry", {{"ns", job.ns}, {"attempt", attempt}, {"error", maskedArgText(err)}});
  });
  // A run that ended early (the engine's own error, a signal, busy storage, an engine that did not
  // start) is no failure of the item: it waits for a resume.
  endItemRun(run, {runErr});
  std::optional<DownloadItem> ended;
  ignoreErr(loadItem(db, job.itemId, &ended), "an outcome that cannot be read is not journaled");
  journalItemOutcome(ended);
}

// ---- file removal ----

bool isInside(const fs::path& p, const fs::path& folder) {
  auto pi = p.begin();
  for (auto fi = folder.begin(); fi != folder.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return pi != p.end();
}

// The real locations of the files that other items (of any task) record as theirs, among those
// whose recorded path contains needle; none when they cannot be read (no file may then be removed:
// it could be another item's).
std::optional<std::set<fs::path>> filesOfOtherItems(const std::shared_ptr<Db>& db, int64_t itemId,
                                                    const std::string& needle) {
  std::set<fs::path> out;
  Err e = database::eachOtherSavedPath(*db, itemId, needle, [&](std::string_view saved) {
    std::string p = gocompat::trimSpace(saved);
    std::error_code ec;
    fs::path real = fs::weakly_canonical(p, ec);
    if (!p.empty() && !ec) out.insert(real);
  });
  if (e) return std::nullopt;
  return out;
}

// Removes path when it is a regular file (not a link) whose real location lies inside one of the
// folders and is no file of another item. Returns whether it was removed.
bool removeSavedFile(const std::string& path, const std::vector<std::string>& folders,
                     const std::set<fs::path>& othersFiles) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec || othersFiles.count(real)) return false;
  for (const auto& f : folders) {
    if (gocompat::isBlank(f)) continue;
    fs::path base = fs::canonical(gocompat::trimSpace(f), ec);
    if (ec || !fs::is_directory(base, ec)) continue;
    if (isInside(real, base)) return ::unlink(real.c_str()) == 0;
  }
  return false;
}

// Walks folder (no linked folders, bounded depth) and removes the regular files whose names begin
// with prefix, except files of other items. An empty, relative, root or home folder is refused.
void removeByPrefix(const std::string& folder, const std::string& prefix, const std::set<fs::path>& othersFiles) {
  fs::path root(folder);
  if (folder.empty() || !root.is_absolute()) return;
  std::error_code ec;
  fs::path real = fs::canonical(root, ec);
  if (ec || real == real.root_path()) return;
  fs::path home = fs::weakly_canonical(platform::homeDir(), ec);
  if (!ec && real == home) return;
  constexpr int kMaxDepth = 8;
  fs::recursive_directory_iterator it(real, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    fs::path real = fs::weakly_canonical(it->path(), sec);
    if (!sec && !othersFiles.count(real)) ::unlink(it->path().c_str());
  }
}

}  // namespace

FERRY_OPERATION(ResumeDownloadItem) {
  int64_t id = int64_t(argId(argMap(args), "id"));
  auto db = database::handle();
  if (!db) return keyFailure("common:errors.database_not_initialized");
  ItemLookup found = lookUpItem(db, id, true, true);
  if (!found.failure.is_null()) return found.failure;
  auto& item = found.item;
  auto& task = found.task;
  if (!task) return keyFailure("common:errors.task_not_found");
  const std::string& ns = found.ns;
  if (ns.empty()) return keyFailure("common:errors.account_or_namespace_invalid");
  if (item->Status == "completed" || item->Status == "exists" || item->Status == "deleted")
    return keyFailure("common:errors.item_already_done");

  SingleJob job;
  job.itemId = id;
  job.messageId = item->MessageID;
  job.dialogId = item->DialogID;
  job.taskId = item->TaskID;
  job.ns = ns;
  job.link = engineValue(item->URL);
  job.sourceMessageId = item->MessageID;
  // The task's folder (the setting's when it names none), checked before anything changes: a folder
  // the rule refuses leaves the item as it is.
  std::string dir = gocompat::trimSpace(task->DownloadPath);
  job.dir = dir.empty() ? configuredDownloadFolder() : resolveDownloadFolder(dir);
  if (Err refused = checkDownloadFolder(job.dir)) return failure(errText(refused));
  job.fileTypes = task->FileTypes;
  job.expectedName = item->ExpectedName;
  job.size = item->Size;
  // A topic or comment link names its message itself; every other item is fetched by chat and id.
  if (job.link.empty() || !isTopicOrCommentLink(job.link)) {
    std::string source = gocompat::trimSpace(task->Source);
    if (source.rfind("chat:", 0) == 0) job.chat = engineValue(source.substr(5));
    if (job.chat.empty() && item->DialogID != 0) job.chat = engineValue(std::to_string(item->DialogID));
    if (job.chat.empty() && !job.link.empty()) {
      if (auto u = gocompat::parseURL(job.link)) {
        auto seg = pathSegments(u->path);
        if (seg.size() >= 2) {
          auto n = gocompat::atoi(gocompat::trimSpace(seg.back()));
          if (n && *n > 0) {
            job.sourceMessageId = *n;
            job.chat = engineValue(seg[seg.size() - 2]);
          }
        }
      }
    }
  }

  if (Err e = database::startItemRun(*db, id)) return failure(errText(e));
  emitEvent("download:item:update",
            {{"taskId", job.taskId}, {"messageId", job.messageId}, {"status", "downloading"}, {"progress", 0}});
  log::info("item %lld: single download (chat=%s msg=%lld link=%s)", (long long)id, job.chat.c_str(),
            (long long)job.sourceMessageId, job.link.c_str());
  markLiveItem(id, true);
  if (Err e = startDownloadWorker([job] { runSingleItemDownload(job); })) {
    markLiveItem(id, false);
    endItemRun({id, job.messageId, job.taskId}, {e});
    return failure(errText(e));
  }
  return success();
}

FERRY_OPERATION(IsNamespaceBusyForDownloadItem) {
  auto busyFailure = [](const char* key) {
    json r = keyFailure(key);
    r["busy"] = false;
    return r;
  };
  int64_t id = int64_t(argId(argMap(args), "id"));
  if (id == 0) return busyFailure("common:errors.item_id_invalid");
  auto db = database::handle();
  if (!db) return busyFailure("common:errors.database_not_initialized");
  ItemLookup found = lookUpItem(db, id, false, true);
  if (!found.failure.is_null()) {
    found.failure["busy"] = false;
    return found.failure;
  }
  const std::string& ns = found.ns;
  if (ns.empty()) return busyFailure("common:errors.account_or_namespace_invalid");
  return success({{"busy", nslock::IsBusy(ns)}, {"namespace", ns}});
}

FERRY_OPERATION(DeleteDownloadItem) {
  const json& m = argMap(args);
  int64_t id = int64_t(argId(m, "id"));
  auto db = database::handle();
  if (!db) return keyFailure("common:errors.database_not_initialized");
  ItemLookup found = lookUpItem(db, id, true, false);
  if (!found.failure.is_null()) return found.failure;
  const auto& item = found.item;
  const auto& task = found.task;
  if (lowerTrim(item->Status) == "downloading") return keyFailure("common:errors.item_downloading_delete");
  if (argBool(m, "removeFile")) {
    std::string saved = gocompat::trimSpace(item->SavedPath);
    if (!saved.empty()) {
      std::vector<std::string> folders{configuredDownloadFolder()};
      if (task) folders.insert(folders.begin(), task->DownloadPath);
      auto others = filesOfOtherItems(db, id, fs::path(saved).filename().string());
      if (!others || !removeSavedFile(saved, folders, *others))
        log::warn("item %lld: saved file not removed (another item's file, outside the download folders or not a file)",
                  (long long)id);
    } else if (task && item->DialogID != 0 && item->MessageID > 0) {
      std::string prefix = std::to_string(item->DialogID) + "_" + std::to_string(item->MessageID) + "_";
      if (auto others = filesOfOtherItems(db, id, prefix))
        removeByPrefix(gocompat::trimSpace(task->DownloadPath), prefix, *others);
    }
  }
  // An item that did not finish leaves no partial file behind, unless another open item may still
  // write or resume a file of that name (or that cannot be told).
  int64_t others = 0;
  bool shared = database::countOtherOpenItemsNamed(*db, id, item->ExpectedName, &others) || others > 0;
  if (!shared && !database::isFinishedItemStatus(lowerTrim(item->Status))) {
    std::string folder = task ? gocompat::trimSpace(task->DownloadPath) : "";
    removePartialFile(folder.empty() ? configuredDownloadFolder() : resolveDownloadFolder(folder), item->ExpectedName);
  }
  if (Err e = database::deleteItem(*db, id)) return failure(errText(e));
  return success();
}

FERRY_OPERATION(RevealFile) {
  std::string path = gocompat::trimSpace(argText(argMap(args), "path"));
  if (path.empty()) return keyFailure("common:errors.path_required");
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  // Only an absolute path is handed on (a relative one could read as an option). The user is told
  // when there is nothing to show (the folder was moved or removed) and when the system could not
  // show it: an answer of success would leave the press without a word.
  if (!abs.is_absolute()) return keyFailure("common:errors.path_required");
  fs::path folder = fs::is_directory(abs, ec) ? abs : abs.parent_path();
  if (!fs::is_directory(folder, ec))
    return failure(i18nmsg::Key("common:errors.reveal_folder_missing", {{"path", folder.string()}}));
  if (Err e = platform::openWithSystemChecked(
          folder.string(), std::chrono::duration_cast<std::chrono::milliseconds>(downloadTimings().revealWait)))
    return failure(i18nmsg::Key("common:errors.reveal_failed", {{"path", folder.string()}, {"detail", errText(e)}}));
  return success();
}

FERRY_OPERATION(PauseDownloadItem) {
  int64_t id = int64_t(argId(argMap(args), "id"));
  auto db = database::handle();
  if (!db) return keyFailure("common:errors.database_not_initialized");
  ItemLookup found = lookUpItem(db, id, true, false);
  if (!found.failure.is_null()) return found.failure;
  const auto& item = found.item;
  auto& task = found.task;
  if (Err e = database::setItemStatus(*db, id, "cancelled")) return failure(errText(e));
  emitEvent("download:item:update",
            {{"taskId", item->TaskID}, {"messageId", item->MessageID}, {"status", "cancelled"}});
  if (task) showTask(*task);
  if (!task || task->Status != "downloading") removeCancelledPartials(item->TaskID);  // no run writes it
  if (task && task->Status == "downloading") {
    Err taskErr = database::markTaskCancelled(*db, item->TaskID);
    removeSpentExportFiles(db, item->TaskID);
    // Only the batch run of this item's task is stopped.
    if (auto client = tdl::NewClient())
      ignoreErr(client->CancelBatchOf(item->TaskID), "the task's run is not in the batch slot: none to stop");
    if (taskErr) return failure(errText(taskErr));
  }
  return success();
}

}  // namespace ferry

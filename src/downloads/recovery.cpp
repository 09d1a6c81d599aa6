// "Resume all": every unfinished item of every task is moved into one new recovery task, whose
// items are downloaded again by one worker per account (one folder group after another, each in
// engine runs of bounded size that take the files of known chats as export files).
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unistd.h>

#include "core/args.h"
#include "platform/folders.h"
#include "platform/threads.h"
#include "core/purge.h"
#include "downloads/controls.h"
#include "downloads/item_plan.h"
#include "downloads/items.h"
#include "downloads/must_write.h"
#include "downloads/run_end.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/item_queries.h"
#include "core/db/models.h"
#include "core/db/settings.h"
#include "core/db/statuses.h"
#include "core/db/task_queries.h"
#include "core/downloadcfg.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/client.h"
#include "tdl/parser.h"

namespace ferry {

using database::Db;
using database::DownloadItem;
namespace fs = std::filesystem;

namespace {

std::string baseDownloadFolder() {
  std::string v = gocompat::trimSpace(database::GetConfig("downloadPath"));
  return resolveDownloadFolder(v.empty() ? "./downloads" : v);
}

std::string sourceTaskOf(const DownloadItem& it) {
  std::string s = gocompat::trimSpace(it.SourceTaskID);
  return s.empty() ? gocompat::trimSpace(it.TaskID) : s;
}

}  // namespace

// The tasks the items came from, each read once however many items name it (their chat and the
// folder they used).
std::optional<database::DownloadTask> RecoverySourceTasks::find(const std::string& taskId) {
  auto it = tasks_.find(taskId);
  if (it == tasks_.end()) {
    std::optional<database::DownloadTask> task;
    if (Err e = loadTask(db_, taskId, &task); e && !err_) err_ = e;
    it = tasks_.emplace(taskId, std::move(task)).first;
  }
  return it->second;
}

std::string RecoverySourceTasks::chatOf(const std::string& taskId) {
  auto it = chats_.find(taskId);
  if (it != chats_.end()) return it->second;
  std::string ref;
  if (auto t = find(taskId)) {
    ref = gocompat::trimSpace(t->Source);
    if (ref.rfind("chat:", 0) == 0) ref = gocompat::trimSpace(ref.substr(5));
  }
  return chats_.emplace(taskId, ref).first->second;
}

namespace {

bool isDecimalId(const std::string& s) {
  return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos && s != "0" &&
         s[0] != '0';
}

}  // namespace

RecoverySource recoverySourceOf(const DownloadItem& it, RecoverySourceTasks& tasks) {
  RecoverySource out;
  out.msg = it.MessageID;
  // An item that names its chat and message is fetched through an export file, whatever link it also
  // carries (the link a batch, a comment pass or a monitor job wrote names that same message).
  if (it.DialogID > 0 && it.MessageID > 0) {
    out.kind = RecoverySource::File;
    out.chatId = it.DialogID;
    return out;
  }
  if (!gocompat::isBlank(it.URL)) {
    out.text = engineValue(it.URL);
    if (!out.text.empty()) out.kind = RecoverySource::Link;
    return out;
  }
  if (it.DialogID != 0 || it.MessageID <= 0) return out;  // a chat the engine cannot be given, or no message
  std::string src = gocompat::trimSpace(it.SourceTaskID);
  std::string chat = src.empty() ? "" : engineValue(tasks.chatOf(src));
  if (chat.empty()) return out;
  if (isDecimalId(chat)) {
    out.kind = RecoverySource::File;
    out.chatId = gocompat::atoi(chat).value_or(0);
  } else {
    out.kind = RecoverySource::Chat;
    out.text = chat;
  }
  return out;
}

namespace {

// The command-line bytes a source adds to a chunk that does not hold its chat (or link) yet, and
// those each further message of that chat adds.
size_t firstCost(const RecoverySource& s, size_t filePathBytes) {
  switch (s.kind) {
    case RecoverySource::Link: return s.text.size() + 4;       // "-u", the link, two NULs
    case RecoverySource::File: return filePathBytes + 4;       // "-f" and the file's path
    case RecoverySource::Chat: return s.text.size() + 8 + 21;  // "-c", the chat, "-m", an id
    case RecoverySource::None: break;
  }
  return 0;
}

std::string sourceKey(const RecoverySource& s) {
  switch (s.kind) {
    case RecoverySource::Link: return "u" + s.text;
    case RecoverySource::File: return "f" + std::to_string(s.chatId) + ":" + std::to_string(s.msg);
    case RecoverySource::Chat: return "c" + std::to_string(s.msg) + ":" + s.text;
    case RecoverySource::None: break;
  }
  return "";
}

void addSource(RecoveryChunk& c, const RecoverySource& s) {
  switch (s.kind) {
    case RecoverySource::Link: c.links.push_back(s.text); break;
    case RecoverySource::File: c.files[s.chatId].push_back(s.msg); break;
    case RecoverySource::Chat: c.chats[s.text].push_back(s.msg); break;
    case RecoverySource::None: return;
  }
  c.sources++;
}

bool chunkHolds(const RecoveryChunk& c, const RecoverySource& s) {
  if (s.kind == RecoverySource::File) return c.files.count(s.chatId) > 0;
  if (s.kind == RecoverySource::Chat) return c.chats.count(s.text) > 0;
  return false;
}

}  // namespace

std::vector<RecoveryChunk> chunkRecoverySources(const std::vector<RecoverySource>& sources,
                                                const RecoveryChunking& limits, std::vector<size_t>* withoutSource) {
  std::vector<RecoveryChunk> chunks;
  std::unordered_map<std::string, size_t> chunkOfKey;  // an item the engine fetches already: its chunk
  // "<tmp>/FRY-export-recovery-XXXXXX.json", its length known without making the folder.
  size_t filePathBytes = platform::dataDir().size() + 4 + 32;
  int most = std::max(1, limits.items);
  for (size_t i = 0; i < sources.size(); i++) {
    const RecoverySource& s = sources[i];
    if (s.kind == RecoverySource::None) {
      if (withoutSource) withoutSource->push_back(i);
      continue;
    }
    // The same file twice (two items of one message) goes with the run that fetches it.
    std::string key = sourceKey(s);
    if (auto found = chunkOfKey.find(key); found != chunkOfKey.end()) {
      chunks[found->second].items.push_back(i);
      continue;
    }
    bool fresh = chunks.empty() || chunks.back().sources >= most;
    size_t cost = firstCost(s, filePathBytes);
    if (!fresh) {
      const RecoveryChunk& last = chunks.back();
      if (chunkHolds(last, s)) cost = s.kind == RecoverySource::Chat ? std::to_string(s.msg).size() + 1 : 0;
      fresh = last.argBytes + cost > limits.argBytes;
    }
    if (fresh) {
      chunks.emplace_back();
      cost = firstCost(s, filePathBytes);
    }
    RecoveryChunk& c = chunks.back();
    c.items.push_back(i);
    c.argBytes += cost;
    addSource(c, s);
    chunkOfKey.emplace(std::move(key), chunks.size() - 1);
  }
  return chunks;
}

namespace {

// The change a record of a recovery run makes of its file's items: what every run makes of it, a
// file that may not be downloaded counting among the failures.
ItemChange recoveryChange(const tdl::ProgressInfo& p) {
  ItemChange c;
  if (p.Event == "file.progress") {
    c.status = "downloading";
    if (p.Progress > 0) c.progress = std::clamp(p.Progress, 0.0, 100.0);
    if (p.TotalBytes > 0) c.size = p.TotalBytes;
    return c;
  }
  c = fileEndChange(p);
  c.onlyOpen = false;
  if (c.status == "no_permission") c.status = "failed";
  return c;
}

// The progress callback of a recovery run: the record's items among the plan's, their change, and one
// more finished file of the task for each that ends well (a count of one row, never a recount).
void updateRecoveryItem(const std::string& taskId, ItemPlan& plan, const tdl::ProgressInfo& p) {
  ItemChange c = recoveryChange(p);
  if (c.empty()) return;
  auto db = database::handle();
  bool wrote = false;
  applyPlanRecord(plan, taskId, p, c, [&](const ItemChange& change) {
    if (!change.completed) return;
    wrote = true;
    if (change.status && database::isFinishedItemStatus(*change.status))
      ignoreErr(database::countFinishedFile(*db, taskId),
                "the counters are a summary; the recovery's end counts again");
  });
  if (wrote) emitAfterCommit("download:task:update", {{"taskId", taskId}, {"status", "downloading"}});
}

// The last fault that ended a run of the recovery early: the task's reason when it pauses.
struct RecoveryFault {
  std::mutex mu;
  RunFault fault;
  void note(const RunFault& f) {
    std::lock_guard lk(mu);
    fault = f;
  }
  RunFault get() {
    std::lock_guard lk(mu);
    return fault;
  }
};

struct RecoveryRun {
  std::string taskId;
  std::string baseFolder;
  bool skipSame = false;
  std::shared_ptr<RecoveryFault> fault = std::make_shared<RecoveryFault>();
};

using FolderGroups = std::map<std::string, std::vector<DownloadItem>>;

std::vector<int64_t> allIdsOf(const FolderGroups& groups) {
  std::vector<int64_t> out;
  for (const auto& [_, items] : groups)
    for (const auto& it : items) out.push_back(int64_t(it.ID));
  return out;
}

// The export files of one chunk's run ("FRY-export-recovery-*.json", one per chat: its id and its
// messages' ids, as the batch's export file), removed when the run is over. A crash leaves them
// to the start-up clean-up.
struct ChunkFiles {
  std::vector<std::string> paths;
  ChunkFiles() = default;
  ChunkFiles(const ChunkFiles&) = delete;
  ChunkFiles& operator=(const ChunkFiles&) = delete;
  ~ChunkFiles() {
    for (const auto& p : paths) ::unlink(p.c_str());
  }
};

Err writeChunkFiles(const RecoveryChunk& c, ChunkFiles* out) {
  for (const auto& [chat, ids] : c.files) {
    std::string text = "{\"id\":" + std::to_string(chat) + ",\"messages\":[";
    text.reserve(text.size() + ids.size() * 20);
    for (size_t i = 0; i < ids.size(); i++) {
      if (i > 0) text += ',';
      text += "{\"id\":";
      text += std::to_string(ids[i]);
      text += '}';
    }
    text += "]}";
    std::string path;
    if (Err e = createTempFile("FRY-export-recovery-", text, &path))
      return makeError("write the message list of a recovery run: " + errText(e));
    out->paths.push_back(std::move(path));
  }
  return nullptr;
}

// The options of one chunk's run into folder; its records reach the chunk's items.
tdl::DownloadOptions chunkRunOptions(const RecoveryRun& run, const std::string& ns, const std::string& folder,
                                     const RecoveryChunk& c, const ChunkFiles& files) {
  tdl::DownloadOptions o;
  o.Namespace = ns;
  o.URLs = c.links;
  o.JSONFiles = files.paths;
  if (!c.files.empty()) o.ExportMessages = int(c.files.begin()->second.size());
  for (const auto& [chat, ids] : c.chats) {
    std::string expr;
    for (int64_t id : ids) expr += (expr.empty() ? "" : ",") + std::to_string(id);
    o.Chats.push_back(chat);
    o.MsgExprs.push_back(std::move(expr));
  }
  o.Dir = folder;
  o.TaskID = run.taskId;
  o.StopAfterFiles = true;
  o.ExpectedFiles = c.sources;
  o.SkipSame = run.skipSame;
  o.Concurrent = downloadcfg::Concurrency(0);
  o.BufferSize = 12;
  o.LogFormat = "json";
  o.ProgressInterval = "500ms";
  std::string taskId = run.taskId;
  o.OverallProgressCallback = [taskId](const tdl::OverallProgressInfo& p) { emitOverallSpeed(taskId, p); };
  return o;
}

// One folder group of an account, a run at a time. False when the task was cancelled.
bool runRecoveryGroup(const RecoveryRun& run, const std::string& ns, const std::string& folderName,
                      const std::vector<DownloadItem>& items, RecoverySourceTasks& tasks) {
  auto db = database::handle();
  std::vector<PlanItem> planItems;
  std::vector<int64_t> withoutIds;
  for (const auto& it : items) {
    RecoverySource source = recoverySourceOf(it, tasks);
    if (source.kind == RecoverySource::None)
      withoutIds.push_back(int64_t(it.ID));
    else
      planItems.push_back(planItemOf(it, source));
  }
  markRunItems(run.taskId, withoutIds, "failed", itemReason("common:errors.item_no_source"));
  if (planItems.empty()) return true;
  std::string folder = run.baseFolder;
  if (!gocompat::isBlank(folderName)) folder = (fs::path(folder) / folderName).string();
  // A folder the rule refuses is not made: its runs end at the engine's door with the reason.
  ignoreErr(prepareDownloadFolder(folder), "the runs into it end with the reason");

  auto plan = std::make_shared<ItemPlan>(std::move(planItems));
  std::shared_ptr<FolderWatch> watch;
  PlanRuns runs;
  runs.taskId = run.taskId;
  runs.folder = folder;
  runs.limits = downloadTimings().recoveryRuns;
  Err readErr;  // a status that cannot be read ends the runs with its reason
  runs.goOn = [&] {
    std::string status;
    if (Err e = taskStatusOf(db, run.taskId, &status)) readErr = e;
    return !readErr && status != "cancelled" && status != "paused" && !(watch && watch->fault());
  };
  runs.run = [&](const ItemPlan::Run& r, bool leaveToOthers) -> Err {
    ChunkFiles files;
    if (Err e = writeChunkFiles(r.chunk, &files)) return e;
    tdl::DownloadOptions o = chunkRunOptions(run, ns, folder, r.chunk, files);
    o.SkipSame = o.SkipSame || leaveToOthers;
    watch = std::make_shared<FolderWatch>(folder, [ns] {
      if (auto client = tdl::NewClient()) client->CancelSinglesOf(ns);
    });
    std::string taskId = run.taskId;
    o.ProgressCallback = [taskId, plan, w = watch](const tdl::ProgressInfo& p) {
      if (!w->absorbs(p)) updateRecoveryItem(taskId, *plan, p);
    };
    groupWritesPerRead(o);
    log::info("recovery %s: %zu files in %s: %zu links, %zu message lists, %zu chats", taskId.c_str(), r.items.size(),
              folder.c_str(), r.chunk.links.size(), r.chunk.files.size(), r.chunk.chats.size());
    return downloadWithBusyRetry(o);
  };
  runs.refused = [&](const tdl::EngineReason& why, size_t failed) {
    log::warn("recovery %s: %zu files of a chat the account cannot use fail: %s", run.taskId.c_str(), failed,
              why.args.value("detail", std::string()).c_str());
  };
  Err err = runPlan(*plan, runs);
  if (!err) err = readErr;

  std::vector<int64_t> open;
  for (size_t i : plan->openItems()) open.push_back(plan->item(i).rowId);
  if (auto fault = watch ? watch->fault() : std::nullopt) {
    // The folder takes no more files: the task pauses with the reason, and its later runs wait.
    RunFault f = folderFault(*fault);
    markRunItems(run.taskId, open, "paused", f.message);
    run.fault->note(f);
    endRun({RunKind::Recovery, run.taskId}, {nullptr, watch.get()}, dbNow());
    return true;
  }
  std::string status;
  if (Err e = taskStatusOf(db, run.taskId, &status); e && !err) err = e;
  if (status == "cancelled") {
    markRunItems(run.taskId, open, "cancelled");
    return false;
  }
  if (status == "paused") {
    markRunItems(run.taskId, open, "paused");
    return true;
  }
  if (!err) return true;
  // A run that ended early (the engine's own error, a signal, busy storage, an engine that did not
  // start) is no failure of its files: they wait for the next resume, and the task tells why.
  RunFault f = runFaultOf(err);
  markRunItems(run.taskId, open, "paused", f.empty() ? std::nullopt : std::optional<std::string>(f.message));
  if (f.empty()) return true;
  log::warn("recovery %s: a run into %s ended early: %s", run.taskId.c_str(), folder.c_str(), f.words.c_str());
  run.fault->note(f);
  return true;
}

void runRecoveryAccount(const RecoveryRun& run, uint64_t accountId, const FolderGroups& groups) {
  auto db = database::handle();
  if (!db) return;
  std::string status, ns;
  Err readErr = taskStatusOf(db, run.taskId, &status);
  if (!readErr) readErr = storedNamespaceOf(db, accountId, &ns);
  if (readErr) {
    // What cannot be read leaves the account's items open: the recovery pauses with the reason.
    RunFault f = runFaultOf(readErr);
    markRunItems(run.taskId, allIdsOf(groups), "paused", f.message);
    run.fault->note(f);
    return;
  }
  if (status == "cancelled") return;
  if (status == "paused") {
    markRunItems(run.taskId, allIdsOf(groups), "paused");
    return;
  }
  ns = gocompat::trimSpace(ns);
  if (ns.empty()) {
    // No account (or none with a namespace) can fetch these items any more.
    markRunItems(run.taskId, allIdsOf(groups), "failed", itemReason("common:errors.account_or_namespace_invalid"));
    return;
  }
  NamespaceHold hold(ns, "recovery");
  if (Err e = hold.acquire()) {
    // An account busy for longer than the lock waits: its items wait for the next resume.
    RunFault f = namespaceTimeoutFault(ns, e);
    markRunItems(run.taskId, allIdsOf(groups), "paused", f.message);
    run.fault->note(f);
    return;
  }
  RecoverySourceTasks tasks(db);
  for (const auto& [folderName, items] : groups) {
    if (!runRecoveryGroup(run, ns, folderName, items, tasks)) return;
    if (tasks.readErr()) {
      // The items' sources could not all be read: what is left open waits for a resume.
      run.fault->note(runFaultOf(tasks.readErr()));
      return;
    }
  }
}

std::mutex gResumeAllMu;

// A recovery task whose items are still open runs again as it is: "downloading", its items waiting
// again without the reason an earlier run left them with.
Err restartRecoveryTask(const std::shared_ptr<Db>& db, const std::string& taskId) {
  int64_t changed = 0;
  Err e = db->transaction([&]() -> Err {
    if (Err e = database::updateTaskUnlessStopped(
            *db, taskId, {{"status", std::string("downloading")}, {"error", std::string()}}, &changed))
      return e;
    if (changed == 0) return makeError("the task was cancelled or superseded");
    return database::markTaskItems(*db, taskId, database::kOpenItemSql, "waiting", std::nullopt, nullptr,
                                   std::string());
  });
  if (!e) emitEvent("download:task:update", {{"taskId", taskId}, {"status", "downloading"}});
  return e;
}

}  // namespace

std::vector<DownloadItem> collectRecoveryItems(const std::shared_ptr<Db>& db, Err* err) {
  std::vector<DownloadItem> out;
  if (err) *err = nullptr;
  if (!db) {
    if (err) *err = database::notInitialized();
    return out;
  }
  // Items whose task still has a working worker (waiting for its lock, or in its comment pass), and
  // work a live worker of this process owns, stay where they are.
  Err e = database::eachRecoverableItem(*db, [&](DownloadItem&& it) {
    if (!isLiveItem(int64_t(it.ID)) && !isLiveTask(it.TaskID)) out.push_back(std::move(it));
  });
  if (e) {
    if (err) *err = e;
    out.clear();
  }
  return out;
}

std::string createRecoveryTask(const std::shared_ptr<Db>& db, const std::vector<DownloadItem>& items, Err* err) {
  if (err) *err = nullptr;
  if (!db || items.empty()) {
    if (err) *err = makeError("no recovery items");
    return "";
  }
  std::string folder = baseDownloadFolder();
  ignoreErr(prepareDownloadFolder(folder), "ResumeAllDownloads checked it");

  std::vector<int64_t> ids;
  uint64_t accountId = 0;
  std::set<std::string> touched, sources;
  for (const auto& it : items) {
    ids.push_back(int64_t(it.ID));
    if (accountId == 0 && it.AccountID != 0) accountId = it.AccountID;
    if (std::string t = gocompat::trimSpace(it.TaskID); !t.empty()) touched.insert(t);
    if (std::string s = sourceTaskOf(it); !s.empty()) sources.insert(s), touched.insert(s);
  }

  database::DownloadTask task;
  task.TaskID = newUUID();
  task.AccountID = accountId;
  task.Type = "recovery";
  task.Source = "recovery";
  task.Status = "downloading";
  task.TotalFiles = int64_t(items.size());
  task.DownloadPath = folder;
  json srcIds = json::array();
  for (const auto& s : sources) {
    srcIds.push_back(s);
    std::optional<database::DownloadTask> t;
    if (Err e = loadTask(db, s, &t)) {
      *err = e;
      return "";
    }
    if (t && t->SkipSame) task.SkipSame = true;
  }
  task.SourceTaskIDs = srcIds.dump();
  task.CreatedAt = database::now();
  task.StartedAt = task.CreatedAt;

  // The new task, the moves and the superseding of the tasks the items came from stand or fall
  // together.
  Err e = db->transaction([&]() -> Err {
    if (Err e = database::insertRecord(*db, task)) return e;
    if (Err e = database::moveItemsToTask(*db, task.TaskID, ids)) return e;
    for (const auto& t : touched) {
      recalcDownloadTaskCounters(db, t);
      if (Err e = database::supersedeTask(*db, t)) return e;
    }
    return nullptr;
  });
  if (e) {
    if (err) *err = e;
    return "";
  }
  removeSpentExportFiles(db);  // of the superseded batches
  return task.TaskID;
}

std::string recoveryFolderName(RecoverySourceTasks& tasks, const std::string& baseFolder, const DownloadItem& item) {
  std::string name;
  if (std::string src = gocompat::trimSpace(item.SourceTaskID); !src.empty()) {
    if (auto t = tasks.find(src)) {
      std::string source = gocompat::trimSpace(t->Source);
      if (source.rfind("chat:", 0) == 0) {
        name = gocompat::trimSpace(source.substr(5));
        if (name == "__saved__" || name == "Saved Messages") name = "Saved Messages";
      }
      if (name.empty() && !t->DownloadPath.empty()) {
        auto clean = [](const std::string& p) {
          fs::path c = fs::path(p).lexically_normal();
          if (c.has_relative_path() && c.filename().empty()) c = c.parent_path();
          return c;
        };
        fs::path dp = clean(t->DownloadPath), base = clean(baseFolder);
        if (dp != base && dp.parent_path() == base) name = dp.filename().string();
      }
    }
  }
  if (name.empty()) {
    if (auto u = gocompat::parseURL(gocompat::trimSpace(item.URL)); u && !gocompat::isBlank(item.URL)) {
      std::string p = u->path;
      size_t b = p.find_first_not_of('/'), e = p.find_last_not_of('/');
      p = b == std::string::npos ? "" : p.substr(b, e - b + 1);
      size_t slash = p.find('/');
      std::string first = p.substr(0, slash);
      if (first == "c") {
        if (slash != std::string::npos) {
          std::string rest = p.substr(slash + 1);
          name = rest.substr(0, rest.find('/'));
        }
      } else {
        name = first;
      }
    } else if (item.DialogID != 0) {
      name = std::to_string(item.DialogID);
    }
  }
  return sanitizeFolderName(name);
}

void runRecoveryTask(const std::string& taskId) {
  struct Live {
    std::string id;
    ~Live() { markLiveTask(id, false); }
  } live{taskId};
  auto db = database::handle();
  if (!db) return;
  RunTask t{RunKind::Recovery, taskId};
  std::optional<database::DownloadTask> task;
  if (Err e = loadTask(db, taskId, &task)) {
    endRun(t, {e}, dbNow());  // paused with the read's reason
    return;
  }
  if (!task) return;
  RecoveryRun run{taskId, resolveDownloadFolder(gocompat::trimSpace(task->DownloadPath)), task->SkipSame};
  if (run.baseFolder.empty()) run.baseFolder = baseDownloadFolder();

  std::vector<DownloadItem> items;
  if (Err e = database::readTaskItemSources(*db, taskId, &items)) {
    // A recovery that cannot go on pauses with the reason; "resume all" gathers its items again.
    endRun(t, {e}, dbNow());
    return;
  }
  bool chatFolders = lowerTrim(database::GetConfig("createChatFolders")) == "true";
  auto groups = std::make_shared<std::map<uint64_t, FolderGroups>>();
  {
    RecoverySourceTasks tasks(db);
    for (auto& it : items) {
      std::string folder = chatFolders ? recoveryFolderName(tasks, run.baseFolder, it) : "";
      (*groups)[it.AccountID][folder].push_back(std::move(it));
    }
    if (tasks.readErr()) {
      endRun(t, {tasks.readErr()}, dbNow());
      return;
    }
  }
  items = {};

  std::vector<std::thread> workers;
  for (const auto& [accountId, folders] : *groups) {
    std::thread w;
    if (Err e =
            platform::startThread(&w, [run, groups, id = accountId] { runRecoveryAccount(run, id, groups->at(id)); })) {
      // That account's items stay open: the recovery pauses with the reason, and a resume runs them.
      log::warn("recovery %s: no worker for account %llu: %s", run.taskId.c_str(), (unsigned long long)accountId,
                errText(e).c_str());
      run.fault->note(runFaultOf(i18nmsg::Wrap("common:errors.worker_start_failed", json::object(), e)));
      continue;
    }
    workers.push_back(std::move(w));
  }
  for (auto& w : workers) w.join();

  closeRun(t, dbNow(), run.fault->get());
}

FERRY_OPERATION(ResumeAllDownloads) {
  auto db = database::handle();
  if (!db) return failure(i18nmsg::Key("common:errors.database_not_initialized"));
  // One gathering at a time: two calls never move the same items.
  std::lock_guard lk(gResumeAllMu);
  int64_t downloading = 0;
  if (Err e = database::countDownloadingTasks(*db, &downloading)) return failure(errText(e));
  // Counted as every call shows them: a task whose run is over while the database has not taken its
  // end yet does not hold it back.
  int64_t shown = 0;
  if (Err e = shownStatusCount(*db, "downloading", downloading, &shown)) return failure(errText(e));
  if (shown > 0) return success();
  Err err;
  auto items = collectRecoveryItems(db, &err);
  if (err) return failure(errText(err));
  if (items.empty()) return failure(i18nmsg::Key("messages.no_content"));
  // Items a recovery task holds already go on in that task; the others gather in a new one.
  std::vector<DownloadItem> gathered;
  std::vector<std::string> resumed;
  {
    RecoverySourceTasks tasks(db);
    for (auto& it : items) {
      auto t = tasks.find(it.TaskID);
      if (t && t->Type == "recovery") {
        if (std::find(resumed.begin(), resumed.end(), it.TaskID) == resumed.end()) resumed.push_back(it.TaskID);
      } else {
        gathered.push_back(std::move(it));
      }
    }
    if (tasks.readErr()) return failure(errText(tasks.readErr()));
  }
  // The folder the gathered items go to is checked before anything is moved.
  if (!gathered.empty())
    if (Err refused = checkDownloadFolder(baseDownloadFolder())) return failure(errText(refused));
  std::vector<std::string> started;
  for (const auto& id : resumed)
    if (Err e = restartRecoveryTask(db, id))
      log::warn("recovery %s: not resumed: %s", id.c_str(), errText(e).c_str());
    else
      started.push_back(id);
  if (!gathered.empty()) {
    std::string taskId = createRecoveryTask(db, gathered, &err);
    if (err) return failure(errText(err));
    emitEvent("download:task:update", {{"taskId", taskId}, {"status", "downloading"}});
    log::info("recovery %s: %zu items gathered", taskId.c_str(), gathered.size());
    started.insert(started.begin(), taskId);
  }
  if (started.empty()) return failure(errText(err ? err : makeError("no recovery task could be resumed")));
  json refused;
  for (const auto& id : started) {
    markLiveTask(id, true);
    if (Err e = startDownloadWorker([id] { runRecoveryTask(id); })) {
      markLiveTask(id, false);
      refused = workerRefused({RunKind::Recovery, id}, e);
    }
  }
  if (!refused.is_null()) return refused;
  return success({{"taskId", started.front()}});
}

}  // namespace ferry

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
#include "core/purge.h"
#include "downloads/controls.h"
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

std::vector<int64_t> idsOf(const std::vector<DownloadItem>& items) {
  std::vector<int64_t> ids;
  ids.reserve(items.size());
  for (const auto& it : items) ids.push_back(int64_t(it.ID));
  return ids;
}

}  // namespace

// The tasks the items came from, each read once however many items name it (their chat and the
// folder they used).
std::optional<database::DownloadTask> RecoverySourceTasks::find(const std::string& taskId) {
  auto it = tasks_.find(taskId);
  if (it == tasks_.end()) it = tasks_.emplace(taskId, loadTask(db_, taskId)).first;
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

std::vector<RecoveryChunk> chunkRecoveryItems(const std::vector<DownloadItem>& items,
                                              const std::vector<RecoverySource>& sources,
                                              const RecoveryChunking& limits, std::vector<size_t>* withoutSource) {
  std::vector<RecoveryChunk> chunks;
  std::unordered_map<std::string, size_t> chunkOfKey;             // an item the engine fetches already: its chunk
  size_t filePathBytes = platform::programTempDir().size() + 32;  // "<tmp>/FRY-export-recovery-XXXXXX.json"
  int most = std::max(1, limits.items);
  for (size_t i = 0; i < items.size(); i++) {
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

// The items of one chunk's run, found by the chat and message of a record's key: the item of the
// key's chat first, items without a chat next (any chat when the key's chat is 0). Of two items that
// fit one key alike (two links to message 5 of two chats), the first not yet ended. Items that name
// the same file (twins: the run fetches it once) form a ring, so the file's end reaches each.
class ChunkItems {
 public:
  struct Entry {
    int64_t rowId = 0;
    size_t twin = 0;  // the next item of the same file; itself when it has none
    bool ended = false;
  };
  ChunkItems(const std::vector<DownloadItem>& items, const std::vector<RecoverySource>& sources,
             const std::vector<size_t>& chunk) {
    entries_.reserve(chunk.size());
    std::unordered_map<std::string, size_t> lastOfKey;
    for (size_t i : chunk) {
      const DownloadItem& it = items[i];
      size_t at = entries_.size();
      entries_.push_back({int64_t(it.ID), at});
      auto [last, fresh] = lastOfKey.try_emplace(sourceKey(sources[i]), at);
      if (!fresh) {
        // Into the ring after the key's last item.
        std::swap(entries_[at].twin, entries_[last->second].twin);
        last->second = at;
      }
      anyChat_.emplace(it.MessageID, at);
      if (it.DialogID == 0)
        noChat_.emplace(it.MessageID, at);
      else
        byChat_.emplace(ChatMessage{it.DialogID, it.MessageID}, at);
    }
  }
  Entry* find(int64_t chat, int64_t msg) {
    if (chat == 0) return pick(anyChat_.equal_range(msg));
    if (Entry* e = pick(byChat_.equal_range(ChatMessage{chat, msg}))) return e;
    return pick(noChat_.equal_range(msg));
  }
  Entry& twinOf(const Entry& e) { return entries_[e.twin]; }

 private:
  struct ChatMessage {
    int64_t chat, msg;
    bool operator==(const ChatMessage&) const = default;
  };
  struct Hash {
    size_t operator()(const ChatMessage& k) const {
      return std::hash<int64_t>()(k.chat) * 1000003u ^ std::hash<int64_t>()(k.msg);
    }
  };
  template <class Range>
  Entry* pick(Range r) {
    Entry* first = nullptr;
    for (auto it = r.first; it != r.second; ++it) {
      Entry* e = &entries_[it->second];
      if (!e->ended) return e;
      if (!first) first = e;
    }
    return first;
  }
  std::vector<Entry> entries_;
  std::unordered_multimap<ChatMessage, size_t, Hash> byChat_;
  std::unordered_multimap<int64_t, size_t> noChat_, anyChat_;
};

// The progress callback of one chunk's run: the record's item among the chunk's, its change, and
// one more finished file of the task when the item ends well (a count of one row, never a recount).
void updateRecoveryItem(const std::string& taskId, ChunkItems& items, const tdl::ProgressInfo& p) {
  std::string key = gocompat::trimSpace(p.MsgKey);
  size_t colon = key.find(':');
  if (key.empty() || colon == std::string::npos) return;
  size_t next = key.find(':', colon + 1);
  int64_t chat = gocompat::atoi(gocompat::trimSpace(key.substr(0, colon))).value_or(0);
  int64_t msg = gocompat::atoi(key.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1))
                    .value_or(0);
  ChunkItems::Entry* match = items.find(chat, msg);
  if (!match) return;

  ItemChange c;
  const std::string& e = p.Event;
  if (e == "file.done" || e.rfind("file.skip", 0) == 0) {
    c.status = e == "file.done" ? "completed" : e == "file.skip.deleted" ? "deleted" : "exists";
    c.progress = 100.0;
    if (p.TotalBytes > 0) c.size = p.TotalBytes;
    if (!gocompat::isBlank(p.FullPath)) c.savedPath = p.FullPath;
    c.completed = true;
  } else if (e == "file.error" || e == "file.invalid") {
    c.status = "failed";
    c.completed = true;
  } else if (e == "file.progress") {
    c.status = "downloading";
    if (p.Progress > 0) c.progress = std::clamp(p.Progress, 0.0, 100.0);
    if (p.TotalBytes > 0) c.size = p.TotalBytes;
  } else {
    return;
  }
  auto db = database::handle();
  if (!c.completed) {
    applyItemChange(db, taskId, match->rowId, msg, c);
    return;
  }
  // The file's end is the end of every item that names it, each counted once among the finished.
  bool finished = database::isFinishedItemStatus(*c.status), wrote = false;
  ChunkItems::Entry* twin = match;
  do {
    if (!twin->ended) {
      twin->ended = true;
      if (applyItemChange(db, taskId, twin->rowId, msg, c) && finished)
        ignoreErr(database::countFinishedFile(*db, taskId),
                  "the counters are a summary; the recovery's end counts again");
      wrote = true;
    }
    twin = &items.twinOf(*twin);
  } while (twin != match);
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

// How one chunk's run ended for the chunks after it in its group.
enum class ChunkEnd { Next, GroupStopped, TaskCancelled };

ChunkEnd runRecoveryChunk(const RecoveryRun& run, const std::string& ns, const std::string& folder,
                          const std::vector<DownloadItem>& items, const std::vector<RecoverySource>& sources,
                          const RecoveryChunk& c) {
  auto db = database::handle();
  std::vector<int64_t> ids;
  ids.reserve(c.items.size());
  for (size_t i : c.items) ids.push_back(int64_t(items[i].ID));
  std::string status = taskStatusOf(db, run.taskId);
  if (status == "cancelled") return ChunkEnd::TaskCancelled;
  if (status == "paused") {
    markRunItems(run.taskId, ids, "paused");
    return ChunkEnd::Next;
  }
  ChunkFiles files;
  Err err = writeChunkFiles(c, &files);
  std::shared_ptr<FolderWatch> watch;
  if (!err) {
    tdl::DownloadOptions o = chunkRunOptions(run, ns, folder, c, files);
    auto chunkItems = std::make_shared<ChunkItems>(items, sources, c.items);
    watch = std::make_shared<FolderWatch>(folder, [ns] {
      if (auto client = tdl::NewClient()) client->CancelSinglesOf(ns);
    });
    std::string taskId = run.taskId;
    o.ProgressCallback = [taskId, chunkItems, watch](const tdl::ProgressInfo& p) {
      if (!watch->absorbs(p)) updateRecoveryItem(taskId, *chunkItems, p);
    };
    groupWritesPerRead(o);
    log::info("recovery %s: %zu files in %s: %zu links, %zu message lists, %zu chats", taskId.c_str(), ids.size(),
              folder.c_str(), c.links.size(), c.files.size(), c.chats.size());
    err = downloadWithBusyRetry(o);
  }
  if (auto fault = watch ? watch->fault() : std::nullopt) {
    // The folder takes no more files: the task pauses with the reason, and its later runs wait.
    markRunItems(run.taskId, ids, "paused");
    run.fault->note(folderFault(*fault));
    endRun({RunKind::Recovery, run.taskId}, {nullptr, watch.get()}, dbNow());
    return ChunkEnd::GroupStopped;
  }
  if (!err) {
    // A run that reported success finished what it could; what it left open failed.
    markRunItems(run.taskId, ids, "failed");
    return ChunkEnd::Next;
  }
  // A run that ended early (the engine's own error, a signal, busy storage, an engine that did not
  // start) is no failure of its files: they wait for the next resume, and the task tells why.
  status = taskStatusOf(db, run.taskId);
  markRunItems(run.taskId, ids, status == "cancelled" ? "cancelled" : "paused");
  if (status == "cancelled") return ChunkEnd::TaskCancelled;
  RunFault f = runFaultOf(err);
  if (f.empty() || status == "paused") return ChunkEnd::Next;
  log::warn("recovery %s: a run into %s ended early: %s", run.taskId.c_str(), folder.c_str(), f.words.c_str());
  run.fault->note(f);
  return ChunkEnd::GroupStopped;
}

// One folder group of an account, a chunk at a time. False when the task was cancelled.
bool runRecoveryGroup(const RecoveryRun& run, const std::string& ns, const std::string& folderName,
                      const std::vector<DownloadItem>& items, RecoverySourceTasks& tasks) {
  auto db = database::handle();
  std::vector<RecoverySource> sources;
  sources.reserve(items.size());
  for (const auto& it : items) sources.push_back(recoverySourceOf(it, tasks));
  std::vector<size_t> without;
  std::vector<RecoveryChunk> chunks = chunkRecoveryItems(items, sources, downloadTimings().recoveryRuns, &without);
  std::vector<int64_t> withoutIds;
  for (size_t i : without) withoutIds.push_back(int64_t(items[i].ID));
  markRunItems(run.taskId, withoutIds, "failed");
  if (chunks.empty()) return true;
  std::string folder = run.baseFolder;
  if (!gocompat::isBlank(folderName)) folder = (fs::path(folder) / folderName).string();
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (size_t k = 0; k < chunks.size(); k++) {
    switch (runRecoveryChunk(run, ns, folder, items, sources, chunks[k])) {
      case ChunkEnd::Next: continue;
      case ChunkEnd::TaskCancelled: return false;
      case ChunkEnd::GroupStopped:
        // What stopped this run would stop the next ones: the group's other files wait for a resume.
        markRunItems(run.taskId, idsOf(items), "paused");
        return true;
    }
  }
  return true;
}

void runRecoveryAccount(const RecoveryRun& run, uint64_t accountId, const FolderGroups& groups) {
  auto db = database::handle();
  if (!db) return;
  std::string status = taskStatusOf(db, run.taskId);
  if (status == "cancelled") return;
  if (status == "paused") {
    markRunItems(run.taskId, allIdsOf(groups), "paused");
    return;
  }
  std::string ns = gocompat::trimSpace(storedNamespaceOf(db, accountId));
  if (ns.empty()) {
    // No account (or none with a namespace) can fetch these items any more.
    markRunItems(run.taskId, allIdsOf(groups), "failed");
    return;
  }
  NamespaceHold hold(ns, "recovery");
  if (Err e = hold.acquire()) {
    // An account busy for longer than the lock waits: its items wait for the next resume.
    markRunItems(run.taskId, allIdsOf(groups), "paused");
    run.fault->note(namespaceTimeoutFault(ns, e));
    return;
  }
  RecoverySourceTasks tasks(db);
  for (const auto& [folderName, items] : groups)
    if (!runRecoveryGroup(run, ns, folderName, items, tasks)) return;
}

std::mutex gResumeAllMu;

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
  std::error_code ec;
  fs::create_directories(folder, ec);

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
    if (auto t = loadTask(db, s); t && t->SkipSame) task.SkipSame = true;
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
  auto task = loadTask(db, taskId);
  if (!task) return;
  RecoveryRun run{taskId, gocompat::trimSpace(task->DownloadPath), task->SkipSame};
  if (run.baseFolder.empty()) run.baseFolder = baseDownloadFolder();

  RunTask t{RunKind::Recovery, taskId};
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
  }
  items = {};

  std::vector<std::thread> workers;
  for (const auto& [accountId, folders] : *groups)
    workers.emplace_back([run, groups, id = accountId] { runRecoveryAccount(run, id, groups->at(id)); });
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
  if (shownStatusCount(*db, "downloading", downloading) > 0) return success();
  Err err;
  auto items = collectRecoveryItems(db, &err);
  if (err) return failure(errText(err));
  if (items.empty()) return failure(i18nmsg::Key("messages.no_content"));
  std::string taskId = createRecoveryTask(db, items, &err);
  if (err) return failure(errText(err));
  emitEvent("download:task:update", {{"taskId", taskId}, {"status", "downloading"}});
  log::info("recovery %s: %zu items gathered", taskId.c_str(), items.size());
  markLiveTask(taskId, true);
  startDownloadWorker([taskId] { runRecoveryTask(taskId); });
  return success({{"taskId", taskId}});
}

}  // namespace ferry

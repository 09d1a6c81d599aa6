// `StartBatchDownload`: exports the selected messages of a chat through a filter, stores one batch
// task with one item per exported message and starts the batch worker.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include <openssl/rand.h>
#include <unistd.h>

#include "core/args.h"
#include "downloads/task_helpers.h"
#include "downloads/file_claims.h"
#include "downloads/items.h"
#include "downloads/must_write.h"
#include "downloads/run_end.h"
#include "downloads/reply_files.h"
#include "downloads/batch.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/models.h"
#include "core/db/settings.h"
#include "core/db/task_queries.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/client.h"
#include "tdl/export.h"
#include "tdl/saved_messages.h"

namespace ferry {

bool isKeywordSeparator(char32_t c) { return c == U'\n' || c == U',' || c == U';' || c == 0xFF0C || c == 0xFF1B; }

std::vector<std::string> splitKeywords(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  std::vector<std::string> out;
  std::string field;
  auto flush = [&] {
    std::string t = gocompat::trimSpace(field);
    if (!t.empty()) out.push_back(t);
    field.clear();
  };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The two full-width separators are three bytes each: EF BC 8C and EF BC 9B.
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBC &&
        (static_cast<unsigned char>(s[i + 2]) == 0x8C || static_cast<unsigned char>(s[i + 2]) == 0x9B)) {
      flush();
      i += 3;
      continue;
    }
    if (c < 0x80 && isKeywordSeparator(c)) {
      flush();
      i++;
      continue;
    }
    field += s[i++];
  }
  flush();
  return out;
}

namespace {

// A text put between double quotes of a filter expression: control characters dropped, "\" doubled,
// then every double quote escaped.
std::string filterLiteral(const std::string& s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) continue;
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '"')
      out += "\\\"";
    else
      out += ch;
  }
  return out;
}

std::string joinClauses(const std::vector<std::string>& clauses) {
  std::string out;
  for (size_t i = 0; i < clauses.size(); i++) out += (i ? " || " : "") + clauses[i];
  return out;
}

}  // namespace

std::string buildExportFilter(const std::string& fileTypes, const std::string& includeText,
                              const std::string& excludeText) {
  std::vector<std::string> groups;
  if (!gocompat::isBlank(fileTypes)) {
    std::vector<std::string> clauses;
    size_t start = 0;
    for (;;) {
      size_t comma = fileTypes.find(',', start);
      std::string part =
          gocompat::trimSpace(fileTypes.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!part.empty() && part[0] == '.') part.erase(0, 1);
      std::string lit = filterLiteral(part);
      if (!lit.empty()) clauses.push_back("Media.Name endsWith \"" + lit + "\"");
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (!clauses.empty()) groups.push_back("(" + joinClauses(clauses) + ")");
  }
  auto keywordGroup = [](const std::string& text) {
    std::vector<std::string> clauses;
    for (const auto& k : splitKeywords(text))
      if (std::string lit = filterLiteral(k); !lit.empty()) clauses.push_back("Message contains \"" + lit + "\"");
    return clauses;
  };
  if (!gocompat::isBlank(includeText))
    if (auto c = keywordGroup(includeText); !c.empty()) groups.push_back("(" + joinClauses(c) + ")");
  if (!gocompat::isBlank(excludeText))
    if (auto c = keywordGroup(excludeText); !c.empty()) groups.push_back("!(" + joinClauses(c) + ")");
  if (groups.empty()) return "true";
  std::string out;
  for (size_t i = 0; i < groups.size(); i++) out += (i ? " && " : "") + groups[i];
  return out;
}

std::string normalizeBatchChat(const std::string& chatId, bool* saved) {
  std::string ref = tdl::NormalizeChatID(chatId);
  if (!ref.empty() && ref[0] == '@') {
    ref.erase(0, 1);
  } else if (ref.find(std::string(kTelegramLinkHost) + "/") != std::string::npos) {
    if (std::string part = chatPartFromLink(ref); !part.empty()) ref = part;
  }
  std::string t = gocompat::trimSpace(ref);
  bool isSaved = t == "__saved__" || t == "Saved Messages";
  if (saved) *saved = isSaved;
  return isSaved ? "__saved__" : ref;
}

namespace {

bool plainUsername(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// Percent-encoding of one path segment (RFC 3986 unreserved characters stay).
std::string escapeSegment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += char(c);
    else
      out += '%', out += hex[c >> 4], out += hex[c & 15];
  }
  return out;
}

}  // namespace

std::string batchMessageLink(const std::string& ref, bool saved, int64_t chatId, int64_t messageId) {
  std::string base = std::string("https://") + kTelegramLinkHost + "/";
  std::string msg = std::to_string(messageId);
  if (saved) return "";
  if (!ref.empty() && ref.find_first_not_of("0123456789") == std::string::npos) return base + "c/" + ref + "/" + msg;
  if (!gocompat::isBlank(ref)) return base + (plainUsername(ref) ? ref : escapeSegment(ref)) + "/" + msg;
  if (chatId > 0) return base + "c/" + std::to_string(chatId) + "/" + msg;
  return "";
}

namespace {

// YYYY-MM-DD exactly, as a valid calendar date.
bool parseDay(const std::string& s, std::tm* out) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  if (m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > days[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
  *out = std::tm{};
  out->tm_year = y - 1900, out->tm_mon = m - 1, out->tm_mday = d, out->tm_isdst = -1;
  return true;
}

}  // namespace

bool dateRangeText(const std::string& startIn, const std::string& endIn, std::string* range, std::string* code) {
  std::string start = gocompat::trimSpace(startIn);
  if (start.empty()) return *code = "select_start_date", false;
  std::string end = gocompat::trimSpace(endIn);
  if (end.empty()) end = start;
  if (end < start) return *code = "end_date_error", false;
  std::tm a, b;
  if (!parseDay(start, &a) || !parseDay(end, &b)) return *code = "invalid_date_format", false;
  int64_t s = int64_t(std::mktime(&a));
  int64_t e = int64_t(std::mktime(&b)) + 86399;
  if (e < s) e = s;
  *range = std::to_string(s) + "," + std::to_string(e);
  return true;
}

int64_t averageSampleSize(const std::vector<int64_t>& all) {
  std::vector<int64_t> sizes;
  for (int64_t v : all)
    if (v > 0) sizes.push_back(v);
  if (sizes.empty()) return 0;
  size_t used = sizes.size();
  if (sizes.size() > 30) {
    used = 30;
    for (size_t k = 0; k < 30; k++) {
      uint64_t n = sizes.size() - k, r = 0;
      // Uniform in [0, n): reject the tail of the 64-bit range.
      uint64_t limit = UINT64_MAX - UINT64_MAX % n;
      bool ok = true;
      do {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) {
          ok = false;
          break;
        }
      } while (r >= limit);
      if (!ok) break;
      std::swap(sizes[k], sizes[k + r % n]);
    }
  }
  __int128 sum = 0;
  for (size_t i = 0; i < used; i++) sum += sizes[i];
  return int64_t(sum / __int128(used));
}

namespace {

// Keeps two requests from passing the running-batch check together.
std::atomic<bool> gBatchStarting{false};

// The start under way and whether the user cancelled it (CancelBatchStart): its export is ended, its
// wait between two attempts cut short, and no task is made.
struct StartCancel {
  std::mutex mu;
  std::condition_variable wake;
  bool cancelled = false;
};
StartCancel& startCancel() {
  static auto* s = new StartCancel();
  return *s;
}
bool startCancelled() {
  std::lock_guard lock(startCancel().mu);
  return startCancel().cancelled;
}
// Waits `d` unless the start is cancelled meanwhile; false when it was.
bool waitUnlessCancelled(std::chrono::nanoseconds d) {
  std::unique_lock lock(startCancel().mu);
  return !startCancel().wake.wait_for(lock, d, [] { return startCancel().cancelled; });
}
json cancelledStart() { return failure(i18nmsg::Key("common:errors.batch_start_cancelled")); }

// What the Batch screen shows while the start exports: the attempt that runs, or the wait after an
// attempt that found the engine's storage held by another run of the account (`attempt` is that
// attempt; the wait follows the last one too).
void emitStartPhase(const char* phase, int attempt, int attempts, std::chrono::nanoseconds wait = {}) {
  emitEvent("download:batch:start", {{"phase", phase},
                                     {"attempt", attempt},
                                     {"attempts", attempts},
                                     {"waitSeconds", std::chrono::duration_cast<std::chrono::seconds>(wait).count()}});
}

json codeFailure(const std::string& code) { return {{"success", false}, {"code", code}}; }

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The call's arguments.
struct BatchRequest {
  bool accountGiven = false;  // a positive accountId
  uint64_t accountId = 0;
  std::string chatIdArg, mode;
  int64_t limit = 0;
  std::string fileTypes, includeText, excludeText, startDate, endDate;
  bool skipDuplicate = false, downloadReplies = false;
};

BatchRequest readBatchRequest(const json& args) {
  const json& m = argMap(args);
  BatchRequest r;
  r.accountGiven = argNumber(m, "accountId") > 0;
  r.accountId = r.accountGiven ? uint64_t(argNumber(m, "accountId")) : 0;
  r.chatIdArg = argText(m, "chatId");
  r.mode = gocompat::trimSpace(argText(m, "mode"));
  r.limit = int64_t(argNumber(m, "limit"));
  r.fileTypes = argText(m, "fileTypes");
  r.includeText = argText(m, "includeText"), r.excludeText = argText(m, "excludeText");
  r.startDate = argText(m, "startDate"), r.endDate = argText(m, "endDate");
  r.skipDuplicate = argBool(m, "skipDuplicate");
  r.downloadReplies = argBool(m, "downloadReplies");
  return r;
}

// The export of the chat's selected messages into exportPath, tried 5 times while the engine's
// storage is busy; the failure to answer, or null.
json exportSelected(const BatchRequest& r, const std::string& ns, const std::string& ref, const std::string& rangeText,
                    const std::string& exportPath) {
  tdl::ExportRequest req;
  req.Namespace = ns;
  req.Chat = ref;
  req.Output = exportPath;
  if (r.mode == "date")
    req.Type = "time", req.Input = rangeText;
  else if (r.limit > 0)
    req.Type = "last", req.Input = std::to_string(r.limit);
  req.Filter = buildExportFilter(r.fileTypes, r.includeText, r.excludeText);
  req.WithContent = true;
  req.BatchStart = true;  // pause all, cancel all and CancelBatchStart end it
  req.StartCancelled = startCancelled;

  auto client = tdl::NewClient();
  if (!client) return failure(i18nmsg::Key("common:errors.kernel_missing"));
  auto te = std::chrono::steady_clock::now();
  Err exportErr;
  constexpr int kAttempts = 5;
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    if (startCancelled()) return cancelledStart();
    emitStartPhase("exporting", attempt, kAttempts);
    exportErr = client->ExportMessages(req).err;
    if (!exportErr || !isStorageBusyError(exportErr)) break;
    journalRun("warning", "batch_ns_busy_retry",
               {{"ns", ns}, {"attempt", attempt}, {"error", maskedArgText(exportErr)}}, "batch");
    auto wait = downloadTimings().busyRetryUnit * attempt;
    emitStartPhase("waiting", attempt, kAttempts, wait);
    if (!waitUnlessCancelled(wait)) return cancelledStart();
  }
  log::info("StartBatchDownload: export to %s type=%s input=%s filter=%s took %.1fms", exportPath.c_str(),
            req.Type.c_str(), req.Input.c_str(), req.Filter == "true" ? "no" : "yes", msSince(te));
  if (startCancelled()) return cancelledStart();
  if (exportErr) return failure(i18nmsg::Key("common:errors.export_failed", {{"error", maskedArgText(exportErr)}}));
  return nullptr;
}

// The batch's download folder: the configured one, with the chat's own folder inside when chat
// folders are on; the folder rule's refusal (of the configured one, else of the chat's) in err.
std::string batchFolder(const std::string& ref, bool saved, Err* err) {
  std::string folder = configuredDownloadFolder();
  if ((*err = checkDownloadFolder(folder))) return "";
  if (gocompat::trimSpace(database::GetConfig("createChatFolders")) == "true" && !gocompat::isBlank(ref))
    folder = (std::filesystem::path(folder) / sanitizeFolderName(saved ? "Saved Messages" : ref)).string();
  *err = checkDownloadFolder(folder);
  return folder;
}

// One item per exported message of the task.
std::vector<NewItem> batchItems(const std::string& taskId, uint64_t accountId, const tdl::ExportFile& file,
                                const std::string& ref, bool saved) {
  std::vector<NewItem> items;
  items.reserve(file.messages.size());
  std::string createdAt = dbNow();
  for (const auto& msg : file.messages) {
    NewItem it;
    it.TaskID = taskId;
    it.AccountID = accountId;
    it.DialogID = file.id;
    it.MessageID = msg.id;
    std::string clean = cleanFileName(msg.file);
    it.ExpectedName = std::to_string(file.id) + "_" + std::to_string(msg.id) + "_" + clean;
    it.Ext = fileExtension(clean);
    it.Size = msg.size;
    it.Text = msg.text;
    it.URL = batchMessageLink(ref, saved, file.id, msg.id);
    it.CreatedAt = createdAt;
    items.push_back(std::move(it));
  }
  return items;
}

// The batch task over the exported messages, "downloading", with its items and its export file, in
// one transaction (a task never stands without the items it counts); then its download:task:update.
Err storeBatchTask(const std::shared_ptr<database::Db>& db, const BatchRequest& r, const std::string& ref,
                   const tdl::ExportFile& file, bool saved, const std::string& folder, const std::string& exportPath,
                   std::string* taskId) {
  auto ti = std::chrono::steady_clock::now();
  database::DownloadTask task;
  task.TaskID = newUUID();
  task.AccountID = r.accountId;
  task.Type = "batch";
  task.Source = "chat:" + ref;
  task.Status = "downloading";
  task.TotalFiles = int64_t(file.messages.size());
  task.DownloadPath = folder;
  task.SkipSame = r.skipDuplicate;
  task.FileTypes = r.fileTypes;
  task.StatsJSON = gocompat::trimSpace(exportPath);
  task.CreatedAt = database::now();
  task.StartedAt = task.CreatedAt;
  std::vector<NewItem> items = batchItems(task.TaskID, r.accountId, file, ref, saved);
  if (Err e = db->transaction([&]() -> Err {
        if (Err e = database::insertRecord(*db, task)) return e;
        return insertItemRows(db, items);
      }))
    return e;
  log::info("StartBatchDownload: task and %zu items in %.1fms", items.size(), msSince(ti));
  *taskId = task.TaskID;
  emitEvent("download:task:update", {{"taskId", *taskId}, {"status", "downloading"}});
  return nullptr;
}

// The file goes with the answer unless a task came to own it.
struct ExportFileGuard {
  const std::string& path;
  bool owned = false;
  ~ExportFileGuard() {
    if (!owned) ::unlink(path.c_str());
  }
};

json startBatch(const json& args) {
  auto t0 = std::chrono::steady_clock::now();
  BatchRequest r = readBatchRequest(args);
  log::info("StartBatchDownload: account=%llu chat=%s mode=%s", (unsigned long long)r.accountId, r.chatIdArg.c_str(),
            r.mode.c_str());
  std::string trimmedChat = gocompat::trimSpace(r.chatIdArg);
  if (trimmedChat == "__saved__" || trimmedChat == "Saved Messages") r.downloadReplies = false;
  if (!r.accountGiven || trimmedChat.empty()) return failure(i18nmsg::Key("common:errors.invalid_parameters"));
  if (r.mode.empty()) r.mode = "quantity";

  auto db = database::handle();
  if (!db) return failure(i18nmsg::Key("common:errors.database_not_initialized"));
  bool expected = false;
  if (!gBatchStarting.compare_exchange_strong(expected, true))
    return failure(i18nmsg::Key("common:errors.batch_already_running"));
  {
    std::lock_guard lock(startCancel().mu);
    startCancel().cancelled = false;
  }
  struct Guard {
    ~Guard() { gBatchStarting = false; }
  } guard;
  std::vector<std::string> holders;
  // A batch whose run is over while the database has not taken its end yet holds no slot. A slot
  // that cannot be read is answered as the database's error.
  if (Err e = database::batchSlotTasks(*db, &holders)) return failure(errText(e));
  for (const auto& id : holders) {
    std::string stored;
    if (Err e = database::storedTaskStatus(*db, id, &stored)) return failure(errText(e));
    if (database::kBatchSlotTask.contains(shownTaskStatus(id, stored)))
      return failure(i18nmsg::Key("common:errors.batch_already_running"));
  }

  bool saved = false;
  std::string ref = normalizeBatchChat(r.chatIdArg, &saved);
  log::info("StartBatchDownload: chat %s -> %s", r.chatIdArg.c_str(), ref.c_str());
  std::string ns;
  if (Err e = storedNamespaceOf(db, r.accountId, &ns)) return failure(errText(e));
  if (gocompat::isBlank(ns)) return failure(i18nmsg::Key("common:errors.account_or_namespace_invalid"));
  std::string rangeText;
  if (r.mode == "date") {
    std::string code;
    if (!dateRangeText(r.startDate, r.endDate, &rangeText, &code)) return codeFailure(code);
  }

  // The folder is checked before anything is made: a refused one leaves no export and no task.
  Err refused;
  std::string folder = batchFolder(ref, saved, &refused), taskId;
  if (refused) return failure(errText(refused));

  std::string exportPath;
  if (Err e = createTempFile("FRY-export-filtered-", "", &exportPath))
    return failure(i18nmsg::Key("common:errors.export_failed", {{"error", errText(e)}}));
  ExportFileGuard exportGuard{exportPath};
  if (json f = exportSelected(r, ns, ref, rangeText, exportPath); !f.is_null()) return f;
  // An export that succeeded must leave a readable file; an empty batch is never made from one
  // that did not.
  Err readErr;
  auto file = tdl::readExportFile(exportPath, &readErr);
  if (!file)
    return failure(
        i18nmsg::Key("common:errors.export_failed",
                     {{"error", readErr ? i18nmsg::ArgText(readErr) : std::string("unreadable export file")}}));
  int count = int(file->messages.size());
  log::info("StartBatchDownload: %d messages read", count);
  // The engine's export names the chat the username is: links of it claim that chat's files.
  if (!saved && file->id != 0 && plainUsername(ref)) {
    std::string name = ref;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    noteChatOf(name, file->id);
  }
  std::vector<int64_t> sizes;
  sizes.reserve(file->messages.size());
  for (const auto& msg : file->messages) sizes.push_back(msg.size);
  int64_t avg = averageSampleSize(sizes);

  ignoreErr(prepareDownloadFolder(folder), "checked before the export");
  // A cancel that came while the file was read: no task. One that comes after the task is stored
  // is the task's own cancel (CancelBatchDownload).
  if (startCancelled()) return cancelledStart();
  if (Err e = storeBatchTask(db, r, ref, *file, saved, folder, exportPath, &taskId)) {
    log::warn("StartBatchDownload: task not stored: %s", errText(e).c_str());
    json f = failure(i18nmsg::Key("common:errors.create_task_failed"));
    f["error"] = errText(e);
    return f;
  }
  std::string chatName = saved ? "Saved Messages" : ref;
  if (r.mode == "date")
    journalRun("info", "batch_started_date", {{"chat", chatName}, {"range", rangeText}, {"types", r.fileTypes}},
               "batch");
  else
    journalRun("info", "batch_started_limit", {{"chat", chatName}, {"limit", r.limit}, {"types", r.fileTypes}},
               "batch");
  exportGuard.owned = true;

  BatchJob job{taskId, ns, exportPath, r.fileTypes, count, avg, folder, r.skipDuplicate, r.downloadReplies};
  if (Err e = startDownloadWorker([job] { runBatchWorker(job); })) return workerRefused({RunKind::Batch, taskId}, e);
  log::info("StartBatchDownload: task %s answered in %.1fms", taskId.c_str(), msSince(t0));
  return success({{"taskId", taskId}});
}

}  // namespace

FERRY_OPERATION(StartBatchDownload) { return startBatch(args); }

// Ends the start of a batch that is still exporting its chat (no task exists yet): its export is
// ended, a wait for the engine's storage cut short, and the start answers
// common:errors.batch_start_cancelled. `cancelled` is false when no start was under way.
FERRY_OPERATION(CancelBatchStart) {
  if (!gBatchStarting.load()) return success({{"cancelled", false}});
  {
    std::lock_guard lock(startCancel().mu);
    startCancel().cancelled = true;
  }
  startCancel().wake.notify_all();
  if (auto client = tdl::NewClient()) client->CancelBatchExport();
  log::info("StartBatchDownload: the start was cancelled");
  return success({{"cancelled", true}});
}

}  // namespace ferry

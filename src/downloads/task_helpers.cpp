// Small helpers shared by the download operations: folder names, readers of engine error texts,
// the namespace-lock failure of a task, storage-busy errors and the recount of a task's counters.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <re2/re2.h>
#include <sqlite3.h>
#include <uuid/uuid.h>

#include "downloads/task_helpers.h"
#include "downloads/must_write.h"
#include "core/purge.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/item_queries.h"
#include "core/db/models.h"
#include "core/db/journal.h"
#include "core/db/settings.h"
#include "platform/folders.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "support/redact.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/nslock.h"
#include "tdl/client.h"
#include "tdl/engine_reason.h"
#include "tdl/parser.h"

namespace ferry {

using database::Db;
using database::Value;

namespace {

// Length of a valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// U+202A..U+202E and U+2066..U+2069: the embeddings, overrides and isolates that reorder text, so that
// a name would show as another.
bool isBidiControl(std::string_view s, size_t i) {
  if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xE2) return false;
  auto b = static_cast<unsigned char>(s[i + 1]), c = static_cast<unsigned char>(s[i + 2]);
  return (b == 0x80 && c >= 0xAA && c <= 0xAE) || (b == 0x81 && c >= 0xA6 && c <= 0xA9);
}

// Drops C0 controls, DEL, the C1 controls (U+0080..U+009F) and the bidirectional controls.
std::string dropControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      i++;
      continue;
    }
    if (isBidiControl(s, i)) {
      i += 3;
      continue;
    }
    if (c == 0xC2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        i += 2;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::string trimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string sanitizeFolderName(std::string_view name) {
  std::string s = gocompat::trimSpace(dropControls(name));
  if (s.empty()) return "Unknown";
  for (char bad : std::string_view("/\\:*?\"<>|")) std::replace(s.begin(), s.end(), bad, '_');
  s = trimChars(s, ". ");
  if (s.size() > 100) {
    // Cut at a character boundary: back off while the cut would split a sequence.
    size_t cut = 0;
    for (size_t i = 0; i < s.size();) {
      size_t n = utf8Len(s, i);
      if (n == 0) n = 1;
      if (i + n > 100) break;
      i += n;
      cut = i;
    }
    s.resize(cut);
  }
  if (gocompat::isBlank(s)) return "Unknown";
  return s;
}

std::string extractChatIDFromError(const std::string& text) {
  static const RE2 kPrimary(R"((?:from\s+|chat_id[=:]\s*|get result from\s+)(\d+))");
  static const RE2 kLink(R"(t\.me/c/(\d+))");
  std::string digits;
  if (RE2::PartialMatch(text, kPrimary, &digits)) return digits;
  if (RE2::PartialMatch(text, kLink, &digits)) return digits;
  return "unknown";
}

std::string extractFloodWaitSeconds(const std::string& text) {
  static const RE2 kFlood(R"((?i)flood[_\s]?wait[_\s]?(\d+))");
  std::string digits;
  if (RE2::PartialMatch(text, kFlood, &digits)) return digits;
  return "60";
}

std::string extractMsgIDFromError(const std::string& text) {
  static const RE2 kMsg(R"((?:/|message_id[=:]\s*)(\d+))");
  std::string digits;
  if (RE2::PartialMatch(text, kMsg, &digits)) return digits;
  return "unknown";
}

void releaseNamespace(const std::string& ns, const std::string& label) { nslock::Release(ns, label); }

bool isStorageBusyError(const Err& err) {
  if (!err) return false;
  int code = database::sqliteCode(err);
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) return true;
  return tdl::engineReason(maskedWords(err)).key == "common:errors.storage_busy";
}

void recalcDownloadTaskCounters(const std::shared_ptr<Db>& db, const std::string& taskId) {
  std::string id = gocompat::trimSpace(taskId);
  if (!db || id.empty()) return;
  ignoreErr(database::recountTaskCounters(*db, id),
            "the counters are a summary of the items: the next recount writes them again");
}

std::string maskedErrorText(const Err& err) { return gocompat::maskSecrets(errText(err)); }

std::string maskedArgText(const Err& err) { return gocompat::maskSecrets(i18nmsg::ArgText(err)); }

std::string maskedWords(const Err& err) { return gocompat::maskSecrets(gocompat::trimSpace(i18nmsg::Detail(err))); }

std::string fileExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= name.size()) return "";
  return lower(std::string(name.substr(dot + 1)));
}

std::optional<std::string> joinInside(const std::string& folder, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  // A single element other than "." and "..": the result stays directly inside the folder.
  return (std::filesystem::path(folder) / name).string();
}

void removePartialFile(const std::string& folder, const std::string& expectedName) {
  std::string name = gocompat::trimSpace(expectedName);
  if (folder.empty() || name.empty() || name.find('/') != std::string::npos) return;
  auto path = joinInside(folder, "." + name + ".part");
  if (!path) return;
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path->c_str());
}

std::string configuredDownloadFolder() {
  std::string v = database::GetConfig("downloadPath");
  return resolveDownloadFolder(gocompat::isBlank(v) ? "./downloads" : v);
}

std::string chatPartFromLink(std::string_view text) {
  static const RE2 kChat(R"(t\.me/(?:c/)?([A-Za-z0-9_]+))");
  std::string part;
  if (RE2::PartialMatch(text, kChat, &part)) return part;
  return "";
}

Err createTempFile(const std::string& prefix, const std::string& content, std::string* path) {
  Err dirErr;
  std::string dir = platform::programTempDir(&dirErr);
  if (dir.empty()) return dirErr;
  std::string tmpl = dir + "/" + prefix + "XXXXXX.json";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemps(buf.data(), 5);
  if (fd < 0) return makeError(std::strerror(errno));
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) {
      Err e = makeError(std::strerror(n < 0 ? errno : EIO));
      ::close(fd);
      ::unlink(buf.data());
      return e;
    }
    off += size_t(n);
  }
  ::close(fd);
  *path = buf.data();
  return nullptr;
}

std::string newUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char buf[37];
  uuid_unparse_lower(u, buf);
  return buf;
}

std::string dbNow() { return database::dbTime(database::now()); }

namespace {
std::mutex gTimingsMu;
DownloadTimings gTimings;

std::mutex gWorkersMu;
std::condition_variable gWorkersCv;
int gWorkers = 0;

void workerEnded() {
  std::lock_guard lk(gWorkersMu);
  if (--gWorkers == 0) gWorkersCv.notify_all();
}
}  // namespace

Err startDownloadWorker(std::function<void()> work) {
  {
    std::lock_guard lk(gWorkersMu);
    gWorkers++;
  }
  Err e = platform::startThread([work = std::move(work)]() mutable {
    struct Ended {
      ~Ended() { workerEnded(); }
    } ended;
    work();
    work = nullptr;  // what the work owns goes before its memory is handed back
    releaseRunMemory();
  });
  if (!e) return nullptr;
  workerEnded();
  log::warn("no download worker could be started: %s", errText(e).c_str());
  return i18nmsg::Wrap("common:errors.worker_start_failed", json::object(), e);
}

void releaseRunMemory() {
  if (auto db = database::handle()) db->releaseMemory();
  platform::returnFreeMemory();
}

bool waitForDownloadWorkers(std::chrono::nanoseconds limit) {
  std::unique_lock lk(gWorkersMu);
  return gWorkersCv.wait_for(lk, limit, [] { return gWorkers == 0; });
}

// At the stop, after the engines were ended: the workers write how their runs ended before the
// database's last checkpoint (a worker still waiting for its account's lock is not waited for long).
FERRY_SHUTDOWN_STEP(80, waitForDownloadWorkers) {
  // One still running after that is repaired by the next start, as after a crash.
  waitForDownloadWorkers(std::chrono::seconds(5));
}

DownloadTimings downloadTimings() {
  std::lock_guard lk(gTimingsMu);
  return gTimings;
}
void setDownloadTimings(const DownloadTimings& t) {
  std::lock_guard lk(gTimingsMu);
  gTimings = t;
}

namespace {

TaskColumns taskColumnsOf(const json& columns) {
  TaskColumns cols;
  for (auto& [k, v] : columns.items()) {
    if (v.is_string())
      cols.emplace_back(k.c_str(), v.get<std::string>());
    else if (v.is_number_integer())
      cols.emplace_back(k.c_str(), v.get<int64_t>());
    else if (v.is_number())
      cols.emplace_back(k.c_str(), v.get<double>());
    else if (v.is_boolean())
      cols.emplace_back(k.c_str(), int64_t(v.get<bool>()));
    else
      cols.emplace_back(k.c_str(), nullptr);
  }
  return cols;
}

}  // namespace

Err writeTaskColumnsUnlessStopped(const std::shared_ptr<Db>& db, const std::string& taskId, const TaskColumns& columns,
                                  int64_t* changed) {
  *changed = 0;
  if (!db) return database::notInitialized();
  if (columns.empty()) return nullptr;
  bool endsTask =
      std::any_of(columns.begin(), columns.end(), [](const auto& c) { return std::string_view(c.first) == "status"; });
  if (Err e = database::updateTaskUnlessStopped(*db, taskId, columns, changed)) return e;
  if (*changed > 0 && endsTask) removeSpentExportFiles(db, taskId);  // when it ended the task
  return nullptr;
}

Err writeTaskUnlessStopped(const std::shared_ptr<Db>& db, const std::string& taskId, const json& columns,
                           int64_t* changed) {
  return writeTaskColumnsUnlessStopped(db, taskId, taskColumnsOf(columns), changed);
}

}  // namespace ferry

namespace ferry {

RunFault runFaultOf(const Err& err) {
  RunFault f;
  // The client's own record of a run it stopped (pause, cancel): the user's word, no fault. A stop at
  // the program's end is no one's word: the task says it was interrupted, as after a restart.
  if (auto stop = tdl::stoppedByClient(err); stop && stop->reason == tdl::StopReason::Shutdown) {
    f.key = "common:status.interrupted_by_restart";
    f.args = json::object();
    f.words = maskedWords(err);
    f.message = i18nmsg::Key(f.key, f.args);
    return f;
  }
  if (!err || tdl::stoppedByClient(err)) return f;
  f.words = maskedWords(err);
  auto ke = i18nmsg::asError(err);
  if (ke && ke->key() != "common:errors.download_failed") {
    // The program's own reason (the engine could not start, a stall...).
    f.key = ke->key();
    f.args = ke->args().is_object() ? ke->args() : json::object();
    for (auto& [k, v] : f.args.items())
      if (v.is_string()) v = gocompat::maskSecrets(v.get<std::string>());
  } else {
    // The engine's words: the key of what they say (a flood wait with its seconds...), else they stand
    // as they are; the words themselves are the detail either way.
    tdl::EngineReason r = tdl::engineReason(f.words);
    f.key = r.known() ? r.key : "common:errors.download_failed";
    f.args = r.args;
    if (!f.args.contains("detail")) f.args["detail"] = f.words;
  }
  f.message = i18nmsg::Key(f.key, f.args);
  return f;
}

tdl::EngineReason engineReasonOf(const Err& err) {
  if (!err || tdl::stoppedByClient(err)) return {};
  return tdl::engineReason(maskedWords(err));
}

RunFault namespaceTimeoutFault(const std::string& ns, const Err& lockErr) {
  RunFault f;
  std::string argNs = ns, waited;
  if (auto te = findError<nslock::TimeoutError>(lockErr)) {
    if (!te->Namespace.empty()) argNs = te->Namespace;
    // Rounded to whole seconds, halves away from zero.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(te->Waited).count();
    int64_t secs = ms >= 0 ? (ms + 500) / 1000 : -((-ms + 500) / 1000);
    waited = gocompat::formatDuration(std::chrono::seconds(secs));
  }
  f.key = "common:errors.namespace_lock_timeout";
  f.args = {{"ns", argNs}, {"waited", waited}};
  f.message = i18nmsg::Key(f.key, f.args);
  f.words = "the account's namespace " + argNs + " stayed busy" + (waited.empty() ? "" : " for " + waited);
  return f;
}

}  // namespace ferry

namespace ferry {

std::string FolderFault::message() const {
  return i18nmsg::Key(full ? "common:errors.download_folder_full" : "common:errors.download_folder_not_writable",
                      {{"path", path}});
}

namespace {

FolderState systemFolderState(const std::string& folder) {
  FolderState s;
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) {
    s.statErrno = errno;
    return s;
  }
  s.readOnly = (st.f_flag & ST_RDONLY) != 0;
  s.writable = ::access(folder.c_str(), W_OK | X_OK) == 0;
  s.room = (unsigned long long)st.f_bavail * st.f_frsize;
  return s;
}

std::atomic<FolderProbe> gFolderProbe{nullptr};

}  // namespace

void setFolderProbe(FolderProbe probe) { gFolderProbe.store(probe); }

std::optional<FolderFault> checkDownloadFolder(const std::string& folder, int64_t need) {
  if (folder.empty()) return std::nullopt;
  FolderProbe probe = gFolderProbe.load();
  FolderState st = probe ? probe(folder) : systemFolderState(folder);
  if (st.statErrno != 0) {
    // A folder that cannot be reached takes no files; nor does one that is gone (renamed or removed
    // after the engine made it at its start): a resume makes it again.
    int e = st.statErrno;
    if (e == EACCES || e == EPERM || e == EROFS || e == ENOENT || e == ENOTDIR) return FolderFault{false, folder};
    return std::nullopt;
  }
  if (st.readOnly || !st.writable) return FolderFault{false, folder};
  unsigned long long want = need > 0 ? (unsigned long long)need : 1;
  if (st.room < want) return FolderFault{true, folder};
  return std::nullopt;
}

bool FolderWatch::absorbs(const tdl::ProgressInfo& p) {
  const std::string& event = p.Event;
  {
    std::lock_guard lk(mu_);
    if (event == "file.add") {
      if (!p.FullPath.empty() && !p.MsgKey.empty()) inFlight_[p.MsgKey] = p.FullPath;
    } else if (event != "file.progress" && !inFlight_.empty()) {
      inFlight_.erase(p.MsgKey);  // the file ended, one way or another
    }
  }
  if (event != "file.error") return false;
  {
    std::lock_guard lk(mu_);
    if (fault_) return true;
    fault_ = checkDownloadFolder(folder_, p.TotalBytes);
    if (!fault_) return false;
  }
  log::warn("download folder cannot take files (%s): %s; the run stops", fault()->full ? "full" : "not writable",
            folder_.c_str());
  if (stop_) stop_();
  return true;
}

std::optional<FolderFault> FolderWatch::fault() const {
  std::lock_guard lk(mu_);
  return fault_;
}

std::vector<std::string> FolderWatch::inFlight() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [_, path] : inFlight_) out.push_back(path);
  return out;
}

RunFault folderFault(const FolderFault& fault) {
  RunFault f;
  f.key = fault.full ? "common:errors.download_folder_full" : "common:errors.download_folder_not_writable";
  f.args = {{"path", fault.path}};
  f.message = fault.message();
  f.words = std::string(fault.full ? "the download folder is full: " : "the download folder cannot be written: ") +
            fault.path;
  return f;
}

}  // namespace ferry

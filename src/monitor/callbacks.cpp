// What a monitor job hands to the engine or applies to each file: the progress callbacks of its two
// runs, the file-name shortening and the filtered engine input.
#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include <re2/re2.h>

#include "downloads/task_helpers.h"
#include "downloads/items.h"
#include "downloads/reply_files.h"
#include "downloads/batch.h"
#include "downloads/must_write.h"
#include "downloads/run_end.h"
#include "core/db/db.h"
#include "core/db/rules_queries.h"
#include "core/db/task_queries.h"
#include "support/gocompat.h"
#include "monitor/monitor.h"
#include "tdl/parser.h"

namespace ferry::monitor {

namespace {

std::mutex gHookMu;
EventFn gHook;

// ASCII-only lower-casing, used for extensions and file names; bytes of multibyte characters pass
// through unchanged.
std::string lowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Length of the UTF-8 character at s[i] (1 for a byte that does not start a valid one).
size_t charLen(std::string_view s, size_t i) {
  // The lead byte gives the length: for example 0xE4 has top nibble 14, so 3 bytes. A sequence cut
  // off by the end of s, or with a byte that is not 10xxxxxx, counts as 1 so the caller still
  // moves forward.
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; k++)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

bool isHan(std::string_view ch) {
  static const RE2 kHan(R"(\p{Han})");
  // A single byte is never Han, so ASCII skips the regex.
  return ch.size() > 1 && RE2::FullMatch(ch, kHan);
}

}  // namespace

void setEmitEvent(EventFn fn) {
  std::lock_guard lk(gHookMu);
  gHook = std::move(fn);
}

// The hook is copied under the lock and called outside it, so a slow hook does not hold gHookMu
// and a hook may call setEmitEvent without deadlock.
void EmitEvent(const std::string& name, const json& payload) {
  EventFn fn;
  {
    std::lock_guard lk(gHookMu);
    fn = gHook;
  }
  if (fn) fn(name, payload);
}

namespace {
// The hook's events of a record, held with the other events of its read until the commit.
void heldEmit(const char* name, json&& payload) { emitAfterCommit(name, std::move(payload), EmitEvent); }
}  // namespace

// ---- file names ----

std::string shortenFileName(std::string_view name) {
  // Blank names come back as they are.
  if (gocompat::isBlank(name)) return std::string(name);
  std::string base(name), suffix;
  // The suffix is the last extension plus a trailing "_digits" group. For example "报告_12.pdf"
  // splits into base "报告" and suffix "_12.pdf", so a numbering suffix survives the cut.
  if (size_t dot = base.rfind('.'); dot != std::string::npos) {
    suffix = base.substr(dot);
    base.resize(dot);
    size_t us = base.rfind('_');
    if (us != std::string::npos && us + 1 < base.size() &&
        std::all_of(base.begin() + long(us) + 1, base.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
      suffix = base.substr(us) + suffix;
      base.resize(us);
    }
  }
  // Only Han characters count toward the limit; other characters pass freely.
  int han = 0;
  for (size_t i = 0; i < base.size();) {
    // The check runs before each character, so the cut happens only when something follows the
    // 35th Han character. The kept part is trimmed and the suffix appended; a name with 35 or
    // fewer Han characters is returned unchanged.
    if (han == 35) return gocompat::trimSpace(base.substr(0, i)) + suffix;
    size_t n = charLen(base, i);
    if (isHan(std::string_view(base).substr(i, n))) han++;
    i += n;
  }
  return std::string(name);
}

// Comma-separated types, each trimmed, lower-cased and stripped of one leading dot, with empty
// parts skipped: " .MP4, jpg," gives {"mp4","jpg"}.
std::set<std::string> extensionSet(const std::string& fileTypes) {
  std::set<std::string> out;
  std::string all = gocompat::trimSpace(fileTypes);
  std::stringstream ss(all);
  for (std::string part; std::getline(ss, part, ',');) {
    std::string e = lowerAscii(gocompat::trimSpace(part));
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    if (!e.empty()) out.insert(e);
  }
  return out;
}

bool matchesExtensions(const std::string& name, const std::set<std::string>& exts) {
  // No types means every name matches.
  if (exts.empty()) return true;
  std::string l = lowerAscii(name);
  for (const auto& e : exts)
    if (l.size() > e.size() && l.compare(l.size() - e.size(), e.size(), e) == 0 && l[l.size() - e.size() - 1] == '.')
      return true;
  return false;
}

// ---- engine input ----

FilterResult filterMonitorExportFile(const std::string& path, int64_t start, int64_t end, const std::string& fileTypes,
                                     const std::set<int64_t>* keep) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", makeError("open " + path + ": cannot read the export file")};
  std::stringstream ss;
  ss << in.rdbuf();
  // Parsing does not throw; a malformed document is reported through is_discarded.
  json doc = json::parse(ss.str(), nullptr, false);
  if (doc.is_discarded()) return {"", makeError("parse " + path + ": invalid JSON")};
  if (!doc.is_object()) return {"", makeError("parse " + path + ": not a JSON object")};
  auto msgs = doc.find("messages");
  if (msgs == doc.end() || !msgs->is_array()) return {"", makeError("messages field is missing")};
  std::set<std::string> exts = extensionSet(fileTypes);
  json kept = json::array();
  for (auto& m : *msgs) {
    if (!m.is_object()) continue;
    // A message without an id counts as 0. The range is (start, end], the same as the job's range
    // w+1…n.
    int64_t id = m.contains("id") ? toInt64(m["id"]) : 0;
    if (!(start < id && id <= end)) continue;
    std::string file = m.contains("file") && m["file"].is_string() ? m["file"].get<std::string>() : "";
    if (gocompat::isBlank(file) || !matchesExtensions(file, exts)) continue;
    if (keep && !keep->count(id)) continue;
    kept.push_back(std::move(m));
  }
  doc["messages"] = std::move(kept);
  std::string out;
  // The filtered document is written compactly; invalid UTF-8 is replaced rather than failing the
  // dump.
  if (Err e = createTempFile("FRY-monitor-input-", doc.dump(-1, ' ', false, json::error_handler_t::replace), &out))
    return {"", makeError("write engine input: " + errText(e))};
  return {out, nullptr};
}

// ---- progress callbacks ----

void applyTaskProgress(const std::string& taskId, const tdl::ProgressInfo& p, int total, int offset) {
  // A caller's total wins over the engine's own count.
  int t = total > 0 ? total : p.TotalFiles > 0 ? p.TotalFiles : 0;
  json cols = json::object();
  int done = 0;
  if (t > 0) cols["total_files"] = t;
  if (p.CurrentFile > 0) {
    // offset is added for files finished before this run. For example, in a comment pass with 10
    // finished files, engine file 3 is written as 13.
    done = offset + p.CurrentFile;
    cols["downloaded_files"] = done;
  }
  // With no current file, done stays 0 and progress is written as 0.
  if (t > 0) cols["progress"] = std::clamp(double(done) / double(t) * 100.0, 0.0, 100.0);
  if (!gocompat::isBlank(p.Filename)) cols["current_file"] = p.Filename;
  int64_t changed = 0;
  if (!cols.empty())
    ignoreErr(writeTaskUnlessStopped(database::handle(), taskId, cols, &changed),
              "counters the database does not take are written by a later record");
}

void applyItemEvent(const std::string& taskId, const tdl::ProgressInfo& p) {
  auto db = database::handle();
  auto item = findItemForKey(db, taskId, p.MsgKey);  // the key's chat and message
  // An item whose row still waits to be stored (a comment file) is written behind it, by its key.
  if (!item && !writesWaitFor(taskId)) return;
  std::string ext;
  int64_t size = 0;
  bool found = false;
  // Unread, the file counts as a small one: its progress is written a little more often.
  if (item)
    ignoreErr(database::itemExtAndSize(*db, item->rowId, &ext, &size, &found), "read as a small file of no kind");
  ext = lowerAscii(gocompat::trimSpace(ext));
  static const std::set<std::string> kVideo = {"mp4", "mkv", "avi", "mov", "flv", "webm"};
  // 31457280 bytes is 30 MiB. Only large files or videos get per-record percentages; others change
  // only their status and size while downloading.
  bool large = kVideo.count(ext) > 0 || size >= 31457280;

  ItemChange c;
  if (p.Event == "file.progress") {
    c.status = "downloading";
    if (large && p.Progress > 0) c.progress = std::clamp(p.Progress, 0.0, 100.0);
    if (p.TotalBytes >= 1) c.size = p.TotalBytes;
  } else {
    // A skip the engine does not name leaves the item as it is.
    if (p.Event.rfind("file.skip", 0) == 0 && !isNamedSkip(p.Event)) return;
    // A finished, failed or named skip record sets the item's end state; onlyOpen is cleared so
    // the change also applies to an item that is no longer open.
    c = fileEndChange(p);  // a failed file is not left open
    c.onlyOpen = false;
  }
  if (c.empty()) return;
  if (item)
    applyItemChange(db, taskId, item->rowId, item->messageId, c, heldEmit);
  else
    applyItemChangeForKey(db, taskId, p.MsgKey, c, heldEmit);
}

void onMonitorProgress(const JobContext& c, const tdl::ProgressInfo& p) {
  // onRecord runs on every record, so a job cancel is noticed while the engine runs.
  if (c.onRecord) c.onRecord();
  // The start of the comment export only moves the task and rule to "checking_comments"; it
  // carries no file progress.
  if (p.Event == "reply.export.start" && c.downloadReplies) {
    auto db = database::handle();
    if (!db) return;
    changeRunStatus({RunKind::Monitor, c.taskId, "", "", EmitEvent}, "checking_comments");
    ignoreErr(database::setRuleStatus(*db, c.cfgId, "checking_comments"),
              "the rule's status is shown only; the job writes it again when it ends");
    emitAfterCommit("monitor:config:update", {{"id", c.cfgId}, {"status", "checking_comments"}}, EmitEvent);
    return;
  }
  applyTaskProgress(c.taskId, p, 0, 0);
  applyItemEvent(c.taskId, p);
}

void onMonitorReplyProgress(const JobContext& c, int total, int finished, const tdl::ProgressInfo& p) {
  if (c.onRecord) c.onRecord();
  // The comment pass adds its own totals and the count already finished to the main run's.
  applyTaskProgress(c.taskId, p, total, finished);
  applyItemEvent(c.taskId, p);
}

void emitMonitorSpeed(const tdl::OverallProgressInfo& o) { emitOverallSpeed("", o, heldEmit); }

}  // namespace ferry::monitor

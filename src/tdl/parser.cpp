/*
 * Turns the download engine's output into progress records. Text helpers strip terminal escapes
 * and read percentages, speeds, message keys and error lines from free text. LineHandler takes
 * each output line and reads it first as a JSON event through EventLine, otherwise as text. It
 * keeps per-file marks, asks the client for each key's last percentage so unchanged lines are not
 * echoed again, and counts each finished key once. It then hands ProgressInfo or
 * OverallProgressInfo to the option callbacks. Once the expected number of files has finished, it
 * can close the stop signal and kill the engine process.
 */
#include "tdl/parser.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <thread>

#include "platform/threads.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "tdl/client.h"
#include "tdl/event_line.h"

namespace ferry::tdl {
using json = nlohmann::json;

namespace {

// Terminal control sequences such as ESC "[32m" or ESC "[2K".
const RE2& reANSI() {
  static const RE2 re("\\x1b\\[[0-9;]*[A-Za-z]");
  return re;
}
// A number followed by "%", such as "42.5%", with the number captured.
const RE2& rePercent() {
  static const RE2 re("(\\d+(?:\\.\\d+)?)%");
  return re;
}
// A rate such as "3.2 MiB/s" or "800 KB/s". It captures the number and the unit, and the unit's
// prefix must be upper case.
const RE2& reSpeed() {
  static const RE2 re("(\\d+(?:\\.\\d+)?)\\s*([KMGT]?i?B)/s");
  return re;
}
// The message key as "(chat):msg", such as "(123):45", capturing both numbers.
const RE2& reMsgKey() {
  static const RE2 re("\\((\\d+)\\):(\\d+)");
  return re;
}
// The same rate as reSpeed, but the first group holds the whole rate text.
const RE2& reSpeedWhole() {
  static const RE2 re("((\\d+(?:\\.\\d+)?)\\s*([KMGT]?i?B)/s)");
  return re;
}
const RE2& reMsgKeyAnywhere() {
  static const RE2 re("\\(\\d+\\):\\d+");
  return re;
}
// The name between "Downloading" and the next "(".
const RE2& reDownloading() {
  static const RE2 re("Downloading\\s+(.+?)\\s*\\(");
  return re;
}
// Everything before the first "->".
const RE2& reArrow() {
  static const RE2 re("^(.*?)\\s*->");
  return re;
}
// The name before a percentage or a bar of "#", optionally after "(" or "[".
const RE2& reNameBeforePct() {
  static const RE2 re("(.+?)\\s*(?:\\(|\\[)?\\s*(?:\\d+(?:\\.\\d+)?%|#+)");
  return re;
}
// A name that ends with its "(chat):msg" key, followed by "->".
const RE2& reNameWithKey() {
  static const RE2 re("^(.+?\\(\\d+\\):\\d+)\\s*->");
  return re;
}
// A time left written as "~ETA: 1m20s".
const RE2& reEtaTilde() {
  static const RE2 re("~ETA:\\s*([0-9hms]+)");
  return re;
}
// A time left written as "[12.5s;".
const RE2& reEtaBracket() {
  static const RE2 re("\\[(\\d+(?:\\.\\d+)?s);");
  return re;
}

// Works byte by byte, so only ASCII letters change.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
bool containsFold(const std::string& s, const char* needle) { return lower(s).find(needle) != std::string::npos; }
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// Engine status lines report resources and are never file progress.
bool isStatsLine(const std::string& s) {
  return startsWith(s, "CPU:") || contains(s, "Memory:") || contains(s, "Running tasks:");
}

std::string group1(const RE2& re, const std::string& s) {
  std::string g;
  if (RE2::PartialMatch(s, re, &g)) return g;
  return "";
}

// Trailing slashes are dropped first, so "a/b/" gives "b", while "/" stays "/".
std::string baseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string cutTo(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  return s.substr(0, n) + "...(truncated)";
}

// Every type that starts with "file.skip" counts as a skip, whatever its suffix.
bool isSkipType(const std::string& t) { return startsWith(t, "file.skip"); }
bool isFileType(const std::string& t) {
  return t == "file.progress" || t == "file.done" || t == "file.add" || t == "file.error" || t == "file.invalid" ||
         isSkipType(t);
}

std::string decimal(int64_t v) { return std::to_string(v); }

}  // namespace

// ---- Text helpers ----

std::string removeANSI(std::string_view text) {
  // Text with no control byte is returned as a plain copy, without any regex work.
  bool dirty = false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) {
      dirty = true;
      break;
    }
  if (!dirty) return std::string(text);
  std::string s(text);
  // The escape regex runs only when an ESC byte is present. After it, every remaining control
  // byte, including tabs and line breaks, is removed.
  if (s.find('\x1b') != std::string::npos) RE2::GlobalReplace(&s, reANSI(), "");
  s.erase(std::remove_if(s.begin(), s.end(),
                         [](char ch) {
                           auto c = static_cast<unsigned char>(ch);
                           return c < 0x20 || c == 0x7f;
                         }),
          s.end());
  return s;
}

// KB and KiB both count as 1024, and so on. "1.5 MB/s" gives 1.5 × 1048576 = 1572864. A "T" unit
// matches the pattern but gets factor 0, so it yields 0, as does text with no rate.
double parseSpeedText(const std::string& text) {
  std::string num, unit;
  if (!RE2::PartialMatch(text, reSpeed(), &num, &unit)) return 0;
  double v = std::strtod(num.c_str(), nullptr);
  std::string u;
  for (char c : unit) u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  double f = 0;
  if (u == "B")
    f = 1;
  else if (u == "KB" || u == "KIB")
    f = 1024;
  else if (u == "MB" || u == "MIB")
    f = 1024.0 * 1024;
  else if (u == "GB" || u == "GIB")
    f = 1024.0 * 1024 * 1024;
  return v * f;
}

// Divides by 1024 until the value drops below 1024 or reaches GB/s. For example, 1572864 is
// divided once, giving "1.50 MB/s". Zero, negative and NaN rates give "".
std::string humanRate(double bps) {
  if (!(bps > 0)) return "";
  static const char* units[] = {"B/s", "KB/s", "MB/s", "GB/s"};
  int u = 0;
  while (bps >= 1024 && u < 3) {
    bps /= 1024;
    ++u;
  }
  // to_chars writes what "%.2f" writes, without printf's cost (one call per finished file). The
  // largest double in GB/s has 300 digits before its point: the room holds every rate whole.
  char buf[320];
  auto r = std::to_chars(buf, buf + sizeof buf, bps, std::chars_format::fixed, 2);
  // If to_chars fails, snprintf writes the same fixed two-decimal form.
  if (r.ec != std::errc()) {
    std::snprintf(buf, sizeof buf, "%.2f %s", bps, units[u]);
    return buf;
  }
  std::string out(buf, r.ptr);
  out += ' ';
  out += units[u];
  return out;
}

// 3725 gives "1h2m5s", 65 gives "1m5s", 9 gives "9s", and 0 or less gives "--".
std::string formatDurationSeconds(int64_t s) {
  if (s <= 0) return "--";
  int64_t h = s / 3600, m = (s % 3600) / 60, r = s % 60;
  char buf[96];
  if (h > 0)
    std::snprintf(buf, sizeof buf, "%lldh%lldm%llds", (long long)h, (long long)m, (long long)r);
  else if (m > 0)
    std::snprintf(buf, sizeof buf, "%lldm%llds", (long long)m, (long long)r);
  else
    std::snprintf(buf, sizeof buf, "%llds", (long long)r);
  return buf;
}

// "(123):45" gives "123:45". Text with no key gives "".
std::string extractMsgKey(const std::string& s) {
  std::string a, b;
  if (RE2::PartialMatch(s, reMsgKey(), &a, &b)) return a + ":" + b;
  return "";
}

// Returns -1, not 0, when no percentage is present, so callers can tell "none" apart from "0%".
double extractPercent(const std::string& s) {
  if (s.find('%') == std::string::npos) return -1;
  std::string n;
  if (RE2::PartialMatch(s, rePercent(), &n)) return std::strtod(n.c_str(), nullptr);
  return -1;
}

// Keeps the first two colon-separated fields: "123:45:x" gives "123:45", and "123:45" stays as it
// is. An id without a colon gives "".
std::string parseMsgKeyFromID(const std::string& id) {
  size_t a = id.find(':');
  if (a == std::string::npos) return "";
  size_t b = id.find(':', a + 1);
  return id.substr(0, a) + ":" + id.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

// A line counts only when it names a file (an arrow, a key or "downloading") and also reports an
// outcome ("done!" or a percentage).
bool isRelevantDownloadLine(const std::string& s) {
  if (s.empty() || isStatsLine(s)) return false;
  bool subject = contains(s, "->") || RE2::PartialMatch(s, reMsgKeyAnywhere()) || containsFold(s, "downloading");
  if (!subject) return false;
  return containsFold(s, "done!") || (s.find('%') != std::string::npos && RE2::PartialMatch(s, rePercent()));
}

// Only lines that carry a percentage or a KB/MB/GB rate are read. The name comes from the first of
// three patterns that matches, with the key pattern as the fallback. Progress is 100 on "done!"
// and otherwise the percentage, or -1 when there is none.
std::optional<ProgressInfo> parseProgress(const std::string& line) {
  std::string s = gocompat::trimSpace(removeANSI(line));
  if (isStatsLine(s)) return std::nullopt;
  if (!contains(s, "%") && !contains(s, "MB/s") && !contains(s, "KB/s") && !contains(s, "GB/s")) return std::nullopt;
  ProgressInfo p;
  double pct = extractPercent(s);
  std::string name;
  bool matched = false;
  for (const RE2* re : {&reDownloading(), &reArrow(), &reNameBeforePct()}) {
    std::string g;
    if (RE2::PartialMatch(s, *re, &g)) {
      name = gocompat::trimSpace(g);
      matched = true;
      break;
    }
  }
  if (!matched || name.empty()) name = gocompat::trimSpace(group1(reNameWithKey(), s));
  p.Filename = name;
  re2::StringPiece whole;
  if (RE2::PartialMatch(s, reSpeedWhole(), &whole)) {
    p.Speed = std::string(whole);
    p.Bps = parseSpeedText(p.Speed);
  }
  std::string eta = group1(reEtaTilde(), s);
  if (eta.empty()) eta = gocompat::trimSpace(group1(reEtaBracket(), s));
  p.ETA = eta;
  p.Progress = containsFold(s, "done!") ? 100 : pct;
  return p;
}

// Long output is cut to 4000 bytes so a log entry stays bounded.
std::string compactForLog(const std::string& text) {
  std::string s = gocompat::trimSpace(text);
  if (s.size() > 4000) return s.substr(0, 4000) + "...(truncated)";
  return s;
}

// "Error: chat not found" gives "chat not found", cut to 300 bytes. A bare "Error:" line is passed
// over, and the search continues with earlier lines.
std::string engineErrorLine(std::string_view output) {
  // From the end: the error line is the engine's last words, after every event line.
  size_t end = output.size();
  while (end > 0) {
    size_t nl = output.find_last_of("\r\n", end - 1);
    size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view raw = output.substr(begin, end - begin);
    end = nl == std::string_view::npos ? 0 : nl;
    // A cheap test on the raw slice comes first, so only candidate lines are cleaned. Six bytes is
    // the length of "Error:".
    if (raw.size() < 6 || raw.find("Error:") == std::string_view::npos) continue;
    std::string line = gocompat::trimSpace(removeANSI(raw));
    if (!startsWith(line, "Error:")) continue;
    std::string text = gocompat::trimSpace(std::string_view(line).substr(6));
    if (!text.empty()) return cutTo(text, 300);
  }
  return "";
}

// The first line that names a known cause, such as flood_wait or an expired file_reference, wins.
// Otherwise the first line that mentions "error" or "failed" is used. In JSON lines, progress,
// done, add and skip events are passed over, and the text of their error, message or msg member is
// tested in place of the line.
std::string extractErrorSummary(const std::string& output) {
  if (gocompat::isBlank(output)) return "";
  static const char* kTelling[] = {"chat_id_invalid", "not authorized", "not accessible",
                                   "no permission",   "flood_wait",     "peer_id_invalid",
                                   "channel_private", "msg_id_invalid", "message_id_invalid"};
  std::string fallback;
  size_t start = 0;
  // The loop also visits the text after the last line break and stops once it has read the end of
  // the output.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string piece = gocompat::trimSpace(removeANSI(std::string_view(output).substr(start, end - start)));
    start = end + 1;
    if (piece.empty()) continue;
    std::string cand = piece;
    if (piece[0] == '{') {
      json j = json::parse(piece, nullptr, false);
      if (j.is_object()) {
        auto t = j.find("type");
        if (t != j.end() && t->is_string()) {
          std::string lt = lower(t->get<std::string>());
          if (contains(lt, "progress") || contains(lt, "done") || contains(lt, "add") || contains(lt, "skip")) continue;
        }
        for (const char* k : {"error", "message", "msg"}) {
          auto m = j.find(k);
          if (m != j.end() && m->is_string() && !gocompat::isBlank(m->get<std::string>())) {
            cand = gocompat::trimSpace(m->get<std::string>());
            break;
          }
        }
      }
    }
    std::string lc = lower(cand);
    bool telling = contains(lc, "file_reference") && contains(lc, "expired");
    for (const char* k : kTelling)
      if (contains(lc, k)) telling = true;
    if (telling) return cutTo(cand, 300);
    if (fallback.empty() && (contains(lc, "error") || contains(lc, "failed"))) fallback = cand;
    if (end == output.size()) break;
  }
  return cutTo(fallback, 300);
}

// ---- JSON of the records ----

void to_json(json& j, const ProgressInfo& p) {
  j = json{{"filename", p.Filename},       {"progress", p.Progress},     {"speed", p.Speed},
           {"currentFile", p.CurrentFile}, {"totalFiles", p.TotalFiles}, {"eta", p.ETA}};
  if (p.Bps != 0) j["bps"] = p.Bps;
  if (!p.MsgKey.empty()) j["msgKey"] = p.MsgKey;
  if (p.TotalBytes != 0) j["totalBytes"] = p.TotalBytes;
  if (!p.Event.empty()) j["event"] = p.Event;
  if (!p.FullPath.empty()) j["fullPath"] = p.FullPath;
  if (!p.Err.empty()) j["err"] = p.Err;
  if (!p.Reason.empty()) j["reason"] = p.Reason;
}

void to_json(json& j, const OverallProgressInfo& p) {
  j = json{{"done", p.Done},
           {"total", p.Total},
           {"pct", p.Pct},
           {"speed", p.Speed},
           {"speed_hr", p.SpeedHR},
           {"speed_avg", p.SpeedAvg},
           {"speed_avg_hr", p.SpeedAvgHR},
           {"elapsed", p.Elapsed}};
}

void to_json(json& j, const DownloadOptions& o) {
  j = json{{"namespace", o.Namespace},
           {"urls", o.URLs},
           {"jsonFiles", o.JSONFiles},
           {"chat", o.Chat},
           {"chats", o.Chats},
           {"msgExprs", o.MsgExprs},
           {"dir", o.Dir},
           {"include", o.Include},
           {"exclude", o.Exclude},
           {"bufferSize", o.BufferSize},
           {"takeout", o.Takeout},
           {"proxy", o.Proxy},
           {"taskId", o.TaskID},
           {"isBatch", o.IsBatch},
           {"logFormat", o.LogFormat},
           {"progressInterval", o.ProgressInterval},
           {"threads", o.Threads},
           {"concurrent", o.Concurrent},
           {"skipSame", o.SkipSame},
           {"debug", o.Debug},
           {"continue", o.Continue},
           {"reply", o.Reply},
           {"replyMax", o.ReplyMax},
           {"replyDir", o.ReplyDir}};
}

// ---- Line handler ----

LineHandler::LineHandler(Client* client, DownloadOptions* opts, int total, std::shared_ptr<Signal> stop, bool batch)
    : client_(client),
      opts_(opts),
      total_(total),
      expected_(opts->ExpectedFiles >= 1 ? opts->ExpectedFiles : total),
      stop_(std::move(stop)),
      batch_(batch) {}

// The delayed kill in deliver reads this handle under the same mutex, from its own thread.
void LineHandler::setProcess(const std::shared_ptr<platform::ProcessHandle>& p) {
  std::lock_guard<std::mutex> lk(*procMu_);
  *proc_ = p;
}

// In batch mode lines collect until flushEcho. Otherwise each line is written at once.
void LineHandler::echo(const std::string& s) {
  echoed_ += s;
  echoed_ += '\n';
  if (!batch_) flushEcho();
}

void LineHandler::flushEcho() {
  if (echoed_.empty()) return;
  log::lines(echoed_);
  echoed_.clear();
}

namespace {

// A line without control characters that begins and ends with a visible ASCII character: what
// cleanLine would give back unchanged.
bool isCleanLine(const std::string& line) {
  if (line.empty()) return false;
  auto visible = [](unsigned char c) { return c > 0x20 && c < 0x7f; };
  if (!visible(line.front()) || !visible(line.back())) return false;
  return std::none_of(line.begin(), line.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// Trimmed and cleaned line; plain ASCII-bounded lines skip the Unicode-aware trim.
std::string cleanLine(const std::string& line) {
  // A line whose first and last bytes are visible ASCII needs no trim and is returned after escape
  // removal.
  std::string s = removeANSI(line);
  if (!s.empty() && static_cast<unsigned char>(s.front()) > 0x20 && static_cast<unsigned char>(s.front()) < 0x80 &&
      static_cast<unsigned char>(s.back()) > 0x20 && static_cast<unsigned char>(s.back()) < 0x80)
    return s;
  return gocompat::trimSpace(s);
}

}  // namespace

void LineHandler::handle(const std::string& line) {
  // Most lines need no cleaning: they are read as they stand, without a copy.
  std::string cleaned;
  const std::string& s = isCleanLine(line) ? line : (cleaned = cleanLine(line));
  if (!s.empty() && s[0] == '{') {
    EventLine ev;
    // A "{" line that is not a readable event, or whose type is not handled, falls through to the
    // text path.
    if (readEventLine(s, ev) && handleEvent(s, ev)) return;
  }
  handleText(s, line);
}

bool LineHandler::handleEvent(const std::string& s, EventLine& r) {
  // Every member the handler reads is read once here: one of the wrong type makes the line text.
  const std::string& type = r.str(EventLine::kType);
  for (auto f : {EventLine::kId, EventLine::kFile, EventLine::kName, EventLine::kErr, EventLine::kReason}) r.str(f);
  for (auto f : {EventLine::kPercent, EventLine::kBps, EventLine::kPct}) r.num(f);
  for (auto f : {EventLine::kTotal, EventLine::kChat, EventLine::kMsg, EventLine::kSize, EventLine::kDone}) r.i64(f);
  if (!r.ok) return false;
  if (type == "overall.progress") {
    overallProgress(s, r);
    echo(s);
    return true;
  }
  if (type == "reply.export.start") {
    advance();
    if (opts_->ProgressCallback) {
      ProgressInfo info;
      info.Event = "reply.export.start";
      opts_->ProgressCallback(info);
    }
    echo(s);
    return true;
  }
  if (type == "reply.export.summary") {
    advance();
    // The reply files the engine reports join the option's list of reply JSON files.
    for (auto& p : r.replyPaths) opts_->ReplyJSONFiles.push_back(p);
    echo(s);
    return true;
  }
  if (!isFileType(type)) return false;
  fileEvent(s, r, type);
  return true;
}

// advance is called only when a file's mark grows, so a repeated or falling value is not counted
// as progress. For example, 10, 10, 12 calls it twice.
void LineHandler::fileMark(const std::string& key, double mark) {
  double& was = marks_[key];
  if (mark > was) {
    was = mark;
    advance();
  }
}

void LineHandler::overallProgress(const std::string& s, EventLine& r) {
  if (int64_t done = r.i64(EventLine::kDone); done > overallDone_) {
    overallDone_ = done;
    advance();
  }
  if (!opts_->OverallProgressCallback) return;
  OverallProgressInfo info;
  info.Done = r.i64(EventLine::kDone);
  info.Total = r.i64(EventLine::kTotal);
  info.Pct = r.num(EventLine::kPct);
  info.SpeedHR = r.str(EventLine::kSpeedHR);
  info.SpeedAvg = r.num(EventLine::kSpeedAvg);
  info.SpeedAvgHR = r.str(EventLine::kSpeedAvgHR);
  info.Elapsed = r.i64(EventLine::kElapsed);
  // The callback is skipped, and the line is still echoed, when any of these members has the wrong
  // type.
  if (!r.ok) {
    if (opts_->Debug) log::print("[DEBUG] overall.progress Unmarshal error: wrong member type, raw: " + s);
    return;
  }
  const EventLine::Value& sp = r.v[EventLine::kSpeed];
  // A numeric speed is used as it is, a text speed is parsed, and anything else gives 0.
  info.Speed = r.isNumber(EventLine::kSpeed)   ? r.num(EventLine::kSpeed)
               : sp.kind == EventLine::kString ? parseSpeedText(sp.s)
                                               : 0;
  if (opts_->Debug) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", info.Pct);
    log::print("[DEBUG] overall.progress: speed=" + info.SpeedHR + ", avg=" + info.SpeedAvgHR + ", pct=" + buf + "%");
  }
  opts_->OverallProgressCallback(info);
}

namespace {

// The rate of a file event: "bps", else a numeric "speed", else a speed text.
void readRate(EventLine& r, ProgressInfo& info) {
  // The rate comes from "bps" first, then a positive numeric "speed", then a non-blank speed text.
  // Numeric rates are also given a readable text form.
  double bps = r.num(EventLine::kBps);
  const EventLine::Value& speed = r.v[EventLine::kSpeed];
  double speedNum = r.isNumber(EventLine::kSpeed) ? r.num(EventLine::kSpeed) : 0;
  if (bps > 0) {
    info.Bps = bps;
    info.Speed = humanRate(bps);
  } else if (speedNum > 0) {
    info.Bps = speedNum;
    info.Speed = humanRate(info.Bps);
  } else if (speed.kind == EventLine::kString && !gocompat::isBlank(speed.s)) {
    info.Speed = speed.s;
    info.Bps = parseSpeedText(info.Speed);
  }
}

// The time left of a file event: "eta" as seconds or text; a progress line without one gets it
// from the rate and the bytes still to come.
void readEta(EventLine& r, const std::string& type, int64_t sz, ProgressInfo& info) {
  const EventLine::Value& eta = r.v[EventLine::kEta];
  if (r.isNumber(EventLine::kEta)) {
    double e = r.num(EventLine::kEta);
    // A non-finite or out-of-range number becomes 0, which prints as "--".
    info.ETA = formatDurationSeconds(std::isfinite(e) && std::fabs(e) < 9e18 ? static_cast<int64_t>(e) : 0);
  } else if (eta.kind == EventLine::kString) {
    info.ETA = eta.s;
  }
  int64_t done = r.i64(EventLine::kDone);
  // For example, a size of 10485760 with 4194304 done at 1048576 B/s leaves 6 seconds, giving
  // "6s".
  if (type == "file.progress" && (info.ETA.empty() || info.ETA == "--") && info.Bps > 0 && sz > 0 && done > 0 &&
      sz > done) {
    double secs = static_cast<double>(sz - done) / info.Bps;
    info.ETA = formatDurationSeconds(secs < 9e18 ? static_cast<int64_t>(secs) : 0);
  }
}

}  // namespace

void LineHandler::fileEvent(const std::string& s, EventLine& r, const std::string& type) {
  const std::string &id = r.str(EventLine::kId), &file = r.str(EventLine::kFile), &name = r.str(EventLine::kName);
  double percent = r.num(EventLine::kPercent), pctv = r.num(EventLine::kPct);
  int64_t total = r.i64(EventLine::kTotal), chat = r.i64(EventLine::kChat), msg = r.i64(EventLine::kMsg),
          size = r.i64(EventLine::kSize);
  ProgressInfo info;
  std::string& key = info.MsgKey;
  // The key comes from the chat and message numbers when both are non-zero, otherwise from the
  // id's first two fields.
  if (chat != 0 && msg != 0)
    key = decimal(chat) + ":" + decimal(msg);
  else if (!id.empty())
    key = parseMsgKeyFromID(id);
  // "pct" takes precedence over "percent". -1 means neither is positive.
  double pct = pctv > 0 ? pctv : percent > 0 ? percent : -1;
  info.Event = type;
  const std::string& fname = name.empty() ? file : name;
  if (!fname.empty()) {
    info.Filename = baseName(fname);
    info.FullPath = fname;
  }
  int64_t sz = size != 0 ? size : (total > 0 ? total : 0);
  if (sz > 0) info.TotalBytes = sz;
  if (pct > 0) info.Progress = pct;
  readRate(r, info);
  readEta(r, type, sz, info);
  // A file's own outcome in the engine's words: the program keeps it as the item's reason.
  if (r.v[EventLine::kErr].kind == EventLine::kString) info.Err = r.v[EventLine::kErr].s;
  if (r.v[EventLine::kReason].kind == EventLine::kString) info.Reason = r.v[EventLine::kReason].s;
  // Skipped and invalid files count as complete for the percentage and the echo below.
  if (isSkipType(type) || type == "file.invalid") {
    info.Progress = 100;
    pct = 100;
  }
  bool finishing = type == "file.done" || isSkipType(type) || type == "file.invalid";
  if (finishing || type == "file.error") {
    advance();
    marks_.erase(key);
  } else if (type == "file.progress") {
    int64_t done = r.i64(EventLine::kDone);
    // The mark is bytes done when the engine gives them, otherwise the percentage.
    fileMark(key, done > 0 ? double(done) : pct);
  }
  // A file that has ended in this run has no entry any more (a late line of it is echoed).
  if (!key.empty() && pct >= 0 && !counted_.count(key)) {
    double old = client_ ? client_->swapLastPct(key, pct) : -2;
    if (old != pct) echo(s);
  } else {
    echo(s);
  }
  // The entry of a file goes when the file ends: a session that runs for months would otherwise
  // keep one for every file it ever downloaded.
  if (client_ && !key.empty() && (finishing || type == "file.error")) client_->forgetLastPct(key);
  // With no progress callback, event lines are logged only in debug mode.
  if (opts_->ProgressCallback)
    deliver(info, finishing);
  else if (opts_->Debug && !s.empty())
    logTDL("debug", s);
}

void LineHandler::handleText(const std::string& s, const std::string& raw) {
  // A line identical to the last logged one is dropped completely, including its callback.
  if (s == lastLogged_) return;
  bool finishing = containsFold(s, "done!");
  std::string key = extractMsgKey(s);
  double pct = extractPercent(s);
  if (finishing) {
    advance();
    marks_.erase(key);
  } else if (pct > 0 && !key.empty()) {
    fileMark(key, pct);
  }
  if (isRelevantDownloadLine(s)) {
    std::string logKey = key;
    if (logKey.empty()) {
      std::string g;
      if (RE2::PartialMatch(s, reDownloading(), &g) || RE2::PartialMatch(s, reArrow(), &g))
        logKey = gocompat::trimSpace(g);
    }
    // Lines with no key or name are tracked by their first 50 bytes.
    if (logKey.empty()) logKey = s.substr(0, 50);
    bool log = finishing;
    if (!log && pct >= 0) {
      double stored = client_ ? client_->lastPct(logKey) : 0;
      // A percentage is logged when it differs from the stored one and is not a drop below a
      // stored positive value. With 40 stored, 45 is logged and stored, while 35 is not.
      if (!(stored > 0 && pct < stored) && pct != stored) {
        log = true;
        if (client_) client_->swapLastPct(logKey, pct);
      }
    }
    if (log) {
      logTDL("info", s);
      lastLogged_ = s;
    }
    if (finishing && client_) client_->forgetLastPct(logKey);
  }
  if (opts_->ProgressCallback) {
    // The raw line is parsed here, since parseProgress does its own cleaning.
    auto rec = parseProgress(raw);
    if (rec) {
      rec->Event = finishing ? "file.done" : "file.progress";
      rec->MsgKey = key;
      deliver(*rec, finishing);
      return;
    }
  }
  if (opts_->Debug && !s.empty()) logTDL("debug", s);
}

// Each key counts as finished only once, so the file.done and text "done!" lines of the same file
// raise finished_ a single time. A finishing record without a name takes the last file name seen.
void LineHandler::deliver(ProgressInfo& info, bool finishing) {
  const std::string& t = info.Event;
  bool counts = t == "file.done" || t == "file.invalid" || t == "file.error" || isSkipType(t);
  if (counts && !info.MsgKey.empty() && counted_.insert(info.MsgKey).second) ++finished_;
  if (!info.Filename.empty())
    lastFile_ = info.Filename;
  else if (finishing)
    info.Filename = lastFile_;
  if (info.TotalFiles == 0) info.TotalFiles = total_;
  info.CurrentFile = finished_;
  opts_->ProgressCallback(info);

  // exchange makes the stop run at most once per handler. The kill closure holds copies of the
  // shared mutex and handle, so it can run after the delay even if the handler has gone by then.
  if (opts_->StopAfterFiles && expected_ > 0 && finished_ >= expected_ && !stopped_->exchange(true)) {
    logTDL("info", "all files finished; stopping tdl after final progress update");
    if (stop_) stop_->close();
    if (batch_) {
      auto mu = procMu_;
      auto proc = proc_;
      auto delay = timings().stopKillDelay;
      auto killNow = [mu, proc] {
        std::shared_ptr<platform::ProcessHandle> p;
        {
          std::lock_guard<std::mutex> lk(*mu);
          p = proc->lock();
        }
        Err e = p ? p->kill() : makeError("no process");
        if (e) logTDL("debug", "stop completed tdl process: " + errText(e));
      };
      // Without a thread for the pause before the kill, the engine that has finished is killed now.
      if (platform::startThread([killNow, delay] {
            std::this_thread::sleep_for(delay);
            killNow();
          }))
        killNow();
    }
  }
}

}  // namespace ferry::tdl

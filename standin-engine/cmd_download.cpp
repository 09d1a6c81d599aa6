// `download`: resolves the sources, transfers the media into files with deterministic contents at
// the world's speed, reports JSON events or text progress, keeps the continue state and, with
// --reply, writes the comment threads into reply export files.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "resolve.h"

namespace tdlsim {

namespace {

using nlohmann::json;

struct Item {
  const Chat* chat;
  int64_t msgId;
};

struct Job {
  const Chat* chat = nullptr;
  const Message* msg = nullptr;
  std::string key, finalPath, tmpPath, mediaName;
  int64_t size = 0, done = 0;
  int fd = -1;
  int64_t startMs = 0, lastEmitMs = 0;
  // Contents not yet written: many small steps become one write.
  std::unique_ptr<unsigned char[]> pending;
  size_t pendingLen = 0;
};

// Cap on the bytes a job buffers before it writes them: 256 KiB, so a 1 MiB file takes four writes
// however small the steps that fill it.
constexpr size_t kPendingCap = 256 * 1024;

// Turns a media name into one path component. Control bytes, DEL, '/' and '\' become '_'. An empty
// name, "." or ".." becomes "file". A name over 200 bytes is cut to 200 bytes, keeping an
// extension of up to 16 bytes (dot included). For example, a 250-byte name ending in ".mp4" keeps
// its first 196 bytes plus ".mp4".
std::string safeName(const std::string& raw) {
  std::string s;
  for (unsigned char c : raw) s += (c < 0x20 || c == 0x7F || c == '/' || c == '\\') ? '_' : static_cast<char>(c);
  s = trim(s);
  if (s.empty() || s == "." || s == "..") s = "file";
  if (s.size() > 200) {
    auto dot = s.rfind('.');
    std::string ext = (dot != std::string::npos && s.size() - dot <= 16) ? s.substr(dot) : "";
    size_t keep = 200 - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) keep--;  // whole characters
    s = s.substr(0, keep) + ext;
  }
  return s;
}

// Lowercased text after the last dot: "Clip.TAR.GZ" gives "gz". A name with no dot, or one ending
// in a dot, gives "".
std::string extOf(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 >= name.size()) return "";
  return lower(name.substr(dot + 1));
}

// Parses a comma list such as " .MP4, jpg," into {"mp4", "jpg"}. Items are trimmed and lowercased,
// one leading dot is removed, and empty items are dropped.
std::set<std::string> extSet(const std::string& list) {
  std::set<std::string> r;
  for (auto& p : split(list, ',')) {
    std::string e = lower(trim(p));
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    if (!e.empty()) r.insert(e);
  }
  return r;
}

// Returns def when the flag is absent. The error message quotes the flag as the user spells it
// (spelling), not its internal name.
int64_t intFlag(const Args& a, const std::string& name, int64_t def, const std::string& spelling) {
  if (!a.has(name)) return def;
  auto v = parseInt(trim(a.get(name)));
  if (!v) throw Failure("invalid argument \"" + a.get(name) + "\" for \"" + spelling + "\" flag: parse error");
  return *v;
}

// Reads an id that may be stored as an integer, a float (truncated) or a numeric string. Anything
// else gives 0, which the callers treat as "no id".
int64_t jsonInt(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    if (auto p = parseInt(trim(v.get<std::string>()))) return *p;
  }
  return 0;
}

class Downloader {
 public:
  Downloader(Context& ctx, const Account& acct) : ctx_(ctx), acct_(acct), out_(Out::get()) {}
  // The flush hook is removed first, because it captures this object. The buffered continue
  // records are then written, and any part files still in flight are deleted.
  ~Downloader() {
    out_.setBeforeFlush(nullptr);
    syncState();
    if (stateFd_ >= 0) close(stateFd_);
    abandonActive();
  }
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // The order matters. The fingerprint from resolveSources names the state file, and the totals
  // need the continue records that file holds.
  int run() {
    readOptions();
    resolveSources();
    prepareContinueState();
    startMs_ = monoMs();
    lastOverallMs_ = startMs_;
    lastStatsMs_ = startMs_;
    computeTotals();
    // Paced runs ask the output to write eagerly.
    out_.setEager(ctx_.world.speed > 0);
    out_.setBeforeFlush([this] { syncState(); });

    const Controls& c = ctx_.controls();
    // A stall or spin count of 0 means "before the first file"; later counts are checked in
    // afterFile.
    if (c.stallAfter == 0) stall();
    if (c.spinAfter == 0) spin();
    size_t next = 0;
    try {
      // With no speed, files go one after another at full rate. Otherwise transferPaced keeps up
      // to limit_ files in flight.
      if (ctx_.world.speed <= 0) {
        while (next < items_.size() && !stopRequested()) {
          Job job;
          if (!admit(items_[next++], job)) continue;
          transferAtOnce(job);
        }
      } else {
        transferPaced(next);
      }
    } catch (...) {
      // Part files are removed before the error leaves, so no partial ".part" file stays behind.
      abandonActive();
      throw;
    }
    if (stopRequested()) return interrupted();
    emitOverall(monoMs(), true);
    if (ctx_.args.flag("reply")) replyPass();
    out_.flush();
    if (stopRequested()) return interrupted();  // the last lines found no reader
    // A run that got this far leaves nothing to continue, so its state file is deleted.
    if (!statePath_.empty()) {
      if (stateFd_ >= 0) close(stateFd_);
      stateFd_ = -1;
      unlink(statePath_.c_str());
    }
    // A linger value of -1 means no hold.
    if (c.lingerMs != -1) holdFor(c.lingerMs);
    out_.flush();
    return 0;
  }

 private:
  // The threads and pool flags are parsed only so a bad value fails the command; their values are
  // not kept. The progress interval defaults to 500 ms and is raised to at least 10 ms, and limit
  // is at least 1.
  void readOptions() {
    const Args& a = ctx_.args;
    json_ = lower(trim(a.get("log-format"))) == "json";
    intervalMs_ = 500;
    if (a.has("progress-interval")) {
      auto v = parseDurationMs(a.get("progress-interval"));
      if (!v || *v < 0)
        throw Failure("invalid argument \"" + a.get("progress-interval") +
                      "\" for \"--progress-interval\" flag: time: invalid duration");
      intervalMs_ = std::max<int64_t>(*v, 10);
    }
    limit_ = std::max<int64_t>(1, intFlag(a, "limit", 2, "-l"));
    intFlag(a, "threads", 4, "-t");
    intFlag(a, "pool", 8, "--pool");
    replyMax_ = intFlag(a, "reply-max", 0, "--reply-max");
    dir_ = a.get("dir", "downloads");
    if (dir_.empty()) dir_ = "downloads";
    if (!mkdirs(dir_)) throw Failure("create download folder " + dir_ + ": " + strerror(errno));
    include_ = extSet(a.get("include"));
    exclude_ = extSet(a.get("exclude"));
    skipSame_ = a.flag("skip-same");
    continue_ = a.flag("continue");
    replyDir_ = trim(a.get("reply-dir"));
    if (replyDir_.empty()) replyDir_ = tempDir();
  }

  // Removes repeats by "chat:msg", so a message named twice is handled once, at its first
  // position.
  void addItem(const Chat& chat, int64_t msg) {
    std::string key = std::to_string(chat.id) + ":" + std::to_string(msg);
    if (!seen_.insert(key).second) return;
    items_.push_back({&chat, msg});
  }

  // The injected "download" failure for a chat is looked up only the first time that chat is seen.
  const Chat& checked(const Chat& c) {
    if (checkedChats_.insert(c.id).second) {
      if (auto f = takeFailure(ctx_, "download", c.id, 0)) throwFailure(ctx_, *f, c.id, 0);
    }
    return c;
  }

  // Each source is folded into fingerprint_ in command-line order, with a tag per kind. The
  // download folder is folded in last. The same sources and folder therefore name the same
  // continue state file.
  void resolveSources() {
    const Args& a = ctx_.args;
    for (auto& link : a.all("url")) {
      LinkTarget t = resolveLink(ctx_, acct_, link);
      addItem(checked(*t.chat), t.msg);
      fingerprint_ = fnv1a("u:" + trim(link) + "\n", fingerprint_);
    }
    for (auto& path : a.all("file")) {
      bool ok = false;
      std::string text = readFile(path, &ok);
      if (!ok) throw Failure("open " + path + ": " + strerror(errno));
      json j = json::parse(text, nullptr, false);
      if (!j.is_object()) throw Failure("read " + path + ": not a JSON object");
      int64_t chatId = 0;
      // The first of these keys that yields a nonzero id wins. A key whose value parses to 0 falls
      // through to the next key.
      for (const char* k : {"id", "chat_id", "chat", "dialog_id"}) {
        if (chatId == 0 && j.contains(k)) chatId = jsonInt(j[k]);
      }
      if (chatId == 0) throw Failure("read " + path + ": no chat id");
      const Chat& chat = checked(resolveChat(ctx_, acct_, std::to_string(chatId)));
      if (j.contains("messages") && j["messages"].is_array()) {
        for (auto& m : j["messages"]) {
          if (!m.is_object() || !m.contains("id")) continue;
          int64_t id = jsonInt(m["id"]);
          if (id > 0) addItem(chat, id);
        }
      }
      fingerprint_ = fnv1a("f:" + absPath(path) + "\n", fingerprint_);
    }
    const Chat* current = nullptr;
    bool currentHasIds = true;
    std::string currentRef;
    // Flags are read in order, so each -m belongs to the closest -c before it. A -c that gets no
    // -m draws a warning when the next -c arrives or the loop ends.
    for (auto& [name, value] : a.flags) {
      if (name == "chat") {
        if (current && !currentHasIds)
          errLine("[WARN] chat " + currentRef + ": no message ids (-m), nothing to download");
        current = &checked(resolveChat(ctx_, acct_, value));
        currentRef = value;
        currentHasIds = false;
        fingerprint_ = fnv1a("c:" + trim(value) + "\n", fingerprint_);
      } else if (name == "msg") {
        if (!current) throw Failure("flag -m needs a chat (-c) before it");
        for (int64_t id : parseMessageIds(value)) addItem(*current, id);
        currentHasIds = true;
        fingerprint_ = fnv1a("m:" + trim(value) + "\n", fingerprint_);
      }
    }
    if (current && !currentHasIds) errLine("[WARN] chat " + currentRef + ": no message ids (-m), nothing to download");
    fingerprint_ = fnv1a("d:" + absPath(dir_) + "\n", fingerprint_);
  }

  void prepareContinueState() {
    // The state file is "<16 hex digits of fingerprint_>.jsonl".
    std::string dir = storageDir(ctx_.args.ns) + "/continue";
    mkdirs(dir, 0700);
    char name[32];
    snprintf(name, sizeof name, "%016llx.jsonl", static_cast<unsigned long long>(fingerprint_));
    statePath_ = dir + "/" + name;
    if (continue_) {
      bool ok = false;
      std::string text = readFile(statePath_, &ok);
      // Each line is "chat:msg<TAB>final path". For a repeated key, the later line wins.
      for (auto& line : split(text, '\n')) {
        auto tab = line.find('\t');
        if (tab != std::string::npos) finished_[line.substr(0, tab)] = line.substr(tab + 1);
      }
      stateFd_ = open(statePath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    } else {
      // Without --continue, old records are discarded. A failed open leaves stateFd_ at -1, and
      // syncState then writes nothing.
      stateFd_ = open(statePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    }
  }

  std::string finalPathOf(const Chat& chat, int64_t msg, const Message& m) const {
    // For example, chat 100, message 7 and media "a/b.jpg" give "<dir>/100_7_a_b.jpg".
    return joinPath(dir_, std::to_string(chat.id) + "_" + std::to_string(msg) + "_" + safeName(m.media.name));
  }

  // A non-empty include list drops every other extension, including names with no extension. The
  // exclude list always applies.
  bool filteredOut(const Message& m) const {
    std::string ext = extOf(m.media.name);
    if (!include_.empty() && !include_.count(ext)) return true;
    return exclude_.count(ext) > 0;
  }

  // Listed in the continue state, and its final file is still there with the media's size.
  bool finishedBefore(const std::string& key, const std::string& finalPath, int64_t size) const {
    auto it = finished_.find(key);
    return it != finished_.end() && it->second == finalPath && fileSize(finalPath) == size;
  }

  // Counts bytes and files for overall.progress. It applies the same skips as admit except
  // injected failures, skip-same and part file errors, so those files still count in the totals.
  void computeTotals() {
    for (auto& it : items_) {
      const Message* m = it.chat->find(it.msgId);
      if (!m || m->deleted || !m->hasMedia || m->isProtected || filteredOut(*m)) continue;
      std::string key = std::to_string(it.chat->id) + ":" + std::to_string(it.msgId);
      if (continue_ && finishedBefore(key, finalPathOf(*it.chat, it.msgId, *m), m->media.size)) continue;
      bytesTotal_ += m->media.size;
      filesTotal_++;
    }
  }

  // Every event carries the same "chat:msg" id that the continue state uses.
  JsonLine ev(const char* type, const Chat& chat, int64_t msg) {
    JsonLine j(type);
    j.str("id", std::to_string(chat.id) + ":" + std::to_string(msg)).num("chat", chat.id).num("msg", msg);
    return j;
  }

  // For example, title "News" with chat 100 and message 7 gives "News(100):7". Control bytes
  // become spaces, so the line stays whole.
  std::string textPrefix(const Chat& chat, int64_t msg) const {
    std::string t;
    for (unsigned char c : chat.title) t += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
    return t + "(" + std::to_string(chat.id) + "):" + std::to_string(msg);
  }

  void skip(const Chat& chat, int64_t msg, const char* type, const char* reason, const Message* m,
            const std::string& path) {
    if (json_) {
      JsonLine j = ev(type, chat, msg);
      if (!path.empty()) j.str("name", path);
      if (m && m->hasMedia) j.str("file", m->media.name).num("size", m->media.size);
      j.str("reason", reason);
      out_.line(j.done());
    } else {
      out_.line(textPrefix(chat, msg) + " -> skipped: " + reason);
    }
  }

  // An invalid file (no permission) is reported as file.invalid with reason no_permission and
  // without a name. Other failures are reported as file.error with the final path.
  void fileFailure(const Chat& chat, int64_t msg, const Message* m, const std::string& err, bool invalid,
                   const std::string& path) {
    if (json_) {
      JsonLine j = ev(invalid ? "file.invalid" : "file.error", chat, msg);
      if (!path.empty() && !invalid) j.str("name", path);
      if (m && m->hasMedia) j.str("file", m->media.name).num("size", m->media.size);
      j.str("err", err);
      if (invalid) j.str("reason", "no_permission");
      out_.line(j.done());
    } else {
      out_.line(textPrefix(chat, msg) + " -> error: " + err);
    }
  }

  // Decides what happens to one source message; true when a transfer starts (job filled, file.add sent).
  bool admit(const Item& it, Job& job) {
    const Chat& chat = *it.chat;
    const Message* m = chat.find(it.msgId);
    if (!m || m->deleted) {
      skip(chat, it.msgId, "file.skip.deleted", "deleted", nullptr, "");
      return false;
    }
    if (!m->hasMedia) {
      skip(chat, it.msgId, "file.skip.no_media", "no_media", nullptr, "");
      return false;
    }
    if (filteredOut(*m)) return false;
    std::string key = std::to_string(chat.id) + ":" + std::to_string(it.msgId);
    std::string finalPath = finalPathOf(chat, it.msgId, *m);
    if (continue_ && finishedBefore(key, finalPath, m->media.size)) {
      skip(chat, it.msgId, "file.skip.finished", "finished", m, finalPath);
      return false;
    }
    if (auto f = takeFailure(ctx_, "download", chat.id, it.msgId)) {
      if (f->fatal) throwFailure(ctx_, *f, chat.id, it.msgId);
      fileFailure(chat, it.msgId, m, failureText(ctx_, *f, chat.id, it.msgId), f->kind == "no_permission", finalPath);
      return false;
    }
    if (m->isProtected) {
      fileFailure(chat, it.msgId, m, "no permission to download media of message " + std::to_string(it.msgId), true,
                  "");
      return false;
    }
    if (skipSame_ && fileSize(finalPath) == m->media.size) {
      skip(chat, it.msgId, "file.skip.duplicate", "duplicate", m, finalPath);
      return false;
    }
    job.chat = &chat;
    job.msg = m;
    job.key = key;
    job.mediaName = m->media.name;
    job.size = m->media.size;
    job.finalPath = finalPath;
    auto slash = finalPath.rfind('/');
    // The part file sits beside the final file as a hidden name, so "downloads/100_7_a.jpg" is
    // written as "downloads/.100_7_a.jpg.part" and finish can rename it in place.
    job.tmpPath = finalPath.substr(0, slash + 1) + "." + finalPath.substr(slash + 1) + ".part";
    job.fd = open(job.tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (job.fd < 0) {
      fileFailure(chat, it.msgId, m, "create " + job.tmpPath + ": " + strerror(errno), false, finalPath);
      return false;
    }
    job.startMs = job.lastEmitMs = monoMs();
    if (json_) {
      JsonLine j = ev("file.add", chat, it.msgId);
      j.str("name", finalPath).str("file", job.mediaName).num("size", job.size).num("total", job.size);
      out_.line(j.done());
    }
    return true;
  }

  // Adds n more bytes to the job; false (job ended with file.error) on a write failure.
  bool writeMore(Job& job, int64_t n) {
    if (!job.pending) job.pending.reset(new unsigned char[kPendingCap]);
    while (n > 0) {
      size_t take = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(kPendingCap - job.pendingLen)));
      // Contents are produced from chat id, message id and byte offset, so each byte depends only
      // on its position and the same file comes out however the steps are split.
      fillContent(job.chat->id, job.msg->id, static_cast<uint64_t>(job.done), job.pending.get() + job.pendingLen, take);
      job.pendingLen += take;
      job.done += static_cast<int64_t>(take);
      bytesDone_ += static_cast<int64_t>(take);
      n -= static_cast<int64_t>(take);
      // Only a full buffer is written here. The remainder waits for the next step or for finish.
      // For example, n = 300 KiB writes 256 KiB and leaves 44 KiB pending.
      if (job.pendingLen == kPendingCap && !flushJob(job)) return false;
    }
    return true;
  }

  // Loops over short writes and retries on EINTR. On any other error the part file is removed
  // before file.error is sent, and the job's fd becomes -1.
  bool flushJob(Job& job) {
    size_t off = 0;
    while (off < job.pendingLen) {
      ssize_t w = ::write(job.fd, job.pending.get() + off, job.pendingLen - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        std::string err = "write " + job.tmpPath + ": " + strerror(errno);
        dropJob(job);
        fileFailure(*job.chat, job.msg->id, job.msg, err, false, job.finalPath);
        return false;
      }
      off += static_cast<size_t>(w);
    }
    job.pendingLen = 0;
    return true;
  }

  // The continue state reaches its file before the lines that report the files it names.
  void syncState() {
    if (stateFd_ >= 0 && !stateBuf_.empty()) {
      ssize_t w = ::write(stateFd_, stateBuf_.data(), stateBuf_.size());
      (void)w;
    }
    // The buffer is cleared even with no state file open, so records never pile up.
    stateBuf_.clear();
  }

  void dropJob(Job& job) {
    if (job.fd >= 0) close(job.fd);
    job.fd = -1;
    unlink(job.tmpPath.c_str());
  }

  void progress(Job& job, int64_t now, double bps) {
    job.lastEmitMs = now;
    // An empty file shows 100%. The ETA in seconds is the bytes left divided by bps, or 0 when bps
    // is 0.
    double pct = job.size > 0 ? static_cast<double>(job.done) * 100.0 / static_cast<double>(job.size) : 100.0;
    int64_t eta = bps > 0 ? static_cast<int64_t>(static_cast<double>(job.size - job.done) / bps) : 0;
    if (json_) {
      JsonLine j = ev("file.progress", *job.chat, job.msg->id);
      j.str("name", job.finalPath).str("file", job.mediaName).num("size", job.size).num("total", job.size);
      j.num("done", job.done).real("percent", pct).real("bps", bps).str("speed", humanRate(bps)).num("eta", eta);
      out_.line(j.done());
    } else {
      // The bar has 20 cells of 5% each: 37% gives 7 '#' followed by 13 '.'.
      int bars = static_cast<int>(pct / 5);
      std::string bar(static_cast<size_t>(std::clamp(bars, 0, 20)), '#');
      bar.resize(20, '.');
      char b[64];
      snprintf(b, sizeof b, " %.2f%% [", pct);
      out_.line(textPrefix(*job.chat, job.msg->id) + " -> " + job.finalPath + b + bar + "] " +
                (bps > 0 ? humanRate(bps) : std::string("0.00 B/s")) + " ~ETA: " + std::to_string(eta) + "s");
    }
  }

  // Closes and renames the finished file, then reports it.
  void finish(Job& job, int64_t now) {
    // A failed flush has already removed the part file and reported the error.
    if (!flushJob(job)) return;
    bool ok = close(job.fd) == 0;
    job.fd = -1;
    if (!ok || rename(job.tmpPath.c_str(), job.finalPath.c_str()) != 0) {
      std::string err = "save " + job.finalPath + ": " + strerror(errno);
      unlink(job.tmpPath.c_str());
      fileFailure(*job.chat, job.msg->id, job.msg, err, false, job.finalPath);
      return;
    }
    // The record is written at once in paced runs. Otherwise it waits for the flush hook, which
    // still writes it before the file.done line is flushed.
    stateBuf_ += job.key;
    stateBuf_ += '\t';
    stateBuf_ += job.finalPath;
    stateBuf_ += '\n';
    if (ctx_.world.speed > 0) syncState();
    int64_t ms = std::max<int64_t>(1, now - job.startMs);
    // The average rate is over at least 1 ms: 1,000,000 bytes in 500 ms gives 2,000,000 B/s.
    double avg = static_cast<double>(job.size) * 1000.0 / static_cast<double>(ms);
    if (json_) {
      JsonLine j = ev("file.done", *job.chat, job.msg->id);
      j.str("name", job.finalPath).str("file", job.mediaName).num("size", job.size).num("total", job.size);
      j.num("done", job.size).real("percent", 100).real("bps", avg).str("speed", humanRate(avg));
      out_.line(j.done());
    } else {
      out_.line(textPrefix(*job.chat, job.msg->id) + " -> " + job.finalPath + " done!");
    }
    filesDone_++;
    afterFile();
  }

  // Each check fires only when filesDone_ equals its count exactly, so each one fires at most once
  // per run.
  void afterFile() {
    const Controls& c = ctx_.controls();
    if (c.gateAfter > 0 && filesDone_ == c.gateAfter && !c.gateFile.empty()) {
      // The mark first: a reader that has seen this file's record finds the gate already waiting.
      int fd = open((c.gateFile + ".waiting").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
      out_.flush();
      while (!fileExists(c.gateFile) && !stopRequested()) sleepMs(20);
    }
    if (c.stallAfter > 0 && filesDone_ == c.stallAfter) stall();
    if (c.spinAfter > 0 && filesDone_ == c.spinAfter) spin();
  }

  // Output is flushed first, so everything reported so far is readable while the process holds.
  void stall() {
    out_.flush();
    holdFor(kForever);
  }

  // Keeps reporting, once per progress interval, without a byte more: the whole run's progress
  // (JSON) or the statistics line (text), until killed or interrupted.
  void spin() {
    while (!stopRequested()) {
      emitOverall(monoMs(), true);
      out_.flush();
      holdFor(intervalMs_);
    }
  }

  // Speed covers the bytes since the previous call, and the average covers the bytes since the
  // start. Both divide by at least 1 ms.
  void emitOverall(int64_t now, bool force) {
    if (!force && now - lastOverallMs_ < intervalMs_) return;
    double window = static_cast<double>(std::max<int64_t>(1, now - lastOverallMs_)) / 1000.0;
    double speed = static_cast<double>(bytesDone_ - lastOverallBytes_) / window;
    double elapsed = static_cast<double>(std::max<int64_t>(1, now - startMs_)) / 1000.0;
    double avg = static_cast<double>(bytesDone_) / elapsed;
    lastOverallMs_ = now;
    lastOverallBytes_ = bytesDone_;
    if (!json_) {
      // In text mode only a statistics line is printed, at most every 2 s unless forced. CPU is
      // user plus system time as a percentage of elapsed time.
      if (now - lastStatsMs_ >= 2000 || force) {
        lastStatsMs_ = now;
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        double cpu = (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                      static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6) /
                     elapsed * 100.0;
        char b[128];
        snprintf(b, sizeof b, "CPU: %.2f%% Memory: %.2f MB Tasks: %zu", cpu, static_cast<double>(ru.ru_maxrss) / 1024.0,
                 active_.size());
        out_.line(b);
      }
      return;
    }
    // Capped at 100%. With nothing to transfer it reports 100%.
    double pct = bytesTotal_ > 0
                     ? std::min(100.0, static_cast<double>(bytesDone_) * 100.0 / static_cast<double>(bytesTotal_))
                     : 100.0;
    JsonLine j("overall.progress");
    j.num("done", bytesDone_).num("total", bytesTotal_).real("pct", pct).real("speed", speed);
    j.str("speed_hr", humanRate(speed)).real("speed_avg", avg).str("speed_avg_hr", humanRate(avg));
    j.num("elapsed", now - startMs_).num("files_done", filesDone_).num("files_total", filesTotal_);
    out_.line(j.done());
  }

  void transferAtOnce(Job& job) {
    int64_t chunk = ctx_.world.progressChunk;
    while (job.done < job.size) {
      if (stopRequested()) {
        dropJob(job);
        return;
      }
      // A positive progressChunk splits the file into chunks with one progress line after each.
      // Otherwise the whole file is written in one call with no progress lines.
      int64_t n = chunk > 0 ? std::min(chunk, job.size - job.done) : job.size - job.done;
      if (!writeMore(job, n)) return;
      if (chunk > 0) {
        int64_t ms = std::max<int64_t>(1, monoMs() - job.startMs);
        progress(job, monoMs(), static_cast<double>(job.done) * 1000.0 / static_cast<double>(ms));
      }
    }
    int64_t now = monoMs();
    finish(job, now);
    emitOverall(now, false);
    out_.maybeFlush(now);
  }

  // Items that admit turns down are used up without taking a slot, so one call can move past many
  // skipped items.
  void fillSlots(size_t& next) {
    while (static_cast<int64_t>(active_.size()) < limit_ && next < items_.size() && !stopRequested()) {
      Job job;
      if (admit(items_[next++], job)) active_.push_back(std::move(job));
    }
  }

  // Shares the world's speed among the files in flight, tick by tick; the budget a finished file
  // leaves goes to the files that follow it within the same tick.
  void transferPaced(size_t& next) {
    // The tick is the progress interval held to 10–100 ms. Each tick adds speed × elapsed seconds
    // to budget.
    const int64_t tick = std::clamp<int64_t>(intervalMs_, 10, 100);
    int64_t lastTick = monoMs();
    double budget = 0;
    for (;;) {
      fillSlots(next);
      if (stopRequested() || active_.empty()) break;
      sleepMs(tick - (monoMs() - lastTick));
      if (stopRequested()) break;
      int64_t now = monoMs();
      double dt = static_cast<double>(std::max<int64_t>(1, now - lastTick)) / 1000.0;
      lastTick = now;
      budget += ctx_.world.speed * dt;
      double perFile = ctx_.world.speed / static_cast<double>(active_.size());
      while (budget >= 1 && !active_.empty() && !stopRequested()) {
        // The budget is split evenly with at least 1 byte per file. For example, 1000 B/s over 100
        // ms gives a budget of 100; with 3 files each takes 33, and the 1 byte left carries to the
        // next tick.
        double share = budget / static_cast<double>(active_.size());
        int64_t used = 0;
        for (auto& job : active_) {
          int64_t n = std::min(job.size - job.done, std::max<int64_t>(1, static_cast<int64_t>(share)));
          // A size of -1 marks a failed job so the pass below drops it without finishing it.
          if (n > 0 && !writeMore(job, n)) job.size = -1;  // failed, reported
          used += n;
        }
        budget -= static_cast<double>(used);
        std::vector<Job> still;
        bool finished = false;
        for (auto& job : active_) {
          if (job.size < 0) continue;
          if (job.done >= job.size) {
            finish(job, now);
            finished = true;
          } else {
            still.push_back(std::move(job));
          }
        }
        active_.swap(still);
        if (!finished) break;  // every file took its share: the tick's budget is spent
        fillSlots(next);
        // perFile is the rate shown in progress lines: the speed divided by the files now in
        // flight.
        perFile = active_.empty() ? perFile : ctx_.world.speed / static_cast<double>(active_.size());
      }
      // The 1-byte minimum per file can overspend the budget. The debt is dropped rather than
      // carried.
      if (budget < 0) budget = 0;
      for (auto& job : active_)
        if (now - job.lastEmitMs >= intervalMs_) progress(job, now, perFile);
      emitOverall(now, false);
    }
  }

  void abandonActive() {
    for (auto& job : active_) dropJob(job);
    active_.clear();
  }

  // Part files are removed, the output and state are flushed, and the process waits the grace
  // time. It always ends by throwing, so the int return is never reached.
  int interrupted() {
    abandonActive();
    out_.flush();
    syncState();
    if (stateFd_ >= 0) close(stateFd_);
    stateFd_ = -1;
    sleepMs(ctx_.controls().interruptGraceMs);
    throw Failure("download interrupted: context canceled");
  }

  // Exports comments only for messages whose chat has a discussion chat present in the world.
  // reply.export.start and the summary are JSON lines sent in both log formats.
  void replyPass() {
    struct Post {
      const Chat* chat;
      const Message* msg;
      const Chat* disc;
    };
    std::vector<Post> posts;
    for (auto& it : items_) {
      const Message* m = it.chat->find(it.msgId);
      if (!m || m->deleted || m->comments.empty() || it.chat->discussionId == 0) continue;
      const Chat* disc = ctx_.world.chatById(it.chat->discussionId);
      if (disc) posts.push_back({it.chat, m, disc});
    }
    JsonLine start("reply.export.start");
    start.num("count", static_cast<int64_t>(posts.size()));
    out_.line(start.done());
    if (!json_) out_.line("Exporting comments of " + std::to_string(posts.size()) + " messages...");
    if (!posts.empty() && !mkdirs(replyDir_))
      throw Failure("create reply folder " + replyDir_ + ": " + strerror(errno));
    std::string results = "[";
    for (auto& p : posts) {
      json file;
      file["id"] = p.disc->id;
      file["source"] = {{"chat", p.chat->id}, {"msg", p.msg->id}};
      file["messages"] = json::array();
      int64_t count = 0;
      for (int64_t cid : p.msg->comments) {
        // With a positive replyMax_, at most that many comments are written. Missing or deleted
        // comments are skipped and do not count toward the limit.
        if (replyMax_ > 0 && count >= replyMax_) break;
        const Message* c = p.disc->find(cid);
        if (!c || c->deleted) continue;
        json m = {{"id", c->id}, {"type", c->hasMedia ? c->media.type : "text"}, {"date", c->date}, {"text", c->text}};
        if (c->hasMedia) {
          m["file"] = c->media.name;
          m["size"] = c->media.size;
        }
        file["messages"].push_back(m);
        count++;
      }
      std::string tmpl = joinPath(
          replyDir_, "tdl-reply-" + std::to_string(p.chat->id) + "-" + std::to_string(p.msg->id) + "-XXXXXX.json");
      std::vector<char> path(tmpl.begin(), tmpl.end());
      path.push_back('\0');
      // The 5 suffix characters are ".json", so mkstemps replaces the six X's before them with a
      // unique name.
      int fd = mkstemps(path.data(), 5);
      if (fd < 0) throw Failure("create reply export file in " + replyDir_ + ": " + strerror(errno));
      std::string data = file.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
      bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
      close(fd);
      if (!ok) throw Failure("write reply export file " + std::string(path.data()));
      // The summary array is built as raw JSON text, one object per export file, with a comma
      // before each entry except the first.
      if (results.size() > 1) results += ',';
      std::string entry;
      entry += "{\"chat\":" + std::to_string(p.chat->id) + ",\"msg\":" + std::to_string(p.msg->id) +
               ",\"reply_chat\":" + std::to_string(p.disc->id) + ",\"count\":" + std::to_string(count) +
               ",\"json_path\":";
      appendJsonString(entry, path.data());
      entry += '}';
      results += entry;
      if (!json_)
        out_.line("Comments of " + std::to_string(p.chat->id) + ":" + std::to_string(p.msg->id) + " exported to " +
                  path.data());
    }
    results += ']';
    JsonLine sum("reply.export.summary");
    sum.raw("results", results);
    out_.line(sum.done());
  }

  Context& ctx_;
  const Account& acct_;
  Out& out_;
  bool json_ = false, skipSame_ = false, continue_ = false;
  int64_t intervalMs_ = 500, limit_ = 2, replyMax_ = 0;
  std::string dir_, replyDir_;
  std::set<std::string> include_, exclude_;
  std::vector<Item> items_;
  std::unordered_set<std::string> seen_;
  std::unordered_set<int64_t> checkedChats_;
  // The seed of the fnv1a chain that resolveSources extends.
  uint64_t fingerprint_ = 1469598103934665603ULL;
  std::string statePath_, stateBuf_;
  int stateFd_ = -1;
  // The continue records read at start: "chat:msg" mapped to the final path recorded for it.
  std::unordered_map<std::string, std::string> finished_;
  std::vector<Job> active_;
  int64_t startMs_ = 0, lastOverallMs_ = 0, lastOverallBytes_ = 0, lastStatsMs_ = 0;
  int64_t bytesDone_ = 0, bytesTotal_ = 0, filesDone_ = 0, filesTotal_ = 0;
};

}  // namespace

// The storage lock is held for the whole download. A failure injected for the command as a whole
// (chat 0, message 0) fires before any source is resolved.
int runDownload(Context& ctx) {
  StorageLock lock = StorageLock::acquire(ctx, "download");
  const Account& acct = requireAccount(ctx);
  if (auto f = takeFailure(ctx, "download", 0, 0)) throwFailure(ctx, *f, 0, 0);
  auto d = std::make_unique<Downloader>(ctx, acct);
  return d->run();
}

}  // namespace tdlsim

#include "tdl/client.h"

#include <signal.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <cstdlib>
#include <thread>

#include "core/db/journal.h"
#include "platform/threads.h"
#include "core/db/settings.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/install.h"

namespace ferry::tdl {
using json = nlohmann::json;
namespace {

std::mutex gTimingsMu;
Timings gTimings;

// A reading of the monotonic clock: spans measured with it ignore changes of the wall clock.
int64_t nowNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? gocompat::trimSpace(v) : std::string();
}

std::string setting(const char* key) {
  Err err;
  std::string v = database::GetConfig(key, &err);
  return err ? std::string() : gocompat::trimSpace(v);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Flags of the engine's command lines that take no value. Every other flag is followed by its value,
// which is never itself read as a flag.
bool isBooleanFlag(const std::vector<std::string>& args, const std::string& a) {
  static const char* const kBool[] = {"--all",      "--with-content", "--raw",          "--skip-same", "--takeout",
                                      "--continue", "--debug",        "--desktop-auto", "--help",      "-h"};
  for (const char* b : kBool)
    if (a == b) return true;
  // "--reply" is a switch of the download command and takes a value in the export command.
  if (a == "--reply") return !(args.size() >= 2 && args[0] == "chat" && args[1] == "export");
  return false;
}

// Calls f(index) for every argument that stands at a flag position.
template <class F>
void forEachFlag(const std::vector<std::string>& args, F f) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = gocompat::trimSpace(args[i]);
    if (a.size() < 2 || a[0] != '-') continue;
    f(i, a);
    if (a.find('=') == std::string::npos && !isBooleanFlag(args, a)) ++i;  // skip its value
  }
}

bool hasFlag(const std::vector<std::string>& args, const std::string& name) {
  bool found = false;
  forEachFlag(args, [&](size_t, const std::string& a) {
    if (a == name || startsWith(a, name + "=")) found = true;
  });
  return found;
}

std::vector<std::string> applyDefault(std::vector<std::string> args, const std::string& flag, const char* envName,
                                      const char* settingKey) {
  if (hasFlag(args, flag)) return args;
  std::string v = envText(envName);
  if (v.empty()) v = setting(settingKey);
  if (!v.empty()) {
    args.push_back(flag);
    args.push_back(v);
  }
  return args;
}

}  // namespace

Timings timings() {
  std::lock_guard<std::mutex> lk(gTimingsMu);
  return gTimings;
}

void setTimings(const Timings& t) {
  std::lock_guard<std::mutex> lk(gTimingsMu);
  gTimings = t;
}

// ---- Signal ----

void Signal::close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Signal::closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

void Signal::wait() const {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return closed_; });
}

bool Signal::waitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [&] { return closed_; });
}

// ---- LineWriter ----

LineWriter::LineWriter(LineCallback cb, size_t keepLast)
    : callback_(std::move(cb)), keep_(keepLast), lastNS_(nowNS()) {}

namespace {
// Where the first line ends (a CR or an LF), or npos: the first LF, unless a CR comes before it.
size_t lineEnd(std::string_view s) {
  const char* b = s.data();
  const void* lf = std::memchr(b, '\n', s.size());
  size_t upTo = lf ? static_cast<size_t>(static_cast<const char*>(lf) - b) : s.size();
  const void* cr = std::memchr(b, '\r', upTo);
  if (cr) return static_cast<size_t>(static_cast<const char*>(cr) - b);
  return lf ? upTo : std::string_view::npos;
}
}  // namespace

void LineWriter::Write(std::string_view bytes) {
  lastNS_.store(nowNS());
  std::lock_guard<std::mutex> lk(mu_);
  appendRaw(bytes);
  // The unfinished piece of the previous write comes first; whole lines of this one are handed on
  // from where they stand, and only the unfinished end is kept.
  std::string_view rest = bytes;
  if (!buffer_.empty()) {
    size_t nl = lineEnd(rest);
    if (nl == std::string_view::npos) {
      buffer_.append(rest);
      return;
    }
    buffer_.append(rest.substr(0, nl));
    if (callback_) callback_(buffer_);
    buffer_.clear();
    rest.remove_prefix(nl + 1);
  }
  for (;;) {
    size_t end = lineEnd(rest);
    if (end == std::string_view::npos) break;
    // A carriage return followed by a line feed ends one piece; the empty piece between them is
    // skipped like any empty piece.
    if (end > 0 && callback_) {
      line_.assign(rest.data(), end);
      callback_(line_);
    }
    rest.remove_prefix(end + 1);
  }
  buffer_.assign(rest);
}

void LineWriter::detach() {
  std::lock_guard<std::mutex> lk(mu_);
  callback_ = nullptr;
}

namespace {
constexpr size_t kSmallBlock = 64 * 1024;
constexpr size_t kLargeBlock = 4 * 1024 * 1024;
}  // namespace

void LineWriter::appendRaw(std::string_view bytes) {
  if (keep_ > 0) {
    // One byte more than is kept tells whether the kept bytes begin a line.
    tail_.append(bytes);
    if (tail_.size() > 2 * keep_ + 1) tail_.erase(0, tail_.size() - keep_ - 1);
    return;
  }
  while (!bytes.empty()) {
    if (raw_.empty() || raw_.back()->used == raw_.back()->cap) {
      // A few small blocks first (most runs print little), then large ones.
      size_t cap = raw_.size() < 4 ? kSmallBlock : kLargeBlock;
      char* mem = cap == kLargeBlock ? static_cast<char*>(std::aligned_alloc(2 * 1024 * 1024, cap))
                                     : static_cast<char*>(std::malloc(cap));
      if (!mem) throw std::bad_alloc();
      if (cap == kLargeBlock) ::madvise(mem, cap, MADV_HUGEPAGE);
      raw_.push_back(std::shared_ptr<Block>(new Block{mem, 0, cap}, [](Block* blk) {
        std::free(blk->data);
        delete blk;
      }));
    }
    Block& blk = *raw_.back();
    size_t n = std::min(blk.cap - blk.used, bytes.size());
    std::memcpy(blk.data + blk.used, bytes.data(), n);
    blk.used += n;
    rawSize_ += n;
    bytes.remove_prefix(n);
  }
}

std::string LineWriter::raw() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (keep_ > 0) {
    std::string_view t = tail_;
    if (t.size() <= keep_) return tail_;  // nothing has been dropped
    t.remove_prefix(t.size() - keep_ - 1);
    // From the first line that begins in the kept bytes; the end of one long line as it stands.
    size_t end = t.find_first_of("\r\n");
    t.remove_prefix(end == std::string_view::npos || end + 1 == t.size() ? 1 : end + 1);
    return std::string(t);
  }
  std::string out;
  out.reserve(rawSize_);
  for (auto& b : raw_) out.append(b->data, b->used);
  return out;
}

// ---- Settings, flags, environment, logging ----

std::string getConfiguredProxy() { return setting("proxy"); }

Err proxyPasswordError() {
  Err err;
  database::GetConfig("proxy", &err);
  auto e = i18nmsg::asError(err);
  return e && e->key() == "common:errors.proxy_password_unavailable" ? err : nullptr;
}
std::string getConfiguredReconnectTimeout() { return setting("reconnectTimeout"); }
std::string getConfiguredNoOutputTimeout() { return setting("noOutputTimeout"); }

std::chrono::nanoseconds getNoOutputTimeout() {
  for (const std::string& c :
       {envText("TDL_NO_OUTPUT_TIMEOUT"), getConfiguredNoOutputTimeout(), getConfiguredReconnectTimeout()}) {
    if (c.empty()) continue;
    auto d = gocompat::parseDuration(c);
    if (!d) continue;
    return *d > std::chrono::nanoseconds::zero() ? *d : std::chrono::nanoseconds::zero();
  }
  return std::chrono::minutes(3);
}

std::vector<std::string> proxyEnvFor() {
  std::string p = getConfiguredProxy();
  if (p.empty()) return {};
  return {"HTTP_PROXY=" + p, "HTTPS_PROXY=" + p, "ALL_PROXY=" + p};
}

std::vector<std::string> childEnv(const std::string& ns, const std::vector<std::string>& extra) {
  std::vector<std::string> add;
  add.push_back("TDL_NS=" + ns);
  add.insert(add.end(), extra.begin(), extra.end());
  for (auto& p : proxyEnvFor()) add.push_back(p);
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> out;
  // Without the program's own variables (the loopback transport's token among them).
  for (auto& e : platform::childEnvironment()) {
    if (startsWith(e, "TDL_STORAGE=") || startsWith(e, "TDL_NS=")) continue;
    bool overridden = false;
    for (auto& a : add)
      if (nameOf(a) == nameOf(e)) overridden = true;
    if (!overridden) out.push_back(e);
  }
  out.insert(out.end(), add.begin(), add.end());
  return out;
}

EngineLaunch engineLaunch(std::vector<std::string> args, const std::string& ns,
                          const std::vector<std::string>& extraEnv) {
  std::vector<std::string> extra = extraEnv;
  std::vector<std::pair<size_t, size_t>> moved;  // [first, last) of each proxy flag that leaves
  forEachFlag(args, [&](size_t i, const std::string& a) {
    bool joined = startsWith(a, "--proxy=");
    if (a != "--proxy" && !joined) return;
    if (!joined && i + 1 >= args.size()) return;
    std::string value = joined ? a.substr(8) : args[i + 1];
    if (value.find('@') == std::string::npos) return;  // no user name or password: the flag stays
    extra.push_back("TDL_PROXY=" + gocompat::trimSpace(value));
    moved.emplace_back(i, joined ? i + 1 : i + 2);
  });
  for (auto it = moved.rbegin(); it != moved.rend(); ++it)
    args.erase(args.begin() + it->first, args.begin() + it->second);
  return {std::move(args), childEnv(ns, extra)};
}

std::string namespaceFromArgs(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-n") return args[i + 1];
  return "default";
}

bool hasProxyFlag(const std::vector<std::string>& args) { return hasFlag(args, "--proxy"); }
bool hasReconnectTimeoutFlag(const std::vector<std::string>& args) { return hasFlag(args, "--reconnect-timeout"); }

std::vector<std::string> applyDefaultProxy(std::vector<std::string> args) {
  return applyDefault(std::move(args), "--proxy", "TDL_PROXY", "proxy");
}
std::vector<std::string> applyDefaultReconnectTimeout(std::vector<std::string> args) {
  return applyDefault(std::move(args), "--reconnect-timeout", "TDL_RECONNECT_TIMEOUT", "reconnectTimeout");
}
std::vector<std::string> applyDefaultGlobalFlags(std::vector<std::string> args) {
  return applyDefaultReconnectTimeout(applyDefaultProxy(std::move(args)));
}

std::string maskProxyForLog(const std::string& text) {
  std::string s = gocompat::trimSpace(text);
  size_t at = s.rfind('@');
  if (at == std::string::npos) return s;
  size_t scheme = s.find("://");
  if (scheme != std::string::npos && at > scheme) return s.substr(0, scheme + 3) + "***@" + s.substr(at + 1);
  // Credentials without a scheme ("user:pass@host:port"): everything up to the last "@".
  return "***@" + s.substr(at + 1);
}

std::vector<std::string> sanitizeArgsForLog(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  auto secretFlag = [](const std::string& a) { return a == "-p" || a == "--password" || a == "--code"; };
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--proxy" && i + 1 < out.size()) {
      out[i + 1] = maskProxyForLog(args[i + 1]);
      ++i;
    } else if (startsWith(a, "--proxy=")) {
      out[i] = "--proxy=" + maskProxyForLog(a.substr(8));
    } else if (secretFlag(a) && i + 1 < out.size()) {
      out[i + 1] = "***";
      ++i;
    } else if (startsWith(a, "--password=") || startsWith(a, "--code=") || startsWith(a, "-p=")) {
      out[i] = a.substr(0, a.find('=') + 1) + "***";
    }
  }
  return out;
}

std::string argsForLog(const std::vector<std::string>& args) {
  std::string out;
  for (auto& a : sanitizeArgsForLog(args)) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

void consoleLine(const std::string& text) { log::print(text); }

void logTDL(const std::string& level, const std::string& text) { log::core(level, removeANSI(text)); }

// ---- Client ----

static std::mutex gClientMu;
static std::shared_ptr<Client>* gClient = nullptr;  // never destroyed

void setClientForTest(std::shared_ptr<Client> c) {
  std::lock_guard<std::mutex> lk(gClientMu);
  if (!gClient) gClient = new std::shared_ptr<Client>();
  *gClient = std::move(c);
}

std::shared_ptr<Client> ExistingClient() {
  std::lock_guard<std::mutex> lk(gClientMu);
  return gClient ? *gClient : nullptr;
}

// Start-up journal entries that cannot be stored have nowhere else to go.
constexpr const char* kJournalOnly = "the journal is the only place these go";

std::shared_ptr<Client> NewClient() {
  // Concurrent first calls wait here for the one that installs and creates.
  std::lock_guard<std::mutex> lk(gClientMu);
  if (!gClient) gClient = new std::shared_ptr<Client>();
  if (*gClient) return *gClient;
  InstallSource src = defaultInstallSource();
  InstalledEngine installed = ensureLatestTDL(src);
  std::string path = findTDLPath(src);
  // The embedded engine is watched from here on; another engine found by the search is not ours to check.
  std::shared_ptr<EngineGuard> guard;
  if (!path.empty() && path == installed.path) guard = std::make_shared<EngineGuard>(src, installed);
  *gClient = std::make_shared<Client>(path, guard);
  json none = json::object();
  if (path.empty() || path == "tdl") {
    ignoreErr(database::AppendLogI18n("error", "app_init_failed_kernel", none, "app"), kJournalOnly);
    ignoreErr(database::AppendLogI18n("debug", "tdl_storage_initialized", none, "tdl"), kJournalOnly);
    ignoreErr(database::AppendLogI18n("debug", "tdl_kernel_missing", none, "tdl"), kJournalOnly);
  } else {
    ignoreErr(database::AppendLogI18n("info", "app_init_done", none, "app"), kJournalOnly);
    ignoreErr(database::AppendLogI18n("debug", "tdl_storage_initialized", none, "tdl"), kJournalOnly);
    ignoreErr(database::AppendLogI18n("debug", "tdl_kernel_ready", none, "tdl"), kJournalOnly);
  }
  return *gClient;
}

Client::Client(std::string tdlPath, std::shared_ptr<EngineGuard> guard)
    : tdlPath_(std::move(tdlPath)), guard_(std::move(guard)) {}

const std::string& Client::enginePath() {
  if (guard_) guard_->beforeRun();
  return tdlPath_;
}

std::string stopReasonName(StopReason r) {
  switch (r) {
    case StopReason::Pause: return "pause";
    case StopReason::Cancel: return "cancel";
    case StopReason::Shutdown: return "shutdown";
    case StopReason::None: break;
  }
  return "";
}

void RunStop::mark(StopReason r) {
  StopReason was = StopReason::None;
  if (reason.compare_exchange_strong(was, r)) return;
  if (r == StopReason::Cancel && was == StopReason::Pause) reason.compare_exchange_strong(was, r);
}

std::string StoppedByClient::text() const {
  return cause_ ? cause_->text() : "stopped by the client (" + stopReasonName(reason) + ")";
}

std::shared_ptr<const StoppedByClient> stoppedByClient(const Err& err) { return findError<StoppedByClient>(err); }

std::function<void()> Client::registerProcess(std::shared_ptr<platform::ProcessHandle> proc) {
  if (!proc || proc->pid() <= 0) return [] {};
  std::unique_lock<std::mutex> lk(mu_);
  if (shuttingDown_) {
    lk.unlock();
    ignoreErr(proc->kill(), "a child that has already ended needs no signal");
    return [] {};
  }
  pid_t pid = proc->pid();
  processes_[pid] = proc;
  return [this, pid, weak = std::weak_ptr<platform::ProcessHandle>(proc)] {
    std::lock_guard<std::mutex> g(mu_);
    auto it = processes_.find(pid);
    if (it != processes_.end() && it->second == weak.lock()) processes_.erase(it);
  };
}

void Client::Shutdown() {
  std::map<pid_t, std::shared_ptr<platform::ProcessHandle>> taken;
  {
    std::lock_guard<std::mutex> lk(mu_);
    shuttingDown_ = true;
    taken.swap(processes_);
    // The download runs learn that they were stopped here, not that they failed.
    if (batchStop_) batchStop_->mark(StopReason::Shutdown);
    for (auto& [ns, run] : singleCmdByNS_) run.stop->mark(StopReason::Shutdown);
  }
  for (auto& [pid, p] : taken) ignoreErr(p->kill(), "a child that has already ended needs no signal");
  if (!taken.empty()) std::this_thread::sleep_for(timings().shutdownGrace);
}

double Client::swapLastPct(const std::string& key, double pct) {
  std::lock_guard<std::mutex> lk(mu_);
  auto [it, added] = lastPctByMsg_.try_emplace(key, 0.0);
  double old = it->second;
  it->second = pct;
  return old;
}

void Client::forgetLastPct(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  lastPctByMsg_.erase(key);
}

double Client::lastPct(const std::string& key) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = lastPctByMsg_.find(key);
  return it == lastPctByMsg_.end() ? 0 : it->second;
}

Output Client::Run(const std::vector<std::string>& args, LineCallback cb) {
  if (gocompat::isBlank(tdlPath_)) return {"", i18nmsg::New("common:errors.kernel_missing")};
  return executeCommandWithStdin(args, 60, std::move(cb), "");
}

Output Client::executeCommandWithStdin(const std::vector<std::string>& args, int timeoutSec, LineCallback cb,
                                       const std::string& input) {
  return executeCommandFullWithStop(args, timeoutSec, std::move(cb), input, nullptr);
}

std::shared_ptr<StallWatch> watchProgressFor(std::function<int64_t()> progress,
                                             std::shared_ptr<platform::ProcessHandle> proc,
                                             std::shared_ptr<Signal> done, const std::string& path,
                                             const std::vector<std::string>& args) {
  auto limit = getNoOutputTimeout();
  if (limit <= std::chrono::nanoseconds::zero()) return nullptr;
  logTDL("info", "tdl no-output-timeout: " + gocompat::formatDuration(limit));
  auto watch = std::make_shared<StallWatch>();
  watch->limit = limit;
  watch->startErr = platform::startThread([watch, progress = std::move(progress), proc, done, path, args] {
    auto tick = timings().watchdogTick;
    int64_t seen = progress(), since = nowNS();
    while (!done->waitFor(tick)) {
      if (int64_t now = progress(); now != seen) {
        seen = now;
        since = nowNS();
        continue;
      }
      if (std::chrono::nanoseconds(nowNS() - since) > watch->limit) {
        logTDL("warning", "tdl killed due to no progress for " + gocompat::formatDuration(watch->limit) + ": " + path +
                              " " + argsForLog(args));
        watch->fired = true;
        ignoreErr(proc->kill(), "a child that has already ended needs no signal");
        return;
      }
    }
  });
  if (watch->startErr) {
    // A run nobody watches could hang for good: it ends now, with the refused start as its reason.
    logTDL("warning", "tdl killed: no watchdog could be started: " + errText(watch->startErr));
    ignoreErr(proc->kill(), "a child that has already ended needs no signal");
  }
  return watch;
}

Err stalledError(const StallWatch& watch, Err exitErr) {
  return std::make_shared<i18nmsg::Error>(kEngineStalledKey, json{{"duration", gocompat::formatDuration(watch.limit)}},
                                          std::move(exitErr));
}

bool endedByStall(const Err& err) {
  for (Err e = err; e; e = e->cause())
    if (auto k = std::dynamic_pointer_cast<const i18nmsg::Error>(e); k && k->key() == kEngineStalledKey) return true;
  return false;
}

namespace {

// The threads a single run needs beside its caller: the one that reaps the child and closes `done`,
// and the stop watcher that kills it once `stop` closes. A refused start kills and reaps the child
// and answers the refusal: without them the run could neither be stopped nor end.
Err startRunHelpers(const std::shared_ptr<platform::Child>& child, const std::shared_ptr<Signal>& done,
                    const std::shared_ptr<Signal>& stop) {
  Err threadErr = platform::startThread([child, done] {
    ignoreErr(child->wait(), "the child is only reaped here; its outcome is read from its output");
    done->close();
  });
  if (stop && !threadErr) {
    auto delay = timings().stopKillDelay;
    threadErr = platform::startThread([child, done, stop, delay] {
      while (!done->closed()) {
        if (stop->waitFor(std::chrono::milliseconds(20))) {
          std::this_thread::sleep_for(delay);
          ignoreErr(child->kill(), "a child that has already ended needs no signal");
          return;
        }
      }
    });
  }
  if (threadErr) {
    ignoreErr(child->kill(), "a child that has already ended needs no signal");
    ignoreErr(child->wait(), "the run's end is the refused start");
    done->close();
  }
  return threadErr;
}

}  // namespace

Err watchdogRefused(const std::shared_ptr<StallWatch>& watch) {
  if (!watch || !watch->startErr) return nullptr;
  return i18nmsg::Wrap("common:errors.command_start_failed", json::object(), watch->startErr);
}

Output Client::executeCommandFullWithStop(const std::vector<std::string>& argsIn, int timeoutSec, LineCallback cb,
                                          const std::string& input, StopSignal stop,
                                          const std::function<void(const std::function<void()>&)>& eachRead,
                                          std::function<int64_t()> progress) {
  if (Err e = proxyPasswordError()) return {"", e};
  {
    // After the shut-down no engine starts: the run ends as one killed at its start would.
    std::lock_guard<std::mutex> lk(mu_);
    if (shuttingDown_) return {"", std::make_shared<platform::ExitError>(-1, SIGKILL)};
  }
  if (!argsIn.empty() && argsIn[0] == "login") {
    for (auto& a : argsIn)
      if (a == "-d") return executeCommandWithPTY(applyDefaultGlobalFlags(argsIn), timeoutSec, cb, input);
  }
  std::string ns = namespaceFromArgs(argsIn);
  EngineLaunch launch = engineLaunch(applyDefaultGlobalFlags(argsIn), ns);
  const std::vector<std::string>& args = launch.args;

  platform::SpawnRequest req;
  req.path = enginePath();
  req.args = args;
  req.env = std::move(launch.env);
  if (!input.empty()) req.input = input;
  std::shared_ptr<LineWriter> lw;
  if (cb) {
    lw = std::make_shared<LineWriter>(std::move(cb));
    if (eachRead)
      req.onOutput = [lw, eachRead](std::string_view b) { eachRead([&] { lw->Write(b); }); };
    else
      req.onOutput = [lw](std::string_view b) { lw->Write(b); };
  }
  bool isDownload = !args.empty() && args[0] == "download";
  std::shared_ptr<RunStop> runStop = isDownload ? std::make_shared<RunStop>() : nullptr;
  Err startErr;
  std::shared_ptr<platform::Child> child;
  {
    // A download run is in its slot from the moment its engine runs: a cancel that comes while the
    // engine starts waits for the slot and finds the run.
    std::unique_lock<std::mutex> lk(mu_, std::defer_lock);
    if (isDownload) lk.lock();
    child = platform::Child::spawn(std::move(req), &startErr);
    if (child && isDownload) singleCmdByNS_[ns] = SingleRun{child, runStop};
  }
  if (!child) return {"", i18nmsg::Wrap("common:errors.command_start_failed", json::object(), startErr)};

  auto unregister = registerProcess(child);
  consoleLine("[DEBUG] Monitor started with PID " + std::to_string(child->pid()));
  auto removeSingle = [&] {
    if (!isDownload) return;
    std::lock_guard<std::mutex> lk(mu_);
    auto it = singleCmdByNS_.find(ns);
    if (it != singleCmdByNS_.end() && it->second.cmd == child) singleCmdByNS_.erase(it);
  };

  auto done = std::make_shared<Signal>();
  if (Err e = startRunHelpers(child, done, stop)) {
    removeSingle();
    unregister();
    return {"", i18nmsg::Wrap("common:errors.command_start_failed", json::object(), e)};
  }

  std::shared_ptr<StallWatch> watch;
  if (timeoutSec < 1 && lw) {
    if (!progress) progress = [lw] { return lw->lastNS(); };  // no report of its own: any output counts
    watch = watchProgressFor(std::move(progress), child, done, tdlPath_, args);
  }

  auto outputText = [&](bool ok) {
    if (lw) return lw->raw();
    return ok ? child->stdoutText() : child->stderrText();
  };

  Err exitErr;
  if (timeoutSec < 1) {
    exitErr = child->wait();
  } else if (!child->waitFor(timings().second * timeoutSec, &exitErr)) {
    ignoreErr(child->kill(), "a child that has already ended needs no signal");
    if (lw) lw->detach();  // the caller's callback may not outlive this call
    removeSingle();
    unregister();
    return {outputText(false), i18nmsg::New("common:errors.command_timeout")};
  }
  removeSingle();
  unregister();
  if (Err e = watchdogRefused(watch)) return {"", e};
  if (watch && watch->fired && exitErr) exitErr = stalledError(*watch, exitErr);
  // Out of the table and the registry now: no stop can mark the record any more.
  if (StopReason why = runStop ? runStop->reason.load() : StopReason::None; why != StopReason::None && exitErr)
    exitErr = std::make_shared<StoppedByClient>(why, exitErr);
  return {outputText(!exitErr), exitErr};
}

// The terminal layer links its own definition; this one stands in where it is absent.
__attribute__((weak)) Output Client::executeCommandWithPTY(const std::vector<std::string>&, int, LineCallback,
                                                           const std::string&) {
  return {"", i18nmsg::Wrap("common:errors.pty_start_failed", json::object(),
                            makeError("pseudo-terminal runner not available"))};
}

}  // namespace ferry::tdl

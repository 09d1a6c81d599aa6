// The engine's download run: batch mode (the client's one batch slot) and single mode (per namespace).
#include <signal.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/threads.h"
#include "support/gocompat.h"
#include "support/redact.h"
#include "core/db/init.h"
#include "core/download_folder.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/client.h"

namespace ferry::tdl {
using json = nlohmann::json;

namespace {

std::string trim(const std::string& s) { return gocompat::trimSpace(s); }

// A kill fails only for a process that has already ended: it needs none.
constexpr const char* kAlreadyEnded = "a process that has already ended needs no kill";

// The bytes of a batch run's last output lines that are kept for its error (a long run prints
// tens of megabytes).
constexpr size_t kBatchOutputKept = 64 * 1024;

// The download's command words, in the engine's expected order.
std::vector<std::string> downloadArgs(const DownloadOptions& o) {
  std::vector<std::string> a = {"download", "-n", o.Namespace};
  for (auto& u : o.URLs) a.insert(a.end(), {"-u", u});
  for (auto& f : o.JSONFiles) a.insert(a.end(), {"-f", f});
  if (!o.Chats.empty()) {
    for (size_t j = 0; j < o.Chats.size(); ++j) {
      std::string c = trim(o.Chats[j]);
      if (c.empty()) continue;
      a.insert(a.end(), {"-c", c});
      if (j < o.MsgExprs.size() && !trim(o.MsgExprs[j]).empty()) a.insert(a.end(), {"-m", trim(o.MsgExprs[j])});
    }
  } else if (!trim(o.Chat).empty() && !o.MsgExprs.empty()) {
    a.insert(a.end(), {"-c", trim(o.Chat)});
    std::string joined;
    for (auto& e : o.MsgExprs) {
      std::string t = trim(e);
      if (t.empty()) continue;
      if (!joined.empty()) joined += ",";
      joined += t;
    }
    if (!joined.empty()) a.insert(a.end(), {"-m", joined});
  }
  if (!o.Dir.empty()) a.insert(a.end(), {"-d", o.Dir});
  if (!o.Include.empty() && o.JSONFiles.empty()) a.insert(a.end(), {"-i", o.Include});
  if (!o.Exclude.empty()) a.insert(a.end(), {"-e", o.Exclude});
  if (o.BufferSize > 0) a.insert(a.end(), {"--pool", std::to_string(o.BufferSize)});
  if (o.SkipSame) a.push_back("--skip-same");
  if (o.Takeout) a.push_back("--takeout");
  if (!o.Proxy.empty()) a.insert(a.end(), {"--proxy", o.Proxy});
  if (o.Continue) a.push_back("--continue");
  if (o.Reply) {
    a.push_back("--reply");
    if (o.ReplyMax > 0) a.insert(a.end(), {"--reply-max", std::to_string(o.ReplyMax)});
    if (!trim(o.ReplyDir).empty()) a.insert(a.end(), {"--reply-dir", o.ReplyDir});
  }
  a = applyDefaultReconnectTimeout(std::move(a));
  a.insert(a.end(), {"--log-format", trim(o.LogFormat).empty() ? "json" : trim(o.LogFormat)});
  a.insert(a.end(), {"--progress-interval", trim(o.ProgressInterval).empty() ? "500ms" : trim(o.ProgressInterval)});
  if (o.Threads > 0) a.insert(a.end(), {"-t", std::to_string(o.Threads)});
  if (o.Concurrent > 0) a.insert(a.end(), {"-l", std::to_string(o.Concurrent)});
  return a;
}

// The failure of a run whose engine ended with an error: its detail is the engine's own last error
// line (else the telling line of its output, else the exit error's words), its cause the exit error.
Err downloadFailed(const std::string& output, Err cause) {
  std::string detail = engineErrorLine(output);
  if (detail.empty()) detail = extractErrorSummary(output);
  json args = json::object();
  if (!detail.empty()) args["detail"] = detail;
  return i18nmsg::Wrap("common:errors.download_failed", args, std::move(cause));
}

// Whether err is the runner's own report that the engine could not be started.
bool isStartFailure(const Err& err) {
  auto e = i18nmsg::asError(err);
  return e && e->key() == "common:errors.command_start_failed";
}

// The engine's own report that another process holds its session storage, which it gives only as
// its error line: that line, or "" without one.
std::string storageInUseReport(const std::string& output) {
  size_t at = output.find("used by another process");
  if (at == std::string::npos) return "";
  size_t begin = output.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  size_t end = output.find('\n', at);
  return trim(removeANSI(std::string_view(output).substr(begin, end == std::string::npos ? end : end - begin)));
}

// Why a run must not start (nullptr when it may). Every download run passes here.
Err startRefusal(const std::string& enginePath, const DownloadOptions& opts) {
  if (trim(enginePath).empty()) return i18nmsg::New("common:errors.kernel_missing");
  // No run starts while the database cannot take what it would write (a run queued before the
  // problem was found ends here, its files open for a resume).
  if (database::StartupProblem p = database::startupProblem(); p.stopsRuns()) return p.error();
  if (Err e = proxyPasswordError()) return e;
  // None writes where the folder rule refuses: the run ends with the reason.
  return checkDownloadFolder(opts.Dir);
}

// The proxy of a run that names none: TDL_PROXY, else the setting.
std::string defaultProxy() {
  const char* env = std::getenv("TDL_PROXY");
  std::string p = env ? trim(env) : std::string();
  return p.empty() ? getConfiguredProxy() : p;
}

}  // namespace

std::vector<std::string> downloadCommandArgs(const DownloadOptions& o) { return downloadArgs(o); }

Err Client::Download(DownloadOptions& opts) {
  if (Err e = startRefusal(tdlPath_, opts)) return e;
  if (trim(opts.Proxy).empty()) opts.Proxy = defaultProxy();
  std::vector<std::string> args = downloadArgs(opts);
  int total = opts.JSONFiles.empty()     ? 0
              : opts.ExportMessages >= 0 ? opts.ExportMessages
                                         : countExportMessages(opts.JSONFiles[0]);
  StopSignal stop = opts.StopAfterFiles ? std::make_shared<Signal>() : nullptr;
  auto handler = std::make_shared<LineHandler>(this, &opts, total, stop, opts.IsBatch);
  LineCallback cb = [handler](const std::string& line) { handler->handle(line); };

  if (!opts.IsBatch) {
    // The records of each read of the output form one write group, as in a batch run.
    logTDL("info", "tdl exec: " + tdlPath_ + " " + argsForLog(args));
    consoleLine("[DEBUG] tdl exec: " + tdlPath_ + " " + argsForLog(args));
    Output out = executeCommandFullWithStop(args, 0, cb, "", stop, opts.EachRead,
                                            [count = handler->progressCount()] { return count->load(); });
    if (!handler->stopped() && out.err) {
      logTDL("error",
             "tdl failed: " + errText(out.err) + "; output: " + gocompat::maskSecrets(compactForLog(out.text)));
      // An engine that never started has no output to tell: the start error says why; a run the
      // watchdog ended says that.
      if (isStartFailure(out.err) || (endedByStall(out.err) && !stoppedByClient(out.err))) return out.err;
      return downloadFailed(out.text, out.err);
    }
    return nullptr;
  }

  // Of a batch run's output only what its error needs is kept: the last lines.
  auto lw = std::make_shared<LineWriter>(cb, kBatchOutputKept);
  EngineLaunch launch = engineLaunch(args, opts.Namespace);
  platform::SpawnRequest req;
  req.path = enginePath();
  req.args = launch.args;
  req.env = std::move(launch.env);
  if (opts.EachRead)
    req.onOutput = [lw, handler, eachRead = opts.EachRead](std::string_view b) {
      eachRead([&] { lw->Write(b); });
      handler->flushEcho();
    };
  else
    req.onOutput = [lw, handler](std::string_view b) {
      lw->Write(b);
      handler->flushEcho();
    };
  logTDL("info", "tdl exec: " + tdlPath_ + " " + argsForLog(launch.args));
  Err startErr;
  std::shared_ptr<platform::Child> child;
  auto stopped = std::make_shared<RunStop>();
  {
    // The run is in the batch slot from the moment its engine runs: a pause or cancel that comes
    // while the engine starts waits for the slot and finds the run.
    std::lock_guard<std::mutex> lk(mu_);
    child = platform::Child::spawn(std::move(req), &startErr);
    if (child) {
      batchCmd_ = child;
      batchStop_ = stopped;
      batchTaskID_ = opts.TaskID;
    }
  }
  if (!child) return i18nmsg::Wrap("common:errors.command_start_failed", json::object(), startErr);
  handler->setProcess(child);
  auto unregister = registerProcess(child);
  auto done = std::make_shared<Signal>();
  auto watch =
      watchProgressFor([count = handler->progressCount()] { return count->load(); }, child, done, tdlPath_, args);
  Err exitErr = child->wait();
  done->close();
  {
    // Only this run's own entry leaves the slot; a newer batch run keeps its place.
    std::lock_guard<std::mutex> lk(mu_);
    if (batchCmd_ == child) {
      batchCmd_.reset();
      batchStop_.reset();
      batchTaskID_.clear();
    }
  }
  unregister();
  if (Err e = watchdogRefused(watch)) return e;
  StopReason why = stopped->reason.load();
  if (why == StopReason::Pause)
    return i18nmsg::Wrap("common:errors.download_failed", {{"detail", "interrupted"}},
                         std::make_shared<StoppedByClient>(why, exitErr));
  // The exit error is the cause, whatever the output said about single files: the callers decide
  // from it (and from the client's own record) whether the run failed or was interrupted.
  if (!handler->stopped() && exitErr) {
    if (why != StopReason::None)
      return i18nmsg::Wrap("common:errors.download_failed", json::object(),
                           std::make_shared<StoppedByClient>(why, exitErr));
    if (watch && watch->fired) return stalledError(*watch, exitErr);
    // Storage held by another process stands in front of the exit error, so the caller waits and
    // tries again instead of failing the files.
    std::string raw = lw->raw();
    std::string busy = storageInUseReport(raw);
    Err failed = downloadFailed(raw, busy.empty() ? exitErr : wrapError(busy + ": ", exitErr));
    logTDL("error", "tdl failed: " + errText(exitErr) + ": " + gocompat::maskSecrets(i18nmsg::Detail(failed)));
    return failed;
  }
  return nullptr;
}

bool Client::stopBatchExport(StopReason why) {
  std::shared_ptr<platform::ProcessHandle> cmd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cmd = std::exchange(batchExport_.cmd, nullptr);
    if (cmd && batchExport_.stop) batchExport_.stop->mark(why);
    batchExport_.stop.reset();
  }
  if (!cmd || cmd->pid() <= 0) return false;
  consoleLine("[INFO] " + stopReasonName(why) +
              ": ending the export of the batch being started, pid=" + std::to_string(cmd->pid()));
  ignoreErr(cmd->kill(), kAlreadyEnded);
  return true;
}

bool Client::CancelBatchExport() { return stopBatchExport(StopReason::Cancel); }

Err Client::PauseBatch() {
  // A batch that is still being exported has nothing to pause: its start ends without a batch.
  bool exportStopped = stopBatchExport(StopReason::Pause);
  std::shared_ptr<platform::ProcessHandle> cmd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cmd = batchCmd_;
    if (cmd && cmd->pid() > 0 && batchStop_) batchStop_->mark(StopReason::Pause);
  }
  if (!cmd || cmd->pid() <= 0) return exportStopped ? nullptr : i18nmsg::New("common:errors.no_batch_running");
  consoleLine("[INFO] PauseBatch: interrupting process pid=" + std::to_string(cmd->pid()));
  if (Err e = cmd->signal(SIGINT)) return e;
  auto delay = timings().pauseKillDelay;
  if (Err e = platform::startThread([cmd, delay] {
        std::this_thread::sleep_for(delay);
        if (!cmd->kill()) logTDL("warning", "批量下载暂停后连接清理超时，已强制结束进程");
      }))
    logTDL("warning", "no thread for the pause's kill (" + errText(e) + "): the engine ends on its interrupt");
  logTDL("info", "批量下载任务已请求暂停 (Graceful Interrupt)");
  return nullptr;
}

Err Client::CancelBatch() {
  bool exportStopped = stopBatchExport(StopReason::Cancel);
  std::lock_guard<std::mutex> lk(mu_);
  if (!batchCmd_) return exportStopped ? nullptr : i18nmsg::New("common:errors.no_batch_running");
  if (batchCmd_->pid() > 0) {
    consoleLine("[INFO] CancelBatch: killing process pid=" + std::to_string(batchCmd_->pid()));
    if (batchStop_) batchStop_->mark(StopReason::Cancel);
    ignoreErr(batchCmd_->kill(), kAlreadyEnded);
  }
  batchCmd_.reset();
  batchStop_.reset();
  batchTaskID_.clear();
  logTDL("info", "批量下载任务已取消 (Force Killed)");
  return nullptr;
}

Err Client::CancelBatchOf(const std::string& taskId) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!batchCmd_ || taskId.empty() || batchTaskID_ != taskId) return i18nmsg::New("common:errors.no_batch_running");
  if (batchCmd_->pid() > 0) {
    consoleLine("[INFO] CancelBatch: killing process pid=" + std::to_string(batchCmd_->pid()) + " of task " + taskId);
    if (batchStop_) batchStop_->mark(StopReason::Cancel);
    ignoreErr(batchCmd_->kill(), kAlreadyEnded);
  }
  batchCmd_.reset();
  batchStop_.reset();
  batchTaskID_.clear();
  return nullptr;
}

Err Client::PauseBatchOf(const std::string& taskId) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!batchCmd_ || taskId.empty() || batchTaskID_ != taskId) return i18nmsg::New("common:errors.no_batch_running");
  }
  return PauseBatch();
}

int Client::CancelSinglesOf(const std::string& ns) {
  std::shared_ptr<platform::ProcessHandle> cmd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = singleCmdByNS_.find(ns);
    if (it == singleCmdByNS_.end()) return 0;
    cmd = it->second.cmd;
    if (cmd && cmd->pid() > 0) it->second.stop->mark(StopReason::Cancel);
    singleCmdByNS_.erase(it);
  }
  if (!cmd || cmd->pid() <= 0) return 0;
  ignoreErr(cmd->kill(), kAlreadyEnded);
  logTDL("info", "已取消单独下载进程: 1 (" + ns + ")");
  return 1;
}

int Client::CancelSingles() {
  int n = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [ns, run] : singleCmdByNS_) {
      if (run.cmd && run.cmd->pid() > 0) {
        run.stop->mark(StopReason::Cancel);
        ignoreErr(run.cmd->kill(), kAlreadyEnded);
        ++n;
      }
    }
    singleCmdByNS_.clear();
  }
  if (n > 0) logTDL("info", "已取消单独下载进程: " + std::to_string(n));
  return n;
}

}  // namespace ferry::tdl

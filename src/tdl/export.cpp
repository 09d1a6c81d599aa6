/*
 * Builds the engine's "chat export" command lines, runs them as watched child processes, and reads
 * the JSON file an export writes. runExport is the shared path: under mu_ it spawns the child,
 * optionally registers it as the batch export so a pause or cancel can reach it, then watches
 * progress by output size and waits with a timeout. After the wait it turns a stall or a client
 * stop into the run's error. ExportMessages returns the engine's stdout. The ID-range and
 * latest-chat variants export into a new temp file, which parseExportFile then reads.
 */
#include "tdl/export.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/gocompat.h"
#include "support/os.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/client.h"
#include "tdl/engine_reason.h"
#include "platform/folders.h"

namespace ferry::tdl {
using json = nlohmann::json;

namespace {

int64_t lenientInt(const json& v) {
  // Unsigned values above INT64_MAX give 0 rather than wrapping around.
  if (v.is_number_integer()) return v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX ? 0 : v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Finite floats under 9.2e18 in magnitude truncate toward zero (3.9 gives 3); the bound stays
    // below INT64_MAX, so the cast is defined, and NaN or infinity gives 0.
    return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  // Numeric strings are read after trimming ("  42 " gives 42); anything unreadable gives 0.
  if (v.is_string()) return gocompat::atoi(gocompat::trimSpace(v.get<std::string>())).value_or(0);
  return 0;
}

std::string textOf(const json& obj, const char* k) {
  auto it = obj.find(k);
  // A missing or non-string member gives "".
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t intOf(const json& obj, const char* k) {
  auto it = obj.find(k);
  return it == obj.end() ? 0 : lenientInt(*it);
}

}  // namespace

std::vector<std::string> exportArgs(const ExportRequest& r) {
  // The namespace is always passed; each later flag is added only with a non-empty value, and
  // booleans are added as bare flags.
  std::vector<std::string> a = {"chat", "export", "-n", r.Namespace};
  auto add = [&](const char* flag, const std::string& v) {
    if (!v.empty()) {
      a.push_back(flag);
      a.push_back(v);
    }
  };
  add("-c", PeerChatID(r.Chat));
  add("-o", r.Output);
  add("-T", r.Type);
  add("-i", r.Input);
  add("-f", r.Filter);
  add("--topic", r.Topic);
  add("--reply", r.Reply);
  if (r.All) a.push_back("--all");
  if (r.WithContent) a.push_back("--with-content");
  if (r.Raw) a.push_back("--raw");
  return a;
}

std::optional<ExportFile> parseExportFile(std::string_view text, std::string* error) {
  // Parsing with exceptions off: invalid text gives a discarded value instead of throwing.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) {
    if (error) *error = j.is_discarded() ? "invalid JSON" : "export file is not a JSON object";
    return std::nullopt;
  }
  ExportFile f;
  f.id = intOf(j, "id");
  // A missing or non-array "messages" gives a file with no messages, not an error.
  auto ms = j.find("messages");
  if (ms != j.end() && ms->is_array()) {
    f.messages.reserve(ms->size());
    // A non-const reference lets each message object move into raw; j is not read again
    // afterwards.
    for (json& m : *ms) {
      if (!m.is_object()) continue;
      ExportMessage em;
      em.id = intOf(m, "id");
      em.type = textOf(m, "type");
      em.file = textOf(m, "file");
      em.size = intOf(m, "size");
      em.text = textOf(m, "text");
      em.raw = std::move(m);
      f.messages.push_back(std::move(em));
    }
  }
  return f;
}

std::optional<ExportFile> readExportFile(const std::string& path, Err* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A failed open reports errno with the path.
    if (err) *err = gocompat::errnoError("open " + path, errno);
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string why;
  auto f = parseExportFile(ss.str(), &why);
  // The parse problem text becomes the error.
  if (!f && err) *err = makeError(why);
  return f;
}

int countExportMessages(const std::string& path) {
  auto f = readExportFile(path);
  // An unreadable or invalid file counts as 0, the same as an empty export.
  return f ? static_cast<int>(f->messages.size()) : 0;
}

std::string createTempExportFile(Err* err) {
  std::string dir = platform::programTempDir(err);
  if (dir.empty()) return "";
  std::string tmpl = dir + "/FRY-export-XXXXXX.json";
  // The suffix length 5 keeps ".json" after the six X's; mkstemps creates the file exclusively.
  int fd = ::mkstemps(tmpl.data(), 5);  // created with mode 0600
  if (fd < 0) {
    if (err) *err = gocompat::errnoError("open " + tmpl, errno);
    return "";
  }
  ::close(fd);
  return tmpl;
}

// ---- Client operations ----

Client::ExportRun Client::runExport(const std::vector<std::string>& argsIn, const std::string& ns,
                                    const std::string& output, int timeoutSec, bool batchStart, bool logged,
                                    const std::function<bool()>& startCancelled) {
  ExportRun run;
  // A proxy password problem ends the run before anything is spawned.
  if (Err e = proxyPasswordError()) return run.err = e, run;
  EngineLaunch launch = engineLaunch(applyDefaultGlobalFlags(argsIn), ns);
  if (logged) logTDL("info", "tdl exec: " + tdlPath_ + " " + argsForLog(launch.args));
  platform::SpawnRequest sr;
  sr.path = enginePath();
  sr.args = launch.args;
  sr.env = std::move(launch.env);
  Err startErr;
  std::shared_ptr<platform::Child> child;
  auto stop = std::make_shared<RunStop>();
  bool cancelledBefore = false;
  {
    // In its place from the moment it runs: a pause or cancel that comes meanwhile finds it.
    std::lock_guard<std::mutex> lk(mu_);
    // During shutdown no process is started, and the run ends as if killed by SIGKILL.
    if (shuttingDown_) return run.err = std::make_shared<platform::ExitError>(-1, SIGKILL), run;
    child = platform::Child::spawn(std::move(sr), &startErr);
    if (child && batchStart) batchExport_ = SingleRun{child, stop};
    // The cancel check runs under the lock after registration, so a cancel that arrived earlier is
    // still caught; it is acted on after the lock is released.
    cancelledBefore = child && batchStart && startCancelled && startCancelled();
  }
  if (cancelledBefore) stopBatchExport(StopReason::Cancel);
  // A spawn failure is wrapped as export_start_failed with startErr as its cause.
  if (!child) return run.err = i18nmsg::Wrap("common:errors.export_start_failed", json::object(), startErr), run;
  auto unregister = registerProcess(child);
  auto done = std::make_shared<Signal>();
  // An export reports no progress of its own: what it prints and what it writes are its progress.
  auto watch = watchProgressFor(
      [child, output] {
        struct stat st {};
        // Progress is the output file's size (0 with no output or no file yet) plus the bytes of
        // captured stdout and stderr, which grows while the engine works.
        int64_t written = !output.empty() && ::stat(output.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
        return written + int64_t(child->stdoutText().size() + child->stderrText().size());
      },
      child, done, tdlPath_, launch.args);
  // The wait lasts timeoutSec units of timings().second; a timed-out child is killed.
  run.timedOut = !child->waitFor(timings().second * timeoutSec, &run.err);
  if (run.timedOut) ignoreErr(child->kill(), "a child that has already ended needs no signal");
  // Closing done ends the progress watch.
  done->close();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The slot is cleared only if it still holds this child.
    if (batchExport_.cmd == child) batchExport_ = SingleRun{};
  }
  unregister();
  run.out = child->stdoutText();
  run.errOut = child->stderrText();
  // A timed-out run skips the stall and stop wrapping; callers turn timedOut into their own error.
  if (run.timedOut) return run;
  // A stall replaces the error only when the watch fired and the run failed.
  if (watch && watch->fired && run.err) run.err = stalledError(*watch, run.err);
  // A client stop wraps the error, so stoppedByClient can recognise it.
  if (StopReason why = stop->reason.load(); why != StopReason::None && run.err)
    run.err = std::make_shared<StoppedByClient>(why, run.err);
  return run;
}

Output Client::ExportMessages(const ExportRequest& req) {
  // Checked in order: missing engine, timeout, client stop, stall, failure to start, engine
  // failure with its stderr, then success with stdout.
  if (gocompat::isBlank(tdlPath_)) return {"", i18nmsg::New("common:errors.kernel_missing")};
  ExportRun run = runExport(exportArgs(req), req.Namespace, req.Output, 300, req.BatchStart, true, req.StartCancelled);
  if (run.timedOut) return {"", i18nmsg::New("common:errors.export_timeout")};
  if (stoppedByClient(run.err))
    return {"", std::make_shared<i18nmsg::Error>("common:errors.export_stopped", json::object(), run.err)};
  if (endedByStall(run.err)) return {"", run.err};
  if (i18nmsg::asError(run.err)) return {"", run.err};  // the run did not start
  if (run.err) return {"", engineError("common:errors.export_failed_detail", run.errOut, run.err)};
  return {run.out, nullptr};
}

ExportFileResult Client::ExportMessagesIDRangeToFile(const std::string& ns, const std::string& chat, int64_t first,
                                                     int64_t last, int64_t minSize) {
  Err err;
  std::string path = createTempExportFile(&err);
  if (path.empty()) return {"", err};
  std::vector<std::string> args = {"chat", "export", "-n", ns};
  std::string peer = PeerChatID(chat);
  if (!peer.empty()) args.insert(args.end(), {"-c", peer});
  // first=10 and last=20 give "-T id -i 10,20"; the output file's path is returned, and the caller
  // then owns the file.
  args.insert(args.end(),
              {"-T", "id", "-i", std::to_string(first) + "," + std::to_string(last), "--all", "--with-content"});
  // minSize=1024 adds "-f" "Media.Size >= 1024"; 0 or less adds no filter.
  if (minSize > 0) args.insert(args.end(), {"-f", "Media.Size >= " + std::to_string(minSize)});
  args.insert(args.end(), {"-o", path});
  ExportRun run = runExport(args, ns, path, 300, false, true);
  // A timeout becomes command_timeout; the file is removed on any failure.
  Err failed = run.timedOut ? i18nmsg::New("common:errors.command_timeout") : run.err;
  if (failed) {
    ::unlink(path.c_str());
    // The watchdog's word is the detail when the engine said nothing.
    if (gocompat::isBlank(run.errOut) && endedByStall(failed))
      return {"", i18nmsg::Wrap("common:errors.export_messages_failed", {{"detail", failed->text()}}, failed)};
    return {"", engineError("common:errors.export_messages_failed", run.errOut, failed)};
  }
  return {path, nullptr};
}

LatestChatInfo Client::GetLatestChatInfoWithFile(const std::string& ns, const std::string& chat, int count,
                                                 const std::string& proxy) {
  LatestChatInfo r;
  Err err;
  std::string path = createTempExportFile(&err);
  if (path.empty()) {
    r.err = err;
    return r;
  }
  // The path is set before the run, so the caller has the file to remove even when the export
  // fails.
  r.path = path;
  std::vector<std::string> args = {"chat", "export", "-n", ns};
  std::string peer = PeerChatID(chat);
  if (!peer.empty()) args.insert(args.end(), {"-c", peer});
  if (!proxy.empty()) args.insert(args.end(), {"--proxy", proxy});
  // A count of 0 or less asks for the last 5 messages.
  args.insert(args.end(),
              {"-T", "last", "-i", std::to_string(count <= 0 ? 5 : count), "--all", "--with-content", "-o", path});
  ExportRun run = runExport(args, ns, path, 120, false, false);
  if (run.timedOut || run.err) {
    r.err = run.timedOut ? i18nmsg::New("common:errors.command_timeout") : run.err;
    return r;
  }
  auto f = readExportFile(path, &r.err);
  if (!f) return r;
  // The chat ID comes from the file's top-level id, and only when positive.
  if (f->id > 0) r.chatID = std::to_string(f->id);
  int64_t latest = 0;
  // The latest ID is the largest message id; messages without an id count as 0, and a result of 0
  // leaves latestID empty.
  for (auto& m : f->messages) latest = std::max(latest, m.id);
  if (latest > 0) r.latestID = std::to_string(latest);
  return r;
}

LatestChatInfo Client::GetLatestChatInfo(const std::string& ns, const std::string& chat, int count,
                                         const std::string& proxy) {
  LatestChatInfo r = GetLatestChatInfoWithFile(ns, chat, count, proxy);
  // The temp file is removed whatever the outcome, and path is cleared, so the caller receives
  // only the IDs and the error.
  if (!r.path.empty()) ::unlink(r.path.c_str());
  r.path.clear();
  return r;
}

}  // namespace ferry::tdl

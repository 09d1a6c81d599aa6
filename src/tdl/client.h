// The one process-wide engine client: registry of running engine processes, the command runner over
// pipes (time-out, stop signal, no-output watchdog), the global flags and the child environment,
// the export operations, the download run with its batch slot, and the sign-in seams.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/error.h"
#include "tdl/export.h"
#include "tdl/parser.h"
#include "platform/process.h"

namespace ferry::platform {
class PtyProcess;
}

namespace ferry::tdl {

using namespace std::chrono_literals;

class EngineGuard;          // install.h
class InteractiveTerminal;  // pty_session.h
struct LoginRequest;        // login.h
struct LoginResult;
struct ChatListItem;

// Every delay of the bridge, injectable so that tests run in milliseconds. Runner time-outs are
// given by callers in whole seconds; `second` is the length of one such second.
struct Timings {
  std::chrono::nanoseconds second = 1s;
  std::chrono::nanoseconds stopKillDelay = 150ms;  // kill after the expected files are finished
  std::chrono::nanoseconds pauseKillDelay = 5s;    // kill after a batch pause's interrupt
  std::chrono::nanoseconds shutdownGrace = 150ms;  // sleep after Shutdown killed something
  std::chrono::nanoseconds watchdogTick = 1s;      // how often the stall watchdog looks
};
Timings timings();
void setTimings(const Timings& t);

// A one-shot signal: closed once, waited on by any number of threads.
class Signal {
 public:
  void close();
  bool closed() const;
  void wait() const;
  bool waitFor(std::chrono::nanoseconds d) const;  // true when closed within d

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};
using StopSignal = std::shared_ptr<Signal>;

// Cuts child output into lines (line feed, carriage return, or the pair) and keeps every byte, or
// with keepLast above 0 only the last lines, within that many bytes.
class LineWriter {
 public:
  explicit LineWriter(LineCallback cb, size_t keepLast = 0);
  void Write(std::string_view bytes);
  // The run's whole output so far; with keepLast, its last keepLast bytes from the first line that
  // begins in them (the last keepLast bytes as they stand when no line begins there but the end).
  std::string raw() const;
  // No callback runs after this returns (a run that gives up waiting detaches its caller's callback).
  void detach();
  // The time of the last write on the monotonic clock (steady_clock), in nanoseconds.
  int64_t lastNS() const { return lastNS_.load(); }

 private:
  // The whole output in fixed blocks: appending never copies what is stored, and large runs get
  // huge pages where the system offers them (a run's output can reach tens of megabytes).
  struct Block {
    char* data;
    size_t used;
    size_t cap;
  };
  void appendRaw(std::string_view bytes);

  LineCallback callback_;
  size_t keep_;
  mutable std::mutex mu_;
  std::string buffer_;  // the unfinished last line
  std::string line_;    // the line being handed on (its room is reused)
  std::vector<std::shared_ptr<Block>> raw_;
  size_t rawSize_ = 0;
  std::string tail_;  // with keep_: at most 2 * keep_ + 1 of the last bytes
  std::atomic<int64_t> lastNS_;
};

// Output text and error of one engine run (Go's (string, error)).
struct Output {
  std::string text;
  Err err;
};

// Why the client itself ended a download run.
enum class StopReason { None, Pause, Cancel, Shutdown };
// "pause", "cancel", "shutdown" ("" for None).
std::string stopReasonName(StopReason r);

// The record one download run keeps of what the client did to it; the stopping calls set it under
// the client's lock while the run still stands in the slot or table they take it from.
struct RunStop {
  std::atomic<StopReason> reason{StopReason::None};
  // The first stop is kept, except that a cancel replaces a pause.
  void mark(StopReason r);
};

// Carried along the error of a download run the client stopped itself (PauseBatch*, CancelBatch*,
// CancelSingles*, Shutdown). Its text is its cause's, so the run's error reads as before.
class StoppedByClient final : public ErrorValue {
 public:
  StoppedByClient(StopReason r, Err cause) : reason(r), cause_(std::move(cause)) {}
  std::string text() const override;
  Err cause() const override { return cause_; }

  StopReason reason;

 private:
  Err cause_;
};
// The client's record along err's chain, or nullptr when the run ended by itself.
std::shared_ptr<const StoppedByClient> stoppedByClient(const Err& err);

// What became of an answer to an engine's prompt.
enum class PromptAnswer { Written, NotAsked, NotTaken };

// A running interactive sign-in (QR), recorded per namespace.
struct InteractiveProc {
  std::shared_ptr<platform::ProcessHandle> cmd;
  std::function<void()> closeInput;  // closes the terminal's writing side
  // Writes one answer line to the engine's prompt, within a limit.
  std::function<PromptAnswer(const std::string&)> answer;
};

class Client {
 public:
  // With a guard, every engine start first makes sure the installed engine is still the one checked.
  explicit Client(std::string tdlPath, std::shared_ptr<EngineGuard> guard = nullptr);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& tdlPath() const { return tdlPath_; }
  // The path to start: tdlPath, with the installed engine put back first when it changed on disk.
  const std::string& enginePath();

  // Kills every registered process; from then on every newly registered process is killed at once.
  void Shutdown();
  // Enters a started process into the registry; the returned function takes it out again.
  std::function<void()> registerProcess(std::shared_ptr<platform::ProcessHandle> proc);

  // Generic engine command: 60 s, with the given line callback; "common:errors.kernel_missing"
  // without an engine.
  Output Run(const std::vector<std::string>& args, LineCallback cb);
  // The pipe runner. timeoutSec < 1: no time-out. Without a callback the output is standard output
  // on success and standard error on failure; with one it is everything the run printed.
  Output executeCommandWithStdin(const std::vector<std::string>& args, int timeoutSec, LineCallback cb,
                                 const std::string& input);
  // eachRead, when given, is called around the lines of each read of the output (a download run's
  // write groups, DownloadOptions::EachRead).
  // progress, when given, is what the stall watchdog measures the run by (else its output).
  Output executeCommandFullWithStop(const std::vector<std::string>& args, int timeoutSec, LineCallback cb,
                                    const std::string& input, StopSignal stop,
                                    const std::function<void(const std::function<void()>&)>& eachRead = nullptr,
                                    std::function<int64_t()> progress = nullptr);

  // Message export (export.cpp).
  Output ExportMessages(const ExportRequest& req);
  ExportFileResult ExportMessagesIDRangeToFile(const std::string& ns, const std::string& chat, int64_t first,
                                               int64_t last, int64_t minSize);
  LatestChatInfo GetLatestChatInfoWithFile(const std::string& ns, const std::string& chat, int count,
                                           const std::string& proxy);
  LatestChatInfo GetLatestChatInfo(const std::string& ns, const std::string& chat, int count, const std::string& proxy);

  // Download run (downloader.cpp). The options record receives Proxy (when blank) and
  // ReplyJSONFiles. A folder (Dir) the folder rule refuses (core/download_folder.h) ends the run
  // before the engine starts, with the rule's reason.
  Err Download(DownloadOptions& opts);
  // Both also end the export of a batch being started (ExportRequest::BatchStart): the start then
  // answers that its export was stopped, and no batch is made.
  Err PauseBatch();
  Err CancelBatch();
  // Ends only the export of a batch being started (the batch slot is left alone); false when none ran.
  bool CancelBatchExport();
  // CancelBatch only while the run in the batch slot is the one of taskId (opts.TaskID); else nothing.
  Err CancelBatchOf(const std::string& taskId);
  // PauseBatch only while the run in the batch slot is the one of taskId; else nothing.
  Err PauseBatchOf(const std::string& taskId);
  int CancelSingles();
  // Kills the single (not batch-mode) download run of one namespace; the number killed (0 or 1).
  int CancelSinglesOf(const std::string& ns);

  // The line handler's console de-duplication table (shared by all runs; guarded by mu_), of the
  // files in flight: a file's entry is forgotten when it ends.
  // Returns the stored percentage of key (0 when absent) and stores pct.
  double swapLastPct(const std::string& key, double pct);
  double lastPct(const std::string& key);
  void forgetLastPct(const std::string& key);

  // ---- Pseudo-terminal runs and sign-in (pty_session.cpp, login.cpp). ----
  // Runs a "login" command that carries "-d" under a pseudo-terminal; the pipe runner hands such
  // commands here. A weak default answers "common:errors.pty_start_failed" until the terminal
  // layer is linked.
  Output executeCommandWithPTY(const std::vector<std::string>& args, int timeoutSec, LineCallback cb,
                               const std::string& input);
  // Sign-in, chat list and the other pseudo-terminal runs (declared types in login.h; defined in
  // login.cpp, chats.cpp and pty_session.cpp).
  Err LoginDesktopWithOutput(const LoginRequest& req, LineCallback cb, LoginResult* out);
  Err Logout(const std::string& ns);
  Err VerifyLogin(const std::string& ns);
  Err GetChats(const std::string& ns, std::vector<ChatListItem>* out);
  Err SubmitPhone(const std::string& ns, const std::string& phone);
  Err SubmitCode(const std::string& ns, const std::string& code, const std::string& password, std::string* userId,
                 std::string* username);
  // Ends the namespace's interactive sign-in; with `only`, only when that is the recorded process.
  void CancelLogin(const std::string& ns, const platform::ProcessHandle* only = nullptr);
  // Starts an engine run on a terminal of its own; givenAnswer (may be empty) is written when the
  // engine's password prompt appears.
  Err startInteractivePTY(const std::vector<std::string>& args, LineCallback cb, const std::string& givenAnswer,
                          std::shared_ptr<platform::PtyProcess>* out,
                          std::shared_ptr<InteractiveTerminal>* terminal = nullptr);
  // Answers the password prompt of the namespace's interactive sign-in (a line written to its
  // terminal within a limit, never shown in its output): the answer must pass checkPromptAnswer;
  // "common:errors.qr_password_not_asked" when the engine is not asking,
  // "common:errors.qr_password_not_taken" when its terminal did not take the line in time.
  Err AnswerLoginPrompt(const std::string& ns, const std::string& answer);
  // The QR sign-in. A password that is not blank is kept in memory and written at the engine's
  // password prompt (never on its command line); one that fails checkPromptAnswer starts nothing.
  Err StartQRLogin(const std::string& ns, const std::string& password, LineCallback cb,
                   std::shared_ptr<platform::ProcessHandle>* started = nullptr);
  Output TestDesktopLogin(const std::string& ns, const std::string& folder);

 private:
  friend class DownloadRun;

  // Closes an interactive sign-in's terminal and kills its engine (never under mu_).
  static void endInteractive(const InteractiveProc& ip);

  // One `chat export` run (args without the global flags): started, in the registry, watched by
  // the stall watchdog (its progress: what it printed and the size of its output file), given up
  // after timeoutSec. A batch start's export also stands where PauseBatch and CancelBatch find it.
  // logged: its command line goes to the console.
  // err: the exit error; the watchdog's error (stalledError) when it ended the run; a
  // StoppedByClient along it when PauseBatch or CancelBatch did.
  struct ExportRun {
    std::string out, errOut;  // standard output and standard error
    Err err;
    bool timedOut = false;
  };
  ExportRun runExport(const std::vector<std::string>& args, const std::string& ns, const std::string& output,
                      int timeoutSec, bool batchStart, bool logged, const std::function<bool()>& startCancelled = {});
  // Ends the batch start's export, if one runs, marked with why; whether one ran.
  bool stopBatchExport(StopReason why);

  const std::string tdlPath_;
  const std::shared_ptr<EngineGuard> guard_;
  std::mutex mu_;  // guards every field below
  std::map<pid_t, std::shared_ptr<platform::ProcessHandle>> processes_;
  bool shuttingDown_ = false;
  std::map<std::string, InteractiveProc> interactive_;
  std::unordered_map<std::string, double> lastPctByMsg_;
  std::shared_ptr<platform::ProcessHandle> batchCmd_;
  std::shared_ptr<RunStop> batchStop_;  // the record of the run in the batch slot
  std::string batchTaskID_;             // TaskID of the run in the batch slot
  struct SingleRun {
    std::shared_ptr<platform::ProcessHandle> cmd;
    std::shared_ptr<RunStop> stop;
  };
  std::map<std::string, SingleRun> singleCmdByNS_;
  SingleRun batchExport_;  // the export of a batch being started
};

// The process-wide client. The first call installs the engine when needed, finds it and creates
// the client; every call returns the same object, which is never destroyed.
std::shared_ptr<Client> NewClient();
// The client when NewClient has created it, else nullptr (creates nothing).
std::shared_ptr<Client> ExistingClient();
// Tests: make the next NewClient calls return c (nullptr: the next call creates one afresh).
void setClientForTest(std::shared_ptr<Client> c);
// The engine's download command words for opts (the reconnect time-out applied).
std::vector<std::string> downloadCommandArgs(const DownloadOptions& opts);

// ---- Global flags, environment and logging shared by every runner. ----
std::string getConfiguredProxy();
// The error of a run that would need the proxy's password while the credential store cannot give
// it back (common:errors.proxy_password_unavailable); none otherwise. Runs fail with it rather than
// reach the engine with the proxy but without its password.
Err proxyPasswordError();
std::string getConfiguredReconnectTimeout();
std::string getConfiguredNoOutputTimeout();
// The watchdog's time-out (0 = no watchdog).
std::chrono::nanoseconds getNoOutputTimeout();
// HTTP_PROXY, HTTPS_PROXY and ALL_PROXY from the proxy setting, or none.
std::vector<std::string> proxyEnvFor();
// Every child's environment (platform::childEnvironment: none of the program's own FERRYLINE_*
// variables) without TDL_STORAGE and TDL_NS, then TDL_NS=ns and proxyEnvFor();
// `extra` entries come between TDL_NS and the proxy variables. Later entries win on equal names.
std::vector<std::string> childEnv(const std::string& ns, const std::vector<std::string>& extra = {});
// What an engine run is started with: its command line and its whole environment (childEnv). A proxy
// address that carries a user name or password leaves the command line, which every local user can
// read, for TDL_PROXY in the environment, which the engine reads like its --proxy flag.
struct EngineLaunch {
  std::vector<std::string> args;
  std::vector<std::string> env;
};
EngineLaunch engineLaunch(std::vector<std::string> args, const std::string& ns,
                          const std::vector<std::string>& extraEnv = {});
// The argument after the first "-n" (not counting one in the last place), else "default".
std::string namespaceFromArgs(const std::vector<std::string>& args);
bool hasProxyFlag(const std::vector<std::string>& args);
bool hasReconnectTimeoutFlag(const std::vector<std::string>& args);
std::vector<std::string> applyDefaultProxy(std::vector<std::string> args);
std::vector<std::string> applyDefaultReconnectTimeout(std::vector<std::string> args);
std::vector<std::string> applyDefaultGlobalFlags(std::vector<std::string> args);
// "scheme://***@host:port" for a proxy with credentials; the trimmed text otherwise.
std::string maskProxyForLog(const std::string& text);
// A copy with proxy values, "-p", "--password" and "--code" values masked.
std::vector<std::string> sanitizeArgsForLog(const std::vector<std::string>& args);
// Masked arguments joined by blanks.
std::string argsForLog(const std::vector<std::string>& args);
// One console line "[CORE:level] text" with escape sequences and control characters removed.
void logTDL(const std::string& level, const std::string& text);
// Writes text (a line feed appended) to standard output in one piece.
void consoleLine(const std::string& text);
// The stall watchdog of one run, started when getNoOutputTimeout() is above 0 (it logs the time-out):
// every tick it reads the run's progress, a count that grows while the run gets somewhere (new bytes
// of a file, a file that ends; for a run that reports none, its output), and kills the process once
// the count has not grown for the time-out, however much the engine prints meanwhile. It ends when
// `done` closes or after it killed the process. Its record tells whether it did (null: no watchdog).
struct StallWatch {
  std::chrono::nanoseconds limit{};
  std::atomic<bool> fired{false};
  Err startErr;  // its thread could not be started: the run was killed, this is its reason
};
// The run's error when its watchdog could not be started (the run was killed): the refused start as
// "common:errors.command_start_failed"; none otherwise.
Err watchdogRefused(const std::shared_ptr<StallWatch>& watch);
std::shared_ptr<StallWatch> watchProgressFor(std::function<int64_t()> progress,
                                             std::shared_ptr<platform::ProcessHandle> proc,
                                             std::shared_ptr<Signal> done, const std::string& path,
                                             const std::vector<std::string>& args);
// The error of a run that the stall watchdog ended: "common:errors.engine_stalled" {duration: the
// time-out, as "3m0s"}, the exit error as its cause.
inline constexpr const char* kEngineStalledKey = "common:errors.engine_stalled";
Err stalledError(const StallWatch& watch, Err exitErr);
// Whether err is, or carries, the stall watchdog's error.
bool endedByStall(const Err& err);

}  // namespace ferry::tdl

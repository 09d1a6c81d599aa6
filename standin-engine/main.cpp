// Entry point of the stand-in engine: records the command, loads the world, parses the line and
// runs the command. A failure ends as one "Error: <text>" line and a non-zero exit status.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "commands.h"
#include "common.h"

namespace tdlsim {

namespace {
// Set by the signal handler and by requestStop; sig_atomic_t keeps the write valid inside the
// handler, and no code shown here resets it to 0.
volatile sig_atomic_t gStop = 0;
void onStop(int) { gStop = 1; }
}  // namespace

// SIGTERM always sets the stop flag; SIGINT does the same, or is ignored entirely when
// ignoreInterrupt is true.
void installStopSignals(bool ignoreInterrupt) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocking call returns so the command can look at the flag
  sigaction(SIGTERM, &sa, nullptr);
  if (ignoreInterrupt) {
    signal(SIGINT, SIG_IGN);
  } else {
    sigaction(SIGINT, &sa, nullptr);
  }
}

bool stopRequested() { return gStop != 0; }
void requestStop() { gStop = 1; }

// Waits up to ms milliseconds, returns early when a stop arrives, and reports whether one was
// requested. -1 only polls the flag, and kForever waits until a stop. It sleeps in slices of at
// most 200 ms, so a stop is noticed within about that long; for example, 450 sleeps 200, 200, then
// 50.
bool holdFor(int64_t ms) {
  if (ms == -1) return stopRequested();
  int64_t end = ms == kForever ? INT64_MAX : monoMs() + ms;
  while (!stopRequested() && monoMs() < end) sleepMs(std::min<int64_t>(200, end - monoMs()));
  return stopRequested();
}

}  // namespace tdlsim

int main(int argc, char** argv) {
  using namespace tdlsim;
  // Ignoring SIGPIPE turns a write to a closed pipe into a failed write instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> full(argv, argv + argc);
  std::vector<std::string> args(full.begin() + 1, full.end());
  const char* envRecord = getenv("FERRY_SIM_RECORD");
  // The environment-driven recording happens before the world loads, so a command that fails later
  // is still recorded.
  if (envRecord && *envRecord) recordCommand(envRecord, full);
  int rc = 0;
  try {
    Context ctx;
    ctx.argv = args;
    ctx.world = loadWorld();
    std::string ns = namespaceOf(args);
    const auto& only = ctx.world.controls.namespaces;
    // An empty namespace list applies the controls to every namespace.
    ctx.controlsApply = only.empty() || std::find(only.begin(), only.end(), ns) != only.end();
    const std::string& rec = ctx.controls().recordFile;
    // The controls' record file is skipped when it is the same path the environment already
    // recorded to, so one command never writes two lines there.
    if (!rec.empty() && !(envRecord && rec == envRecord)) recordCommand(rec, full);
    ctx.args = parseArgs(args);
    validateNamespace(ctx.args.ns);
    installStopSignals(ctx.controls().ignoreSigint);
    if (ctx.args.debug) {
      const char* w = getenv("FERRY_SIM_WORLD");
      errLine("[DEBUG] tdl stand-in engine: command=\"" + ctx.args.command + "\" namespace=" + ctx.args.ns +
              " world=" + ((w && *w) ? w : "(demo)"));
    }
    const std::string& cmd = ctx.args.command;
    if (cmd == "download")
      rc = runDownload(ctx);
    else if (cmd == "chat export")
      rc = runChatExport(ctx);
    else if (cmd == "chat ls")
      rc = runChatList(ctx);
    else if (cmd == "login")
      rc = runLogin(ctx);
    else if (cmd == "logout")
      rc = runLogout(ctx);
  } catch (const Failure& f) {
    // A Failure can ask for its error line on standard output, and its status becomes the exit
    // code; any other exception exits with 1.
    if (f.toStdout) {
      Out::get().line(std::string("Error: ") + f.what());
    } else {
      errLine(std::string("Error: ") + f.what());
    }
    rc = f.status;
  } catch (const std::exception& e) {
    errLine(std::string("Error: ") + e.what());
    rc = 1;
  }
  // Output is flushed on success and failure alike, so buffered lines reach standard output before
  // exit.
  Out::get().flush();
  return rc;
}

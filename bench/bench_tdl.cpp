// Engine output throughput: the line handler against a bare JSON parse of the same lines, and the
// whole path from a stand-in engine through the pipe to the callbacks against the bare pipe.
//
//   bench_tdl [events] [parser|engine]   (default 100000, both; FERRY_ENGINE_PATH overrides the engine)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tdl/client.h"
#include "bench/must.h"

using namespace ferry;
using namespace ferry::tdl;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A stream shaped like the engine's: per file an add, progress events, a done; overall events and
// text progress lines in between.
std::vector<std::string> recordedStream(int n) {
  // Each pass of the loop adds one message's group of 10 lines (add, 6 progress, overall, text,
  // done), and the final resize trims the surplus. For example, n = 25 takes 3 passes (30 lines)
  // and keeps 25, so the stream may stop partway through a file's group.
  std::vector<std::string> lines;
  lines.reserve(n);
  int msg = 0;
  char buf[512];
  while (static_cast<int>(lines.size()) < n) {
    ++msg;
    std::snprintf(
        buf, sizeof buf,
        R"({"type":"file.add","ts":"2026-12-16T02:00:00.000Z","id":"1700000001:%d","chat":1700000001,"msg":%d,"name":"/home/u/Downloads/1700000001_%d_file_%d.bin","file":"file_%d.bin","size":4096000,"total":4096000})",
        msg, msg, msg, msg, msg);
    lines.emplace_back(buf);
    // The six progress lines climb toward the file's size: done = p * 585142 and percent = p *
    // 14.28, so p = 6 gives 3510852 bytes and 85.68. Over the same steps eta counts down from 6 to
    // 1.
    for (int p = 1; p <= 6; ++p) {
      std::snprintf(
          buf, sizeof buf,
          R"({"type":"file.progress","ts":"2026-12-16T02:00:00.500Z","id":"1700000001:%d","chat":1700000001,"msg":%d,"name":"/home/u/Downloads/1700000001_%d_file_%d.bin","file":"file_%d.bin","size":4096000,"total":4096000,"done":%d,"percent":%.2f,"bps":1572864,"speed":"1.50 MB/s","eta":%d})",
          msg, msg, msg, msg, msg, p * 585142, p * 14.28, 7 - p);
      lines.emplace_back(buf);
    }
    std::snprintf(
        buf, sizeof buf,
        R"({"type":"overall.progress","ts":"2026-12-16T02:00:01.000Z","done":%d,"total":409600000,"pct":%.2f,"speed":1572864,"speed_hr":"1.50 MB/s","speed_avg":1500000,"speed_avg_hr":"1.43 MB/s","elapsed":%d,"files_done":%d,"files_total":100})",
        msg * 4096000, msg * 1.0, msg * 1000, msg);
    lines.emplace_back(buf);
    // This line is plain text, not JSON, so it takes the handler's non-JSON path. In the bare
    // parse below it is not counted as an object.
    std::snprintf(
        buf, sizeof buf,
        "News(1700000001):%d -> /home/u/Downloads/file_%d.bin 85.20%% [#################...] 1.50 MB/s ~ETA: 2s", msg,
        msg);
    lines.emplace_back(buf);
    std::snprintf(
        buf, sizeof buf,
        R"({"type":"file.done","ts":"2026-12-16T02:00:02.000Z","id":"1700000001:%d","chat":1700000001,"msg":%d,"name":"/home/u/Downloads/1700000001_%d_file_%d.bin","file":"file_%d.bin","size":4096000,"total":4096000,"done":4096000,"percent":100,"bps":1572864,"speed":"1.50 MB/s","eta":0})",
        msg, msg, msg, msg, msg);
    lines.emplace_back(buf);
  }
  lines.resize(n);
  return lines;
}

// Standard output goes to /dev/null while a measurement runs (the handler echoes lines).
struct QuietStdout {
  // The descriptor of the real standard output, restored by the destructor.
  int saved;
  QuietStdout() {
    // The flush comes before the redirect, so output already buffered still reaches the real
    // standard output and is not sent to /dev/null.
    std::fflush(stdout);
    saved = ::dup(1);
    int fd = ::open("/dev/null", O_WRONLY);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~QuietStdout() {
    // The handler's echoed lines still in the buffer are flushed into /dev/null before descriptor
    // 1 is put back.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }
};

void parserBench(int n) {
  std::vector<std::string> lines = recordedStream(n);
  size_t bytes = 0;
  // Each line counts one byte more for the newline it would carry through a pipe.
  for (auto& l : lines) bytes += l.size() + 1;

  auto t0 = Clock::now();
  size_t objects = 0;
  // Parsing without exceptions turns the text line into a discarded value instead of throwing.
  // Summing is_object keeps the parse's result in use.
  for (auto& l : lines) objects += nlohmann::json::parse(l, nullptr, false).is_object();
  double bare = secondsSince(t0);

  // The client gets an empty engine path, and the lines are fed straight to the handler.
  Client client("");
  DownloadOptions opts;
  size_t records = 0, overall = 0;
  // The callbacks only count, so the measured time is the handler's own work plus two increments.
  opts.ProgressCallback = [&](const ProgressInfo&) { ++records; };
  opts.OverallProgressCallback = [&](const OverallProgressInfo&) { ++overall; };
  double handled;
  {
    // The scope ends before the printf calls below, so the figures go to the real standard output.
    QuietStdout quiet;
    LineHandler h(&client, &opts, 0, nullptr, false);
    t0 = Clock::now();
    for (auto& l : lines) h.handle(l);
    handled = secondsSince(t0);
  }
  std::printf("line handler: %d lines (%.1f MB), %zu records, %zu overall\n", n, bytes / 1048576.0, records, overall);
  std::printf("  bare JSON parse   %8.3f s  %10.0f lines/s  (%zu objects)\n", bare, n / bare, objects);
  std::printf("  handleDownloadLine %7.3f s  %10.0f lines/s\n", handled, n / handled);
  // A figure above 1 means the handler is slower than a bare parse. For example, 0.5 s against 0.2
  // s prints 2.50x, which is over the goal.
  std::printf("  ratio %.2fx (goal <= 2x)\n", handled / bare);
}

std::string enginePath() {
  // A non-empty FERRY_ENGINE_PATH in the environment wins, then the build's macro. An empty result
  // makes pipeBench report the engine as not found.
  if (const char* e = std::getenv("FERRY_ENGINE_PATH"); e && *e) return e;
#ifdef FERRY_ENGINE_PATH
  return FERRY_ENGINE_PATH;
#else
  return "";
#endif
}

void pipeBench(int events) {
  std::string engine = enginePath();
  if (engine.empty() || !fs::exists(engine)) {
    std::printf("engine path: stand-in engine not found (set FERRY_ENGINE_PATH)\n");
    return;
  }
  // mkdtemp fills in the X's of tmpl in place, so tmpl has to be a writable array.
  char tmpl[] = "/tmp/ferry-bench-tdl-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  // HOME points into the temporary folder, so the engine's .tdl data below lives and is removed
  // there.
  setenv("HOME", home.c_str(), 1);
  // Each file: add, one progress per 512 bytes (15), done; 17 events a file.
  int files = events / 17 + 1;
  nlohmann::json world = {
      {"progress_chunk", 512},
      {"accounts", {{{"key", "a"}, {"phone", "+1 555 0100"}, {"user_id", 7012345601}, {"username", "alice"}}}},
      {"chats",
       {{{"id", 1700000001},
         {"title", "News"},
         {"type", "channel"},
         {"generate", {{"count", files}, {"first_id", 1}, {"size", 8192}, {"name", "f{id}.bin"}}}}}}};
  // The temporary stream is flushed and closed at the end of this statement, so the world file is
  // complete before the engine runs.
  std::ofstream(home + "/world.json") << world.dump();
  setenv("FERRY_SIM_WORLD", (home + "/world.json").c_str(), 1);
  fs::create_directories(home + "/.tdl/data/acc");
  // The session lies under namespace "acc", the same namespace opts.Namespace names.
  std::ofstream(home + "/.tdl/data/acc/session.json") << R"({"account":"a"})";

  DownloadOptions opts;
  opts.Namespace = "acc";
  opts.Chat = "1700000001";
  opts.MsgExprs = {"1-" + std::to_string(files)};
  opts.Dir = home + "/dl";
  opts.IsBatch = true;
  opts.ProgressInterval = "1h";
  size_t records = 0, overall = 0;
  opts.ProgressCallback = [&](const ProgressInfo&) { ++records; };
  opts.OverallProgressCallback = [&](const OverallProgressInfo&) { ++overall; };

  // The bare pipe: the same command line, output read and dropped.
  Client client(engine);
  // The bare run uses the same command line Download builds, so both runs ask the engine for the
  // same work.
  std::vector<std::string> args = downloadCommandArgs(opts);
  size_t pipeBytes = 0, pipeLines = 0;
  auto t0 = Clock::now();
  {
    platform::SpawnRequest req;
    req.path = engine;
    req.args = args;
    req.env = childEnv("acc");
    // Here the output is only counted by bytes and newlines, with no parsing and no callbacks.
    req.onOutput = [&](std::string_view b) {
      pipeBytes += b.size();
      for (char c : b) pipeLines += c == '\n';
    };
    Err err;
    auto child = platform::Child::spawn(std::move(req), &err);
    if (!child) {
      std::printf("engine path: %s\n", errText(err).c_str());
      return;
    }
    ignoreErr(child->wait(), "only the time of the run is measured");
  }
  // The bare time covers the spawn and the wait, as Download's time does.
  double bare = secondsSince(t0);

  // Clearing the download folder means the second run starts from the same empty folder as the
  // first.
  fs::remove_all(home + "/dl");
  double full;
  Err runErr;
  {
    QuietStdout quiet;
    t0 = Clock::now();
    runErr = client.Download(opts);
    full = secondsSince(t0);
  }
  fs::remove_all(home);
  std::printf("engine path: %zu lines (%.1f MB) from %d files%s\n", pipeLines, pipeBytes / 1048576.0, files,
              runErr ? (" -- run failed: " + errText(runErr)).c_str() : "");
  std::printf("  bare pipe          %8.3f s  %10.0f events/s\n", bare, pipeLines / bare);
  // The events per second here count only the callbacks (records plus overall), not the raw lines.
  std::printf("  Download+callbacks %8.3f s  %10.0f events/s  (%zu records, %zu overall; goal >= 100000/s)\n", full,
              (records + overall) / full, records, overall);
  std::printf("  ratio %.2fx (goal <= 2x)\n", full / bare);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or non-positive count falls back to 100000 on the next line.
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (n <= 0) n = 100000;
  std::string only = argc > 2 ? argv[2] : "";
  // "engine" skips the parser case and "parser" skips the pipe case; any other value runs both.
  if (only != "engine") parserBench(n);
  if (only != "parser") pipeBench(n);
  return 0;
}

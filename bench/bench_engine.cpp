// The stand-in engine must never be the bottleneck of a measurement. This program has it download
// 10,000 small files at unlimited speed while reporting 100,000 events (read through a pipe, as the
// application reads them), and compares that with writing the same files by a plain loop.
//
//   bench_engine [files] [file size] [progress chunk]
//
// The engine comes from FERRY_ENGINE_BIN, else the build's engine.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// The process environment, copied entry by entry in runEngine so the child inherits it minus the
// overridden variables.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string enginePath() {
  if (const char* e = getenv("FERRY_ENGINE_BIN"); e && *e) return e;
#ifdef FERRY_ENGINE_PATH
  return FERRY_ENGINE_PATH;
#else
  // Without an override, the engine path is resolved from this binary's real location, two
  // directories up. For example, X/bench/bench_engine gives X/engine/tdl.
  return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "engine" / "tdl").string();
#endif
}

void fill(int64_t chat, int64_t msg, unsigned char* buf, size_t n) {
  // k depends on both chat and msg, so each message's file gets a byte pattern tied to its ids.
  const uint64_t k = static_cast<uint64_t>(chat) * 1000003ULL + static_cast<uint64_t>(msg);
  // Each byte is the top 8 bits of the 64-bit product, which wraps modulo 2^64.
  for (size_t i = 0; i < n; i++) buf[i] = static_cast<unsigned char>(((k + i) * 0x9E3779B97F4A7C15ULL) >> 56);
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Runs the engine and reads its output to the end; returns the number of lines.
long runEngine(const std::string& home, const std::vector<std::string>& args, int* status) {
  int out[2];
  // O_CLOEXEC keeps the pipe ends from leaking into the child; dup2 onto fd 1 yields a descriptor
  // without that flag, so the child still writes there.
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addchdir_np(&fa, home.c_str());
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string s = *e;
    // HOME and any FERRY_SIM_ or TDL_ variables are dropped so that inherited values cannot shadow
    // the HOME and world file set just below.
    if (s.rfind("HOME=", 0) != 0 && s.rfind("FERRY_SIM_", 0) != 0 && s.rfind("TDL_", 0) != 0) env.push_back(s);
  }
  env.push_back("HOME=" + home);
  env.push_back("FERRY_SIM_WORLD=" + home + "/world.json");
  std::vector<char*> av, ev;
  for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t pid;
  // Plain posix_spawn does no PATH search, so args[0] must be a usable path to the engine.
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must close its write end, or read below never sees end of file and the loop waits
  // forever.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  long lines = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the child closed its output; any other error also ends counting.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) lines += buf[i] == '\n';
  }
  close(out[0]);
  int st = 0;
  // A child ended by a signal reports status -1, which main treats as a failed run.
  waitpid(pid, &st, 0);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  // atol yields 0 for text that is not a number.
  const long files = argc > 1 ? atol(argv[1]) : 10000;
  const long size = argc > 2 ? atol(argv[2]) : 4096;
  const long chunk = argc > 3 ? atol(argv[3]) : 512;
  const int64_t chat = 1800000001;
  char tmpl[] = "/tmp/bench-engine-XXXXXX";
  std::string home = mkdtemp(tmpl);
  fs::create_directories(home + "/.tdl/data/bench");
  std::ofstream(home + "/.tdl/data/bench/session.json") << R"({"account":"bench"})";
  // The world generates messages 1..files, which is the range passed as -m. With 10000 files, that
  // range is "1-10000".
  std::ofstream(home + "/world.json") << "{\"progress_chunk\":" << chunk
                                      << ",\"accounts\":[{\"key\":\"bench\",\"phone\":\"+1 555 0199\"}],"
                                         "\"chats\":[{\"id\":"
                                      << chat << ",\"title\":\"Bench\",\"type\":\"channel\","
                                      << "\"generate\":{\"count\":" << files << ",\"first_id\":1,\"size\":" << size
                                      << ",\"name\":\"file_{id}.bin\"}}]}";

  std::string engine = enginePath();
  std::vector<std::string> args{engine,
                                "-n",
                                "bench",
                                "download",
                                "-c",
                                std::to_string(chat),
                                "-m",
                                "1-" + std::to_string(files),
                                "-d",
                                home + "/engine-out",
                                "--log-format",
                                "json",
                                "--progress-interval",
                                "500ms"};
  std::vector<unsigned char> buf(static_cast<size_t>(size));
  // Both start at 1e9 so the first round's time always replaces them.
  double engineSec = 1e9, loopSec = 1e9;
  long lines = 0;
  // Best of three rounds each, alternating, on emptied folders.
  for (int round = 0; round < 3; round++) {
    fs::remove_all(home + "/engine-out");
    fs::remove_all(home + "/loop-out");
    int status = -1;
    auto t0 = Clock::now();
    // The line count from the last round is the one reported.
    lines = runEngine(home, args, &status);
    auto t1 = Clock::now();
    if (lines < 0 || status != 0) {
      fprintf(stderr, "engine run failed (%s): status %d\n", engine.c_str(), status);
      fs::remove_all(home);
      return 1;
    }
    engineSec = std::min(engineSec, seconds(t0, t1));

    // The same files, written by a plain loop: temporary name, contents, rename.
    fs::create_directories(home + "/loop-out");
    auto t2 = Clock::now();
    for (long m = 1; m <= files; m++) {
      // The file name joins the chat, the message id and the world's file_{id}.bin pattern. For
      // example, m = 7 gives 1800000001_7_file_7.bin.
      std::string final =
          home + "/loop-out/" + std::to_string(chat) + "_" + std::to_string(m) + "_file_" + std::to_string(m) + ".bin";
      // Writing to a hidden .part file and renaming it means a final name only ever appears with
      // complete contents.
      std::string part = home + "/loop-out/." + std::to_string(chat) + "_" + std::to_string(m) + ".part";
      fill(chat, m, buf.data(), buf.size());
      int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // A failed open or a short write ends the benchmark with status 1.
      if (fd < 0 || write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) return 1;
      close(fd);
      rename(part.c_str(), final.c_str());
    }
    loopSec = std::min(loopSec, seconds(t2, Clock::now()));
  }

  // The per-event cost is engineSec × 1e6 / lines. For example, 2 s over 100,000 lines is 20 µs
  // per event.
  printf("engine: %ld files of %ld bytes, %ld output lines (events) in %.3f s (%.2f us per event), best of 3\n", files,
         size, lines, engineSec, engineSec * 1e6 / static_cast<double>(lines));
  printf("plain loop: the same %ld files in %.3f s, best of 3\n", files, loopSec);
  // A ratio above 1 means the engine run took longer than the plain loop.
  printf("engine / plain loop: %.2fx (engine start, world parse and event output included)\n", engineSec / loopSec);
  fs::remove_all(home);
  return 0;
}

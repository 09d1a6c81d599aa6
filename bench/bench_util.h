// What every benchmark of the tree shares: figures (min and median of rounds), the machine's load,
// the rounds and cases chosen from the environment, a free loopback port, child processes and their
// /proc figures, and the frame of a benchmark's main (figures on the real standard output, the
// console lines of the process in a file of their own).
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef FERRY_ENGINE_PATH
#define FERRY_ENGINE_PATH ""
#endif
#ifndef FERRY_APP_PATH
#define FERRY_APP_PATH ""
#endif

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The figures of one measure over the rounds.
struct Figure {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double median() const {
    if (v.empty()) return 0;
    auto s = v;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

inline std::string load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The rounds of each case: FERRY_BENCH_ROUNDS, else 3.
inline int rounds() {
  const char* r = std::getenv("FERRY_BENCH_ROUNDS");
  int n = r ? std::atoi(r) : 0;
  return n > 0 ? n : 3;
}

// A case runs when FERRY_BENCH_ONLY is unset or names it.
inline bool selected(const std::string& name) {
  const char* only = std::getenv("FERRY_BENCH_ONLY");
  return !only || !*only || name == only;
}

inline int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Starts args[0] with the benchmark's environment; standard output goes to outPath, or into the
// pipe whose reading end *outFd receives when outFd is given.
inline pid_t spawnWith(const std::vector<std::string>& args, const std::string& outPath, int* outFd = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int p[2] = {-1, -1};
  if (outFd && pipe2(p, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (p[1] >= 0) close(p[1]);
  if (outFd) *outFd = p[0];
  return pid;
}

// A value of /proc/PID/<file> ("VmHWM:", "RssAnon:", "rchar:"), as the number the file gives.
inline int64_t procValue(pid_t pid, const char* file, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  return 0;
}

// The frame of a benchmark's main: `out` is the real standard output, where the figures go; the
// console lines of this process go to a file of their own, removed at the end with the homes the
// benchmark made. The machine's load is printed at both ends.
struct Session {
  FILE* out = stdout;
  std::string console;
  std::vector<std::string> homes;

  explicit Session(const std::string& name) {
    out = fdopen(dup(1), "w");
    setvbuf(out, nullptr, _IONBF, 0);
    console = fs::temp_directory_path().string() + "/ferry-" + name + "-" + std::to_string(getpid()) + ".log";
    if (!std::freopen(console.c_str(), "w", stdout)) std::exit(1);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::fprintf(out, "load average before: %s (%u cores)\n", load().c_str(), std::thread::hardware_concurrency());
  }
  ~Session() {
    std::fprintf(out, "load average after: %s\n", load().c_str());
    for (auto& h : homes) fs::remove_all(h);
    fs::remove(console);
  }
};

}  // namespace bench

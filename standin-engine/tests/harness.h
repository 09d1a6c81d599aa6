// Drives the built stand-in engine as a child process: a fresh HOME per test, a world file,
// runs over pipes (to the end, or in the background with signals) and under a pseudo-terminal.
#pragma once

#include <pty.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace enginetest {

using nlohmann::json;
namespace fs = std::filesystem;

inline std::string enginePath() { return FERRY_ENGINE_PATH; }

// Where a wait for the engine's output gives up: a hang is caught there, never a slow machine.
constexpr int kHangLimitMs = 120000;

// Starts argv[0] with the environment env in dir, with in, out and err as its standard input, output
// and error (in < 0: /dev/null). The engine ends with the test process however that ends: it asks
// for the parent-death signal and checks that its parent is still the test. Start it from the
// test's own thread (the signal follows the thread that forks). Its id, or -1.
inline pid_t spawnEngine(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& dir, int in, int out, int err) {
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (in < 0) in = open("/dev/null", O_RDONLY);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) _exit(127);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  return pid;
}

// Kills and reaps a child on every way out of a test that handles the child's id itself.
struct KillOnExit {
  pid_t pid;
  ~KillOnExit() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
};

inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// Byte i of the file of (chat, msg), as the engine writes it.
inline std::string expectedContent(int64_t chat, int64_t msg, size_t size) {
  std::string s(size, '\0');
  const uint64_t k = static_cast<uint64_t>(chat) * 1000003ULL + static_cast<uint64_t>(msg);
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>(((k + i) * 0x9E3779B97F4A7C15ULL) >> 56);
  return s;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> r;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      r.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) r.push_back(cur);
  return r;
}

// The JSON events among the output lines.
inline std::vector<json> events(const std::string& out) {
  std::vector<json> r;
  for (auto& l : lines(out)) {
    if (l.empty() || l[0] != '{') continue;
    json j = json::parse(l, nullptr, false);
    if (j.is_object()) r.push_back(j);
  }
  return r;
}

inline std::vector<json> ofType(const std::vector<json>& evs, const std::string& type) {
  std::vector<json> r;
  for (auto& e : evs)
    if (e.value("type", "") == type) r.push_back(e);
  return r;
}

struct Result {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;
  std::string out, err;
};

// A child running in the background whose standard output and error are collected.
class Child {
 public:
  Child(pid_t pid, int outFd, int errFd) : pid_(pid) {
    readers_.emplace_back([this, outFd] { pump(outFd, out_); });
    readers_.emplace_back([this, errFd] { pump(errFd, err_); });
  }
  ~Child() {
    if (!waited_ && pid_ > 0) kill(pid_, SIGKILL);
    wait();
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) {
    if (pid_ > 0 && !waited_) ::kill(pid_, sig);
  }
  bool waitFor(const std::function<bool(const std::string&)>& pred, int ms = kHangLimitMs) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return pred(out_) || closed_ == 2; }) && pred(out_);
  }
  bool waitForText(const std::string& text, int ms = kHangLimitMs) {
    return waitFor([&](const std::string& o) { return o.find(text) != std::string::npos; }, ms);
  }
  std::string out() {
    std::lock_guard<std::mutex> l(mu_);
    return out_;
  }
  // True when the process is still running after ms.
  bool aliveAfter(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (pid_ > 0 && !waited_ && std::chrono::steady_clock::now() < end) {
      int st;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        result_ = decode(st);
        waited_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  Result wait() {
    if (!waited_ && pid_ > 0) {
      int st = 0;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      result_ = decode(st);
      waited_ = true;
    }
    for (auto& t : readers_)
      if (t.joinable()) t.join();
    std::lock_guard<std::mutex> l(mu_);
    result_.out = out_;
    result_.err = err_;
    return result_;
  }

 private:
  static Result decode(int st) {
    Result r;
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    return r;
  }
  void pump(int fd, std::string& into) {
    char b[65536];
    for (;;) {
      ssize_t n = read(fd, b, sizeof b);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> l(mu_);
      into.append(b, static_cast<size_t>(n));
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> l(mu_);
    closed_++;
    cv_.notify_all();
  }
  pid_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int closed_ = 0;
  bool waited_ = false;
  Result result_;
  std::vector<std::thread> readers_;
};

// A child on a pseudo-terminal.
class PtyChild {
 public:
  PtyChild(pid_t pid, int master) : pid_(pid), fd_(master) {}
  ~PtyChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    close(fd_);
  }
  // Reads until the text holds `needle` (true) or the time runs out.
  bool readUntil(const std::string& needle, int ms = kHangLimitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (text_.find(needle) == std::string::npos) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      struct pollfd p {
        fd_, POLLIN, 0
      };
      if (poll(&p, 1, left) <= 0) continue;
      char b[4096];
      ssize_t n = read(fd_, b, sizeof b);
      if (n <= 0) return text_.find(needle) != std::string::npos;
      text_.append(b, static_cast<size_t>(n));
    }
    return true;
  }
  // Everything that arrives within ms.
  void drain(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return;
      struct pollfd p {
        fd_, POLLIN, 0
      };
      if (poll(&p, 1, left) <= 0) continue;
      char b[4096];
      ssize_t n = read(fd_, b, sizeof b);
      if (n <= 0) return;
      text_.append(b, static_cast<size_t>(n));
    }
  }
  void write(const std::string& s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  const std::string& text() const { return text_; }
  int waitExit() {
    int st = 0;
    if (pid_ <= 0) return -1;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_;
  int fd_;
  std::string text_;
};

// One test's surroundings: a fresh HOME (also the working folder) and a world file.
class Env {
 public:
  explicit Env(const json& world = json::object()) {
    char tmpl[] = "/tmp/ferry-engine-test-XXXXXX";
    home_ = mkdtemp(tmpl);
    worldPath_ = home_ + "/world.json";
    setWorld(world);
  }
  ~Env() {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  const std::string& home() const { return home_; }
  std::string path(const std::string& rel) const { return home_ + "/" + rel; }
  void setWorld(const json& world) { writeAll(worldPath_, world.dump()); }
  void useDemoWorld() { demo_ = true; }
  void setEnv(const std::string& k, const std::string& v) { extra_[k] = v; }

  // Signs the namespace in as the account (its session file, as a sign-in leaves it).
  void signIn(const std::string& ns, const std::string& account) {
    fs::create_directories(home_ + "/.tdl/data/" + ns);
    writeAll(home_ + "/.tdl/data/" + ns + "/session.json", json{{"account", account}}.dump());
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
      std::string s = *e;
      if (s.rfind("HOME=", 0) == 0 || s.rfind("TDL_", 0) == 0 || s.rfind("FERRY_SIM_", 0) == 0 ||
          s.rfind("XDG_", 0) == 0 || s.rfind("TMPDIR=", 0) == 0)
        continue;
      env.push_back(s);
    }
    env.push_back("HOME=" + home_);
    env.push_back("TMPDIR=" + home_);
    if (!demo_) env.push_back("FERRY_SIM_WORLD=" + worldPath_);
    for (auto& [k, v] : extra_) env.push_back(k + "=" + v);
    return env;
  }

  std::unique_ptr<Child> start(const std::vector<std::string>& args, const std::string& input = "") {
    int out[2], err[2], in[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    std::vector<std::string> argv{enginePath()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = spawnEngine(argv, environment(), home_, in[0], out[1], err[1]);
    EXPECT_GT(pid, 0) << "spawn " << argv[0];
    close(out[1]);
    close(err[1]);
    close(in[0]);
    if (!input.empty()) {
      ssize_t w = ::write(in[1], input.data(), input.size());
      (void)w;
    }
    close(in[1]);
    return std::make_unique<Child>(pid, out[0], err[0]);
  }

  Result run(const std::vector<std::string>& args, const std::string& input = "") { return start(args, input)->wait(); }

  std::unique_ptr<PtyChild> startPty(const std::vector<std::string>& args) {
    std::vector<std::string> argv{enginePath()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto envs = environment();
    int master = -1;
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      // As spawnEngine: it ends with the test.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      if (chdir(home_.c_str()) != 0) _exit(127);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    EXPECT_GT(pid, 0);
    return std::make_unique<PtyChild>(pid, master);
  }

 private:
  std::string home_, worldPath_;
  bool demo_ = false;
  std::map<std::string, std::string> extra_;
};

// A small world: two accounts, a public channel with comments, a private group, Saved Messages.
inline json smallWorld() {
  return json::parse(R"({
    "accounts": [
      {"key": "alice", "phone": "+1 555 0100", "code": "12345", "user_id": 7012345601, "username": "alice",
       "first_name": "Alice", "last_name": "Harper"},
      {"key": "bob", "phone": "+44 7700 900123", "code": "24680", "password": "pw 2fa", "user_id": 7012345602,
       "username": "bob_ferry"}
    ],
    "chats": [
      {"id": 1700000001, "title": "News", "type": "channel", "username": "news", "participants": 10,
       "messages": [
         {"id": 1, "date": 1785747600, "text": "first \"quoted\" post", "media": {"name": "a.jpg", "size": 3000}},
         {"id": 2, "date": 1785834000, "text": "plain text only"},
         {"id": 3, "date": 1785920400, "text": "a video", "media": {"name": "clip.mp4", "size": 70000},
          "comments": [
            {"text": "nice", "media": {"name": "c1.png", "size": 1200}},
            {"text": "just words"},
            {"text": "more", "media": {"name": "c3.pdf", "size": 900}}]},
         {"id": 4, "date": 1786006800, "text": "gone", "deleted": true, "media": {"name": "x.zip", "size": 10}},
         {"id": 5, "date": 1786093200, "text": "locked", "protected": true, "media": {"name": "secret.pdf", "size": 500}},
         {"id": 6, "date": 1786179600, "text": "back\\slash doc", "topic": 2, "media": {"name": "notes.PDF", "size": 40000}}
       ]},
      {"id": 1700000101, "title": "Harbor", "type": "group", "accounts": ["alice"],
       "messages": [
         {"id": 10, "date": 1785747600, "text": "boat", "media": {"name": "boat.jpg", "size": 5000}},
         {"id": 11, "date": 1785750000, "text": "sea", "media": {"name": "sea/../x.jpg", "size": 2500}}
       ]},
      {"saved_messages_of": "alice", "messages": [
         {"id": 20, "date": 1785747600, "text": "keep", "media": {"name": "keep.txt", "size": 100}}]}
    ]
  })");
}

}  // namespace enginetest

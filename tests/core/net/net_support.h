// Loopback servers, real proxies and an isolated home for the network tests.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <gtest/gtest.h>

#include "core/db/db.h"
#include "core/db/init.h"
#include "core/db/settings.h"
#include "tests/support/child.h"
#include "tests/support/wait.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace nettest {

inline int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline bool portOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A cpp-httplib server on 127.0.0.1 with a port of its own, stopped on destruction.
class FakeServer {
 public:
  httplib::Server server;
  // One request per connection: a pooled client's idle connection would hold stop() up.
  FakeServer() { server.set_keep_alive_max_count(1); }
  ~FakeServer() { stop(); }
  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    EXPECT_TRUE(ferry::testing::waitUntil([this] { return server.is_running(); }));
  }
  void stop() {
    if (thread_.joinable()) {
      server.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int port_ = 0;
  std::thread thread_;
};

// An answer a server's handler holds back until the test opens the gate, so that only a limit of the
// caller's own can end the call before. It opens when it goes out of scope: declared after the
// server and the calls that wait on it, it lets them end at once on the way out of a failed test.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until the gate is open (at most the hang limit, so that a server can always stop).
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, ferry::testing::kHangLimit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A port that takes connections into its backlog and never answers (a proxy that hangs).
class SilentListener {
 public:
  SilentListener() {
    // Not inherited by the helper programs a test starts: closing it here must close the port.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { close(); }
  int port() const { return port_; }
  // Whether a connection waits in the backlog (within the hang limit).
  bool waitForCaller() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(ferry::testing::kHangLimit.count())) == 1;
  }
  // Closes the port: the connections waiting in its backlog are reset.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/bin", "/sbin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A helper program started by the test, quiet, ended with it.
class Child {
 public:
  bool start(const std::vector<std::string>& argv) { return proc_.start(argv, {}, true); }
  // Waits until the program listens on port; false when it ends first.
  bool listens(int port) {
    ferry::testing::waitUntil([&] { return portOpen(port) || !proc_.running(); });
    return portOpen(port);
  }
  ~Child() { proc_.kill(SIGTERM); }

 private:
  ferry::testing::TestChild proc_;
};

// microsocks on loopback, with a login when user is not empty. nullptr when it cannot run.
inline std::unique_ptr<Child> startMicrosocks(int port, const std::string& user = "", const std::string& pass = "") {
  std::string bin = findProgram("microsocks");
  if (bin.empty()) return nullptr;
  std::vector<std::string> argv{bin, "-i", "127.0.0.1", "-p", std::to_string(port)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
  auto c = std::make_unique<Child>();
  if (!c->start(argv) || !c->listens(port)) return nullptr;
  return c;
}

// tinyproxy in the foreground on loopback, with basic authentication when user is not empty.
inline std::unique_ptr<Child> startTinyproxy(const std::string& dir, int port, const std::string& user = "",
                                             const std::string& pass = "") {
  std::string bin = findProgram("tinyproxy");
  if (bin.empty()) return nullptr;
  std::string conf = dir + "/tinyproxy-" + std::to_string(port) + ".conf";
  {
    std::ofstream f(conf);
    f << "Port " << port << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 20\nAllow 127.0.0.1\n"
      << "LogLevel Critical\nLogFile \"" << dir << "/tinyproxy-" << port << ".log\"\n";
    if (!user.empty()) f << "BasicAuth " << user << " " << pass << "\n";
  }
  auto c = std::make_unique<Child>();
  if (!c->start({bin, "-d", "-c", conf}) || !c->listens(port)) return nullptr;
  return c;
}

// A fresh HOME with its own database; the proxy variables of the environment are cleared.
class NetEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = ferry::testing::makeTempDir("ferry-net-");
    setenv("HOME", home_.c_str(), 1);
    for (const char* v :
         {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR", "HTTP_PROXY", "HTTPS_PROXY",
          "NO_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "no_proxy", "all_proxy", "REQUEST_METHOD"})
      unsetenv(v);
    ferry::Err err;
    auto db = ferry::database::Db::open(home_ + "/test.db", &err);
    ASSERT_TRUE(db) << ferry::errText(err);
    ASSERT_FALSE(ferry::database::migrate(*db));
    ferry::database::setHandle(db);
  }
  void TearDown() override {
    ferry::database::setHandle(nullptr);
    std::filesystem::remove_all(home_);
  }
  void set(const std::string& key, const std::string& value) {
    ASSERT_FALSE(ferry::database::SaveConfig(key, value)) << key;
  }
  const std::string& home() const { return home_; }

 private:
  std::string home_;
};

}  // namespace nettest

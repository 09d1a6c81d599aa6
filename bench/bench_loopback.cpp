// Call latency over the loopback transport, idle and while a hostile local program attacks it from a
// process of its own: connections that send a head and hold the body (churned), bodies of 16 MiB
// flooded at requests that take none, and event streams that never read while the reading page
// takes a large batch's events. Each case runs 3 times; it prints the call latencies (min, median,
// max of each run, then the min and median of the runs' medians), the events the reading page got,
// and the server process's resident memory before, at its peak and after the attack.
//
// The server starts under a soft open-file limit of 1024, a desktop's usual one (it raises it to the
// hard limit, at most 8192); a probe opens pipes during the attack to show that the limit is never
// reached. The reading page opens its stream again a second after it is refused or ended, as the
// page does. Every client connects to 127.0.0.1 only, and each attack ends by itself after at most
// a minute.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/loopback.h"
#include "bench/must.h"

extern char** environ;

using namespace ferry::platform;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "bench-loopback-token-0123456789abcdef";

int connectTo(int port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string head(int port, const std::string& line, const std::string& more) {
  return line + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + more + "\r\n";
}

long residentMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// ---- the attacking process ----

// Keeps `count` connections that each send a head announcing a large body and then hold it; a
// connection the server ends is opened again at once.
void attackHeldBodies(int port, int count) {
  std::vector<std::string> heads = {head(port, "POST /call/Echo HTTP/1.1", "Content-Length: 16000000\r\n"),
                                    head(port, "POST / HTTP/1.1", "Content-Length: 16000000\r\n")};
  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) fds.push_back({-1, POLLIN, 0});
  for (size_t round = 0;; ++round) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd >= 0) continue;
      fds[i].fd = connectTo(port);
      if (fds[i].fd >= 0) {
        ::fcntl(fds[i].fd, F_SETFL, O_NONBLOCK);
        const std::string& h = heads[(i + round) % heads.size()];
        ::send(fds[i].fd, h.data(), h.size(), MSG_NOSIGNAL);
      }
    }
    ::poll(fds.data(), fds.size(), 50);
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        ::close(p.fd);
        p.fd = -1;
      }
    }
  }
}

// Clients that post 16 MiB bodies, without the token, to the page and to a call, over and over.
void attackBodyFloods(int port, int clients) {
  static const std::string body(16 * 1024 * 1024, 'x');
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([port, i] {
      std::string h = head(port, i % 2 ? "POST /call/Echo HTTP/1.1" : "POST / HTTP/1.1",
                           "Content-Length: " + std::to_string(body.size()) + "\r\n");
      for (;;) {
        int fd = connectTo(port);
        if (fd < 0) continue;
        if (sendAll(fd, h.data(), h.size())) sendAll(fd, body.data(), body.size());
        ::close(fd);
      }
    });
  for (auto& t : threads) t.join();
}

// Event streams with the token that never read (frozen tabs); one that the server closes is opened
// again.
void attackStalledStreams(int port, int count) {
  std::string h = head(port, "GET /events HTTP/1.1", "X-Ferry-Token: " + kToken + "\r\n");
  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) fds.push_back({-1, POLLRDHUP, 0});
  for (;;) {
    for (auto& p : fds) {
      if (p.fd >= 0) continue;
      p.fd = connectTo(port, 4096);
      if (p.fd >= 0) ::send(p.fd, h.data(), h.size(), MSG_NOSIGNAL);
    }
    ::poll(fds.data(), fds.size(), 100);
    for (auto& p : fds)
      if (p.fd >= 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        ::close(p.fd);
        p.fd = -1;
      }
  }
}

int runAttack(const std::string& kind, int port) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::alarm(60);  // never outlives its benchmark
  if (kind == "held") attackHeldBodies(port, 1500);
  if (kind == "flood") attackBodyFloods(port, 8);
  if (kind == "streams") attackStalledStreams(port, 600);
  return 0;
}

// ---- the measuring process ----

// One call of the page: connect, post, read the whole answer. Its time in ms, or -1 on failure.
double timedCall(int port) {
  const std::string request =
      head(port, "POST /call/Echo HTTP/1.1", "X-Ferry-Token: " + kToken + "\r\nContent-Length: 3\r\n") + "[1]";
  auto start = Clock::now();
  int fd = connectTo(port);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (sendAll(fd, request.data(), request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 200", 0) != 0 || got.find("{\"result\":[1]}") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct RunFigures {
  std::vector<double> calls;  // ms, sorted
  int failed = 0;
  long events = -1, eventsSent = 0, eventsFrom = -1;
  int reopened = 0;
  long rssStart = 0, rssPeak = 0, rssAfter = 0;
  int pipeFailures = 0;
  double median() const { return calls.empty() ? -1 : calls[calls.size() / 2]; }
};

// What the reading page got of the events: those of its last stream, the number of the first of
// them, and how often its stream was refused or ended before the last one.
struct PageEvents {
  std::atomic<long> got{0}, first{-1};
  std::atomic<int> opened{0}, refused{0};
};

// Reads the event stream as the page does: a stream that is refused or ends is opened again a second
// later ("retry: 1000"). Events carry their number as "itemId".
void readStream(int port, PageEvents* page, std::atomic<bool>* stop) {
  std::string h = head(port, "GET /events HTTP/1.1", "X-Ferry-Token: " + kToken + "\r\n");
  while (!*stop) {
    int fd = connectTo(port);
    if (fd < 0) break;
    sendAll(fd, h.data(), h.size());
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string text;
    bool open = false;
    char buf[65536];
    while (!*stop) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n < 0) continue;
      text.append(buf, size_t(n));
      if (!open) {
        if (text.find("\r\n\r\n") == std::string::npos) continue;
        if (text.rfind("HTTP/1.1 200", 0) != 0) break;
        open = true;
        ++page->opened;
        page->got = 0;
        page->first = -1;
      }
      size_t done = 0;
      for (size_t at; (at = text.find("\"itemId\":", done)) != std::string::npos;) {
        size_t end = text.find("\n\n", at);
        if (end == std::string::npos) break;
        if (page->first < 0) page->first = std::atol(text.c_str() + at + 9);
        ++page->got;
        done = end + 2;
      }
      text.erase(0, std::max(done, text.size() > 256 ? text.size() - 256 : size_t(0)));
    }
    ::close(fd);
    if (*stop) break;
    ++page->refused;
    for (int i = 0; i < 10 && !*stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

RunFigures runCase(const std::string& kind, const std::string& self) {
  RunFigures f;
  auto server =
      std::make_shared<LoopbackServer>(std::make_shared<Dispatcher>([](const std::string& name) -> const Handler* {
                                         static const Handler echo = [](const json& args) { return args; };
                                         return name == "Echo" ? &echo : nullptr;
                                       }),
                                       kToken);
  must(server->bind(ListenAddress{"127.0.0.1", 0}), "bind");
  int port = server->port();
  std::thread runner([server] { server->run(); });
  f.rssStart = residentMB();

  pid_t attacker = -1;
  if (kind != "idle") {
    std::string portText = std::to_string(port);
    const char* argv[] = {self.c_str(), "--attack", kind.c_str(), portText.c_str(), nullptr};
    if (posix_spawn(&attacker, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) attacker = -1;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the attack in full swing
  }
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{residentMB()};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), residentMB());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  // The reading page and a batch's worth of events (three per file of a 20,000-file batch).
  PageEvents page;
  std::atomic<bool> stopReading{false};
  std::thread reader, publisher;
  if (kind == "streams") {
    reader = std::thread(readStream, port, &page, &stopReading);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    publisher = std::thread([&] {
      for (long i = 0; i < 60000; ++i) {
        server->publish("item:progress", json{{"itemId", i},
                                              {"status", "downloading"},
                                              {"progress", 0.5},
                                              {"fileName", "IMG_" + std::to_string(i) + ".jpg"}});
        ++f.eventsSent;
        if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // ~3 s of batch
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    double ms = timedCall(port);
    if (ms < 0)
      ++f.failed;
    else
      f.calls.push_back(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Open files for everything else the process opens, while the attack goes on.
  std::vector<int> pipes;
  for (int i = 0; i < 64; ++i) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      ++f.pipeFailures;
      continue;
    }
    pipes.push_back(p[0]);
    pipes.push_back(p[1]);
  }
  for (int fd : pipes) ::close(fd);
  if (publisher.joinable()) publisher.join();
  if (reader.joinable()) {
    for (int i = 0; i < 500 && (page.first < 0 || page.got < f.eventsSent - page.first); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopReading = true;
    reader.join();
    f.events = page.got;
    f.eventsFrom = page.first;
    f.reopened = page.refused;
  }
  if (attacker > 0) {
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);
  }
  for (int i = 0; i < 500 && server->openConnections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sampling = false;
  sampler.join();
  f.rssPeak = peak;
  f.rssAfter = residentMB();
  server->stop();
  runner.join();
  std::sort(f.calls.begin(), f.calls.end());
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--attack") return runAttack(argv[2], std::atoi(argv[3]));
  ::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 1024);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  std::string self = "/proc/self/exe";
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) self.assign(path, size_t(n));

  {
    // The server raises the soft limit it starts under to the hard one.
    LoopbackServer probe(nullptr, kToken);
    must(probe.bind(ListenAddress{"127.0.0.1", 0}), "bind");
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    std::printf("open-file limit at start %llu, the server's %llu (hard %llu); connection cap %zu, streams %zu\n",
                static_cast<unsigned long long>(rl.rlim_cur), static_cast<unsigned long long>(now.rlim_cur),
                static_cast<unsigned long long>(now.rlim_max), probe.connectionCap(), StreamLimits{}.streams);
  }
  struct Case {
    const char* kind;
    const char* what;
  } cases[] = {{"idle", "idle"},
               {"held", "1500 held bodies, churned"},
               {"flood", "8 clients flooding 16 MiB bodies"},
               {"streams", "600 stalled streams, 60000 events"}};
  const char* only = std::getenv("FERRY_BENCH_ONLY");
  for (const auto& c : cases) {
    if (only && *only && std::string(only) != c.kind) continue;
    std::vector<double> medians;
    for (int run = 0; run < 3; ++run) {
      RunFigures f = runCase(c.kind, self);
      medians.push_back(f.median());
      std::printf("%-36s run %d: calls ms min %.2f median %.2f max %.2f (%zu ok, %d failed)", c.what, run + 1,
                  f.calls.empty() ? -1 : f.calls.front(), f.median(), f.calls.empty() ? -1 : f.calls.back(),
                  f.calls.size(), f.failed);
      if (f.events >= 0)
        std::printf("; page's stream (opened again %d times) read %ld of the %ld events from #%ld on", f.reopened,
                    f.events, f.eventsSent - std::max(f.eventsFrom, 0L), f.eventsFrom);
      std::printf("; RSS MB %ld -> peak %ld -> after %ld; pipes refused %d\n", f.rssStart, f.rssPeak, f.rssAfter,
                  f.pipeFailures);
      std::fflush(stdout);
    }
    std::sort(medians.begin(), medians.end());
    std::printf("%-36s median call ms over 3 runs: min %.2f median %.2f\n", c.what, medians.front(), medians[1]);
  }
  return 0;
}

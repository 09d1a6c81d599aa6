// Call latency and memory of the loopback transport, idle and while a hostile local program attacks
// it from a process of its own. The server runs in a process of its own too (this program started
// with --serve), so its resident memory is its own: before the attack, at its peak, and after the
// attacker has gone and its connections have closed.
//
// Attacks without the token: connections that send a head and hold the body (churned), bodies of
// 16 MiB flooded at requests that take none, 4000 or 8000 connections that ask for the page's script
// and never read, 4500 unfinished heads of 60 KB (sent at once, or trickled 1000 bytes every 50 ms),
// and 1000, 3000 or 6000 connections that send their head a byte at a time. With the token: event streams that never
// read while the reading page takes a large batch's events, 64 streams that read their start and then stop while a page
// opens (and once reloads) its stream, call bodies of 8,000,000 nested arrays, and 100 connections that ask for a 13.5
// MB list and never read.
//
// The server starts under a soft open-file limit of 1024, a desktop's usual one; it raises it to the
// hard limit, at most 8192. The cases marked "nofile 1024" lower the hard limit to 1024 as well. Each
// case runs 3 times; it prints the page's calls (median and slowest), what the reading page got of the
// events, and the server's resident memory, then the min and median of the 3 runs. The reading page
// opens its stream again a second after it is refused or ended, as the page does. Every client
// connects to 127.0.0.1 only, and every attack ends by itself after at most two minutes.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/loopback.h"
#include "platform/memory.h"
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

std::string tokenLine() { return "X-Ferry-Token: " + kToken + "\r\n"; }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void require(bool ok, const char* what) { must(ok ? nullptr : ferry::makeError("failed"), what); }

// One whole exchange: the answer as far as the server sent it before closing.
std::string exchange(int port, const std::string& request, int timeoutSeconds) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (sendAll(fd, request.data(), request.size())) {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  }
  ::close(fd);
  return got;
}

std::string callRequest(int port, const std::string& name, const std::string& body) {
  return head(port, "POST /call/" + name + " HTTP/1.1",
              tokenLine() + "Content-Length: " + std::to_string(body.size()) + "\r\n") +
         body;
}

// ---- the server process ----

std::weak_ptr<LoopbackServer> served;

// The text of a list of 100,000 download items, about 13.5 MB, made for every call as the item list
// is: written while the answer goes out (at the pace its client takes it), in pieces of 64 KiB.
json itemList() {
  auto rows = [](const PutText& put) -> ferry::Err {
    std::string text = "[";
    for (int i = 0; i < 100000; ++i) {
      char row[256];
      int n = std::snprintf(row, sizeof row,
                            "%s{\"id\":%d,\"messageId\":%d,\"name\":\"IMG_%06d.jpg\",\"progress\":100,"
                            "\"savedPath\":\"/home/user/Downloads/chat/IMG_%06d.jpg\",\"status\":\"completed\"}",
                            i ? "," : "", i, 100000 + i, i, i);
      text.append(row, size_t(n));
      if (text.size() >= (64 << 10)) {
        if (!put(text)) return ferry::makeError("not taken");
        text.clear();
      }
    }
    text += "]";
    return put(text) ? nullptr : ferry::makeError("not taken");
  };
  return json{{"items", streamedJson(rows)}};
}

// Publish [count, batch, pauseMs]: `count` events numbered by "itemId", a pause after every `batch`.
json startPublishing(const json& args) {
  long count = args.at(0), batch = args.at(1), pause = args.at(2);
  std::thread([count, batch, pause] {
    for (long i = 0; i < count; ++i) {
      if (auto s = served.lock())
        s->publish("item:progress", json{{"itemId", i},
                                         {"status", "downloading"},
                                         {"progress", 0.5},
                                         {"fileName", "IMG_" + std::to_string(i) + ".jpg"}});
      if (i % batch == batch - 1) sleepMs(int(pause));
    }
  }).detach();
  return true;
}

const Handler* benchOperation(const std::string& name) {
  static const Handler echo = [](const json& args) { return args; };
  static const Handler list = [](const json&) { return itemList(); };
  static const Handler publish = startPublishing;
  static const Handler stats = [](const json&) {
    auto s = served.lock();
    return json{{"connections", s ? s->openConnections() : 0}, {"streams", s ? s->openStreams() : 0}};
  };
  if (name == "Echo") return &echo;
  if (name == "List") return &list;
  if (name == "Publish") return &publish;
  if (name == "Stats") return &stats;
  return nullptr;
}

// --serve HARD: the server, under a soft open-file limit of 1024 and the hard limit HARD (0: as it
// is). Prints its port, serves until its standard input ends.
int runServer(rlim_t hard) {
  configureMemory();  // as the program does at start
  ::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (hard > 0) rl.rlim_max = std::min(rl.rlim_max, hard);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 1024);
  require(::setrlimit(RLIMIT_NOFILE, &rl) == 0, "open-file limit");
  auto server = std::make_shared<LoopbackServer>(std::make_shared<Dispatcher>(benchOperation), kToken);
  served = server;
  must(server->bind(ListenAddress{"127.0.0.1", 0}), "bind");
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  std::printf("%d %zu %llu\n", server->port(), server->connectionCap(), static_cast<unsigned long long>(now.rlim_cur));
  std::fflush(stdout);
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::_exit(0);
  }).detach();
  ::alarm(900);  // never outlives its benchmark
  server->run();
  return 0;
}

// ---- the attacking process ----

// Keeps `count` connections that each send `request` (a head, maybe part of one) and then nothing
// more, reading nothing; one the server ends is opened again at once. With `drip`, each sends one
// more byte of a header every half second; with `trickle`, `trickle` more bytes every 50 ms until its
// head has 60 KB (never ended).
void holdConnections(int port, int count, const std::vector<std::string>& requests, bool drip, int receiveBuffer = 0,
                     size_t trickle = 0) {
  std::vector<pollfd> fds(size_t(count), pollfd{-1, POLLRDHUP, 0});
  std::vector<size_t> sent(size_t(count), 0);
  const std::string pad(trickle, 'a');
  auto lastDrip = Clock::now();
  for (size_t round = 0;; ++round) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd >= 0) continue;
      fds[i].fd = connectTo(port, receiveBuffer);
      if (fds[i].fd < 0) continue;
      ::fcntl(fds[i].fd, F_SETFL, O_NONBLOCK);
      const std::string& r = requests[(i + round) % requests.size()];
      ::send(fds[i].fd, r.data(), r.size(), MSG_NOSIGNAL);
      sent[i] = r.size();
    }
    ::poll(fds.data(), fds.size(), 50);
    bool dripNow = drip && Clock::now() - lastDrip > std::chrono::milliseconds(500);
    bool trickleNow = trickle > 0 && Clock::now() - lastDrip > std::chrono::milliseconds(50);
    if (dripNow || trickleNow) lastDrip = Clock::now();
    for (size_t i = 0; i < fds.size(); ++i) {
      pollfd& p = fds[i];
      if (p.fd < 0) continue;
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        ::close(p.fd);
        p.fd = -1;
      } else if (dripNow) {
        ::send(p.fd, "a", 1, MSG_NOSIGNAL);
      } else if (trickleNow && sent[i] < 60000) {
        ssize_t n = ::send(p.fd, pad.data(), pad.size(), MSG_NOSIGNAL);
        if (n > 0) sent[i] += size_t(n);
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

// Event streams with the token that read their start (up to ": connected") and then stop reading,
// opened again when the server ends them.
void attackReadStartOnce(int port, int count) {
  std::string h = head(port, "GET /events HTTP/1.1", tokenLine());
  std::vector<pollfd> fds(size_t(count), pollfd{-1, POLLRDHUP, 0});
  for (;;) {
    for (auto& p : fds) {
      if (p.fd >= 0) continue;
      p.fd = connectTo(port);
      if (p.fd < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(p.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sendAll(p.fd, h.data(), h.size());
      std::string seen;
      char buf[65536];
      while (seen.find(": connected\n\n") == std::string::npos) {
        ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        seen.append(buf, size_t(n));
        if (seen.size() > 4096) seen.erase(0, seen.size() - 4096);
      }
    }
    ::poll(fds.data(), fds.size(), 100);
    for (auto& p : fds)
      if (p.fd >= 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        ::close(p.fd);
        p.fd = -1;
      }
  }
}

// Clients that each post a body of 8,000,000 nested arrays (16 MB) to an operation that reads no
// arguments, one after another.
void attackNested(int port, int clients) {
  static const std::string body = std::string(8000000, '[') + std::string(8000000, ']');
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([port] {
      for (;;) exchange(port, callRequest(port, "Stats", body), 30);
    });
  for (auto& t : threads) t.join();
}

int runAttack(const std::string& kind, int port, const std::string& script) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::signal(SIGPIPE, SIG_IGN);
  ::alarm(120);  // never outlives its benchmark
  std::string heldCall = head(port, "POST /call/Echo HTTP/1.1", "Content-Length: 16000000\r\n");
  std::string heldPage = head(port, "POST / HTTP/1.1", "Content-Length: 16000000\r\n");
  std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (kind == "held") holdConnections(port, 1500, {heldCall, heldPage}, false);
  if (kind == "flood") attackBodyFloods(port, 8);
  if (kind == "streams") holdConnections(port, 600, {head(port, "GET /events HTTP/1.1", tokenLine())}, false, 4096);
  if (kind == "files") holdConnections(port, 4000, {head(port, "GET " + script + " HTTP/1.1", "")}, false);
  if (kind == "files8000") holdConnections(port, 8000, {head(port, "GET " + script + " HTTP/1.1", "")}, false);
  if (kind == "heads") holdConnections(port, 4500, {partial + "X-Pad: " + std::string(60000, 'a')}, false);
  if (kind == "trickle") holdConnections(port, 4500, {partial + "X-Pad: "}, false, 0, 1000);
  if (kind == "slow1000") holdConnections(port, 1000, {partial}, true);
  if (kind == "slow3000") holdConnections(port, 3000, {partial}, true);
  if (kind == "slow6000") holdConnections(port, 6000, {partial}, true);
  if (kind == "restreams") attackReadStartOnce(port, 64);
  if (kind == "nested1") attackNested(port, 1);
  if (kind == "nested4") attackNested(port, 4);
  if (kind == "lists") holdConnections(port, 100, {callRequest(port, "List", "[]")}, false);
  return 0;
}

// ---- the measuring process ----

struct Server {
  pid_t pid = -1;
  int port = 0;
  size_t cap = 0;
  unsigned long long files = 0;
  int input = -1;  // closing it ends the server
};

Server startServer(const std::string& self, rlim_t hard) {
  Server s;
  int out[2], in[2];
  require(::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(in, O_CLOEXEC) == 0, "pipes");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string hardText = std::to_string(hard);
  const char* argv[] = {self.c_str(), "--serve", hardText.c_str(), nullptr};
  int rc = posix_spawn(&s.pid, self.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  require(rc == 0, "server");
  ::close(out[1]);
  ::close(in[0]);
  s.input = in[1];
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  require(std::sscanf(line.c_str(), "%d %zu %llu", &s.port, &s.cap, &s.files) == 3, "server start");
  return s;
}

void stopServer(Server& s) {
  ::close(s.input);
  ::kill(s.pid, SIGKILL);
  ::waitpid(s.pid, nullptr, 0);
}

// The memory the kernel's TCP sockets of the whole machine hold (their buffers), in MB.
long kernelTcpMB() {
  std::ifstream sockstat("/proc/net/sockstat");
  std::string word;
  while (sockstat >> word)
    if (word == "mem") {
      long pages = 0;
      sockstat >> pages;
      return pages * sysconf(_SC_PAGESIZE) / (1024 * 1024);
    }
  return 0;
}

// Connections the kernel dropped because a listen queue was full (whole machine): a client's connect
// then waits for its retry, a second or more.
long listenOverflows() {
  std::ifstream netstat("/proc/net/netstat");
  std::string names, values;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;)
      if (name == "ListenOverflows") return std::atol(value.c_str());
  }
  return 0;
}

long residentMB(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// One call of the page: connect, post, read the whole answer. Its time in ms, or -1 on failure.
double timedCall(int port) {
  auto start = Clock::now();
  std::string got = exchange(port, callRequest(port, "Echo", "[1]"), 30);
  if (got.rfind("HTTP/1.1 200", 0) != 0 || got.find("{\"result\":[1]}") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

json callJson(int port, const std::string& name, const std::string& body) {
  std::string got = exchange(port, callRequest(port, name, body), 10);
  size_t at = got.find("\r\n\r\n");
  json answer = at == std::string::npos ? json() : json::parse(got.substr(at + 4), nullptr, false);
  return answer.is_object() && answer.contains("result") ? answer["result"] : json();
}

// What the reading page got of the events: which numbers it saw over all its streams, and how often
// its stream was refused or ended.
struct PageEvents {
  explicit PageEvents(long total) : seen(size_t(total)) {}
  std::vector<std::atomic<bool>> seen;
  std::atomic<long> first{-1};
  std::atomic<int> refused{0};
  std::atomic<bool> reload{false};
  long count() const {
    long n = 0;
    for (const auto& s : seen) n += s ? 1 : 0;
    return n;
  }
};

// Reads the event stream as the page does: a stream that is refused or ends is opened again a second
// later ("retry: 1000"); a reload ends the stream and opens it again at once.
void readStream(int port, PageEvents* page, std::atomic<bool>* stop) {
  std::string h = head(port, "GET /events HTTP/1.1", tokenLine());
  while (!*stop) {
    int fd = connectTo(port);
    if (fd < 0) break;
    sendAll(fd, h.data(), h.size());
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string text;
    bool open = false;
    char buf[65536];
    while (!*stop && !page->reload) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n < 0) continue;
      text.append(buf, size_t(n));
      if (!open) {
        if (text.find("\r\n\r\n") == std::string::npos) continue;
        if (text.rfind("HTTP/1.1 200", 0) != 0) break;
        open = true;
      }
      size_t done = 0;
      for (size_t at; (at = text.find("\"itemId\":", done)) != std::string::npos;) {
        size_t end = text.find("\n\n", at);
        if (end == std::string::npos) break;
        long id = std::atol(text.c_str() + at + 9);
        if (page->first < 0) page->first = id;
        if (id >= 0 && size_t(id) < page->seen.size()) page->seen[size_t(id)] = true;
        done = end + 2;
      }
      text.erase(0, std::max(done, text.size() > 256 ? text.size() - 256 : size_t(0)));
    }
    ::close(fd);
    if (*stop) break;
    if (page->reload.exchange(false)) continue;
    ++page->refused;
    for (int i = 0; i < 10 && !*stop; ++i) sleepMs(100);
  }
}

struct Case {
  const char* id;  // FERRY_BENCH_ONLY names cases by it
  const char* kind;
  const char* what;
  rlim_t hard = 0;                          // the server's hard open-file limit (0: as it is)
  long events = 0, batch = 1, pauseMs = 0;  // published while the page reads its stream
  bool reload = false;                      // the page reloads halfway through the events
};

struct RunFigures {
  std::vector<double> calls;  // ms, sorted
  int failed = 0;
  long events = -1, eventsSent = 0, firstEvent = -1;
  int reopened = 0;
  long rssStart = 0, rssPeak = 0, rssAfter = 0;
  long tcpPeak = 0;    // the kernel's TCP memory, whole machine
  long overflows = 0;  // connections dropped at a full listen queue, whole machine
  double median() const { return calls.empty() ? -1 : calls[calls.size() / 2]; }
  double slowest() const { return calls.empty() ? -1 : calls.back(); }
};

RunFigures runCase(const Case& c, const std::string& self, const std::string& script) {
  RunFigures f;
  Server server = startServer(self, c.hard);
  int port = server.port;
  timedCall(port);  // the server has answered once
  f.rssStart = residentMB(server.pid);
  long overflowsBefore = listenOverflows();
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{f.rssStart}, tcpPeak{kernelTcpMB()};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), residentMB(server.pid));
      tcpPeak = std::max(tcpPeak.load(), kernelTcpMB());
      sleepMs(20);
    }
  });

  pid_t attacker = -1;
  if (std::string(c.kind) != "idle") {
    std::string portText = std::to_string(port);
    const char* argv[] = {self.c_str(), "--attack", c.kind, portText.c_str(), script.c_str(), nullptr};
    if (posix_spawn(&attacker, self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) attacker = -1;
    sleepMs(2000);  // the attack in full swing
  }

  PageEvents page(c.events);
  std::atomic<bool> stopReading{false};
  std::thread reader, reloader;
  auto publishEnd = Clock::now();
  if (c.events > 0) {
    reader = std::thread(readStream, port, &page, &stopReading);
    sleepMs(200);
    auto publishTime = std::chrono::milliseconds(c.events / c.batch * c.pauseMs);
    publishEnd = Clock::now() + publishTime;
    if (c.reload)
      reloader = std::thread([&page, at = Clock::now() + publishTime / 2] {
        std::this_thread::sleep_until(at);
        page.reload = true;
      });
    require(callJson(port, "Publish", json::array({c.events, c.batch, c.pauseMs}).dump()) == true, "publish");
    f.eventsSent = c.events;
  }
  // The page's calls: 100 of them, or as many as 40 s allow.
  auto callsStart = Clock::now();
  for (int i = 0; i < 100 && Clock::now() - callsStart < std::chrono::seconds(40); ++i) {
    double ms = timedCall(port);
    if (ms < 0)
      ++f.failed;
    else
      f.calls.push_back(ms);
    sleepMs(20);
  }
  if (reloader.joinable()) reloader.join();
  if (reader.joinable()) {
    std::this_thread::sleep_until(publishEnd);
    for (int i = 0; i < 300 && page.count() < c.events; ++i) sleepMs(10);
    stopReading = true;
    reader.join();
    f.events = page.count();
    f.firstEvent = page.first;
    f.reopened = page.refused;
  }
  f.overflows = listenOverflows() - overflowsBefore;
  if (attacker > 0) {
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);
  }
  // Until the attacker's connections have closed (the question is one connection itself).
  for (int i = 0; i < 100; ++i) {
    json stats = callJson(port, "Stats", "[]");
    if (stats.is_object() && stats["connections"] == 1 && stats["streams"] == 0) break;
    sleepMs(200);
  }
  sleepMs(1500);
  f.rssAfter = residentMB(server.pid);
  sampling = false;
  sampler.join();
  f.rssPeak = peak;
  f.tcpPeak = tcpPeak;
  stopServer(server);
  std::sort(f.calls.begin(), f.calls.end());
  return f;
}

// The page's script, as index.html names it.
std::string pageScript(const std::string& self) {
  Server server = startServer(self, 0);
  std::string page = exchange(server.port, head(server.port, "GET / HTTP/1.1", ""), 10);
  stopServer(server);
  size_t at = page.find("src=\"/assets/");
  if (at == std::string::npos) return "/";
  at += 5;
  return page.substr(at, page.find('"', at) - at);
}

template <class T, class F>
std::pair<T, T> minAndMedian(const std::vector<RunFigures>& runs, F figure) {
  std::vector<T> v;
  for (const auto& r : runs) v.push_back(figure(r));
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

void printCase(const Case& c, const std::vector<RunFigures>& runs) {
  auto med = minAndMedian<double>(runs, [](const RunFigures& r) { return r.median(); });
  auto slow = minAndMedian<double>(runs, [](const RunFigures& r) { return r.slowest(); });
  auto peak = minAndMedian<long>(runs, [](const RunFigures& r) { return r.rssPeak; });
  auto kept = minAndMedian<long>(runs, [](const RunFigures& r) { return r.rssAfter - r.rssStart; });
  auto tcp = minAndMedian<long>(runs, [](const RunFigures& r) { return r.tcpPeak; });
  int failed = 0;
  for (const auto& r : runs) failed += r.failed;
  std::printf(
      "%-44s min/median of 3: call median ms %.2f / %.2f, slowest %.1f / %.1f, %d failed; RSS peak MB %ld / %ld, "
      "kept after %ld / %ld; kernel TCP peak MB %ld / %ld",
      c.what, med.first, med.second, slow.first, slow.second, failed, peak.first, peak.second, kept.first, kept.second,
      tcp.first, tcp.second);
  if (c.events > 0) {
    auto got = minAndMedian<long>(runs, [](const RunFigures& r) { return r.events; });
    std::printf("; events got %ld / %ld of %ld", got.first, got.second, c.events);
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return runServer(rlim_t(std::atoll(argv[2])));
  if (argc == 5 && std::string(argv[1]) == "--attack") return runAttack(argv[2], std::atoi(argv[3]), argv[4]);
  ::signal(SIGPIPE, SIG_IGN);
  std::string self = "/proc/self/exe";
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) self.assign(path, size_t(n));
  std::string script = pageScript(self);

  for (rlim_t hard : {rlim_t(0), rlim_t(1024)}) {
    Server probe = startServer(self, hard);
    std::printf(
        "server started under a soft open-file limit of 1024%s: its limit %llu, connection cap %zu, streams %zu\n",
        hard ? " and a hard one of 1024" : "", probe.files, probe.cap, StreamLimits{}.streams);
    stopServer(probe);
  }
  std::printf("page's script: %s\n", script.c_str());
  const Case cases[] = {
      {"idle", "idle", "idle"},
      {"held", "held", "1500 held bodies, churned"},
      {"flood", "flood", "8 clients flooding 16 MiB bodies"},
      {"streams", "streams", "600 stalled streams, 60000 events", 0, 60000, 100, 1},
      {"files", "files", "4000 never-read script answers"},
      {"files1024", "files", "4000 never-read script answers, nofile 1024", 1024},
      {"files8000", "files8000", "8000 never-read script answers"},
      {"files8000_1024", "files8000", "8000 never-read script answers, nofile 1024", 1024},
      {"heads", "heads", "4500 unfinished 60 KB heads"},
      {"heads1024", "heads", "4500 unfinished 60 KB heads, nofile 1024", 1024},
      {"trickle", "trickle", "4500 heads trickling to 60 KB"},
      {"trickle1024", "trickle", "4500 heads trickling to 60 KB, nofile 1024", 1024},
      {"slow1000", "slow1000", "1000 slow heads, nofile 1024", 1024},
      {"slow3000", "slow3000", "3000 slow heads, nofile 1024", 1024},
      {"slow6000", "slow6000", "6000 slow heads", 0},
      {"restreams", "restreams", "64 streams that stop after their start", 0, 200, 1, 50, true},
      {"nested1", "nested1", "a body of 8,000,000 nested arrays"},
      {"nested4", "nested4", "four bodies of 8,000,000 nested arrays"},
      {"lists", "lists", "100 never-read 13.5 MB lists"},
      {"lists1024", "lists", "100 never-read 13.5 MB lists, nofile 1024", 1024},
  };
  const char* only = std::getenv("FERRY_BENCH_ONLY");
  std::string chosen = only ? "," + std::string(only) + "," : "";
  for (const auto& c : cases) {
    if (!chosen.empty() && chosen != ",," && chosen.find("," + std::string(c.id) + ",") == std::string::npos) continue;
    std::vector<RunFigures> runs;
    for (int run = 0; run < 3; ++run) {
      RunFigures f = runCase(c, self, script);
      std::printf("%-44s run %d: %zu calls ok, %d failed, ms median %.2f slowest %.1f", c.what, run + 1, f.calls.size(),
                  f.failed, f.median(), f.slowest());
      if (f.events >= 0)
        std::printf("; the page got %ld of %ld events (first #%ld; refused or ended %d times)", f.events, f.eventsSent,
                    f.firstEvent, f.reopened);
      std::printf("; RSS MB %ld -> peak %ld -> after %ld; kernel TCP peak MB %ld; listen overflows %ld\n", f.rssStart,
                  f.rssPeak, f.rssAfter, f.tcpPeak, f.overflows);
      std::fflush(stdout);
      runs.push_back(f);
    }
    printCase(c, runs);
  }
  return 0;
}

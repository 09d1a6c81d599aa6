// Time of one call over the loopback transport: on an idle server, and while 16 clients drip their
// request heads a byte at a time and 200 other calls are in progress.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/loopback.h"

using namespace ferry::platform;

namespace {

// A server whose "Hold" calls wait until release().
struct Server {
  std::once_flag once;
  std::promise<void> releaseHeld;
  std::shared_future<void> held = releaseHeld.get_future().share();
  Handler echo = [](const json& args) { return args; };
  Handler hold = [f = held](const json&) -> json {
    f.wait();
    return nullptr;
  };
  std::shared_ptr<LoopbackServer> server = std::make_shared<LoopbackServer>(
      std::make_shared<Dispatcher>(
          [this](const std::string& name) { return name == "Echo" ? &echo : name == "Hold" ? &hold : nullptr; }, 1),
      "t");
  std::thread runner;
  Server() {
    server->bind(ListenAddress{"127.0.0.1", 0}, nullptr);
    runner = std::thread([this] { server->run(); });
  }
  void release() {
    std::call_once(once, [this] { releaseHeld.set_value(); });
  }
  ~Server() {
    release();
    server->stop();
    runner.join();
  }
};

void call(benchmark::State& state, int port) {
  httplib::Headers auth{{"X-Ferry-Token", "t"}};
  for (auto _ : state) {
    httplib::Client c("127.0.0.1", port);
    auto res = c.Post("/call/Echo", auth, "[1]", "application/json");
    if (!res || res->status != 200) state.SkipWithError("call failed");
  }
}

void BM_CallIdle(benchmark::State& state) {
  Server s;
  call(state, s.server->port());
}
BENCHMARK(BM_CallIdle)->Unit(benchmark::kMicrosecond);

void BM_CallUnderHostileLoad(benchmark::State& state) {
  Server s;
  int port = s.server->port();
  std::atomic<bool> done{false};
  std::vector<std::thread> drips;
  for (int i = 0; i < 16; ++i)
    drips.emplace_back([&] {
      while (!done) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        while (!done && ::send(fd, "G", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(fd);
      }
    });
  std::vector<std::thread> held;
  for (int i = 0; i < 200; ++i)
    held.emplace_back([port] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(600, 0);
      c.Post("/call/Hold", {{"X-Ferry-Token", "t"}}, "[]", "application/json");
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  call(state, port);
  done = true;
  s.release();
  for (auto& t : held) t.join();
  for (auto& t : drips) t.join();
}
BENCHMARK(BM_CallUnderHostileLoad)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// TestProxy through real proxies, and the two reachability checks against loopback fakes.
#include <chrono>
#include <mutex>

#include "core/registry.h"
#include "core/net/http_client.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tests/core/net/net_support.h"

namespace {

using ferry::json;
using ferry::Millis;
using ferry::testing::kHangLimit;
using nettest::NetEnv;
using namespace std::chrono_literals;

json call(const std::string& name, json args = json::array()) {
  const ferry::Operation* op = ferry::findOperation(name);
  EXPECT_NE(op, nullptr) << name;
  return op ? (*op)(args) : json();
}

std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

// The public endpoints replaced by fakes: the 204 endpoint, the fall-back page and the Bot API.
class ProxyCheckTest : public NetEnv {
 protected:
  void SetUp() override {
    NetEnv::SetUp();
    fake.server.Get("/generate_204",
                    [this](const httplib::Request&, httplib::Response& res) { res.status = probeStatus; });
    fake.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>home</html>", "text/html");
    });
    fake.server.Get(R"(/bot([^/]+)/getMe)", [this](const httplib::Request& req, httplib::Response& res) {
      seenToken = req.matches[1];
      if (holdBot) botGate.wait();
      res.status = botStatus;
      res.set_content(botBody, "application/json");
    });
    fake.server.Options(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    fake.start();
    ferry::NetworkEndpoints e;
    e.connectivityCheck = fake.url("/generate_204");
    e.connectivityFallback = fake.url("/");
    e.botApiBase = fake.url();
    ferry::setNetworkEndpoints(e);
    // Limits that catch a hang only; a case that needs one to end a call sets its own.
    ferry::setProxyTestTimings({kHangLimit, 30s, kHangLimit});
  }
  void TearDown() override {
    botGate.open();
    fake.stop();
    ferry::setNetworkEndpoints({});
    ferry::setProxyTestTimings({});
    ferry::setRequestWatcher({});
    NetEnv::TearDown();
  }
  json testProxy(const std::string& url) { return call("TestProxy", json::array({url})); }

  nettest::FakeServer fake;
  int probeStatus = 204;
  int botStatus = 200;
  std::string botBody = R"({"ok":true,"result":{"id":1,"is_bot":true}})";
  bool holdBot = false;  // the Bot API holds its answer until botGate opens
  nettest::Gate botGate;
  std::string seenToken;
};

TEST_F(ProxyCheckTest, TestProxyRejectsWhatItCannotUse) {
  struct Case {
    std::string url, message;
  } cases[] = {
      {"", "代理地址为空"},
      {"ftp://127.0.0.1:21", "不支持的代理协议: ftp"},
      {"Gopher://127.0.0.1:70", "不支持的代理协议: gopher"},
  };
  for (const auto& c : cases) {
    json r = testProxy(c.url);
    EXPECT_EQ(r["success"], false) << c.url;
    EXPECT_EQ(r["message"], c.message) << c.url;
    EXPECT_EQ(r["latency"], 0) << c.url;
  }
  // A parse error quotes the text: its password never shows.
  json r = testProxy("http://alice:s3cret@127.0.0.1:99999%zz");
  EXPECT_EQ(r["success"], false);
  std::string m = r["message"];
  EXPECT_EQ(m.rfind("代理地址格式错误: ", 0), 0u) << m;
  EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
  EXPECT_EQ(call("TestProxy", json::array({42}))["message"], "代理地址为空");
}

TEST_F(ProxyCheckTest, TestProxyThroughSocks5) {
  int open = nettest::freePort();
  auto plain = nettest::startMicrosocks(open);
  if (!plain) GTEST_SKIP() << "microsocks is not available";
  json r = testProxy("SOCKS5://" + local(open));
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["message"], "连接成功");
  EXPECT_GE(r["latency"].get<int64_t>(), 0);
  EXPECT_EQ(testProxy("socks5h://" + local(open))["success"], true);

  int locked = nettest::freePort();
  auto login = nettest::startMicrosocks(locked, "alice", "pa:ss@1");
  ASSERT_TRUE(login);
  r = testProxy("socks5://alice:pa%3Ass%401@" + local(locked));
  EXPECT_EQ(r["success"], true) << r.dump();
  for (const std::string& bad : {"socks5://alice:wrong@" + local(locked), "socks5://" + local(locked)}) {
    r = testProxy(bad);
    EXPECT_EQ(r["success"], false) << bad;
    std::string m = r["message"];
    EXPECT_EQ(m.rfind("连接失败: ", 0), 0u) << m;
    EXPECT_EQ(m.find("wrong"), std::string::npos) << m;
    EXPECT_EQ(r["latency"], 0);
  }

  // The target answers 403 through the proxy.
  probeStatus = 403;
  r = testProxy("socks5://" + local(open));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["message"], "连接成功但状态码异常: 403");
  EXPECT_GE(r["latency"].get<int64_t>(), 0);
}

// A SOCKS5 server that records the address form of the first CONNECT, refuses it and closes, so
// that the fall-back request finds no proxy.
TEST_F(ProxyCheckTest, Socks5HandsHostNamesToTheProxy) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  std::string requested;
  std::thread server([&] {
    int c = accept(fd, nullptr, nullptr);
    close(fd);
    unsigned char buf[512];
    if (c < 0) return;
    timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kHangLimit).count(), 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = recv(c, buf, sizeof buf, 0);  // greeting
    if (n >= 2) {
      const unsigned char ok[] = {5, 0};
      send(c, ok, 2, 0);
      n = recv(c, buf, sizeof buf, 0);  // 05 01 00 ATYP ...
      if (n > 5 && buf[3] == 3)
        requested = "name:" + std::string(reinterpret_cast<char*>(buf + 5), buf[4]);
      else if (n > 3)
        requested = "type:" + std::to_string(buf[3]);
      const unsigned char refused[] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
      send(c, refused, sizeof refused, 0);
    }
    close(c);
  });
  ferry::NetworkEndpoints e = ferry::networkEndpoints();
  e.connectivityCheck = "http://only-the-proxy-knows.invalid/generate_204";
  e.connectivityFallback = "http://127.0.0.1:1/";
  ferry::setNetworkEndpoints(e);
  json r = testProxy("socks5://" + local(port));
  server.join();
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(requested, "name:only-the-proxy-knows.invalid");
}

TEST_F(ProxyCheckTest, TestProxyThroughHttpProxy) {
  int open = nettest::freePort();
  auto plain = nettest::startTinyproxy(home(), open);
  if (!plain) GTEST_SKIP() << "tinyproxy is not available";
  json r = testProxy("http://" + local(open));
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["message"], "连接成功");

  int locked = nettest::freePort();
  auto login = nettest::startTinyproxy(home(), locked, "bob", "pw123");
  ASSERT_TRUE(login);
  EXPECT_EQ(testProxy("http://bob:pw123@" + local(locked))["success"], true);
  r = testProxy("http://bob:nope@" + local(locked));
  EXPECT_EQ(r["success"], false);  // the proxy's own refusal is the answer's status
  EXPECT_EQ(r["message"].get<std::string>().rfind("连接成功但状态码异常: 40", 0), 0u) << r.dump();
}

TEST_F(ProxyCheckTest, TestProxyFallsBackAndReportsFailures) {
  // The 204 endpoint holds the request for 700 ms after it arrived and then resets it; the fall-back
  // page answers, and the failed first attempt counts in the latency.
  ferry::NetworkEndpoints e = ferry::networkEndpoints();
  nettest::SilentListener held;
  e.connectivityCheck = "http://" + local(held.port()) + "/generate_204";
  ferry::setNetworkEndpoints(e);
  int open = nettest::freePort();
  auto socks = nettest::startMicrosocks(open);
  if (!socks) GTEST_SKIP() << "microsocks is not available";
  std::thread reset([&] {
    if (held.waitForCaller()) std::this_thread::sleep_for(700ms);
    held.close();
  });
  json r = testProxy("socks5://" + local(open));
  reset.join();
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["message"], "连接成功");
  EXPECT_GE(r["latency"].get<int64_t>(), 700);

  // A refused proxy port and proxies without a host.
  int refused = nettest::freePort();
  for (const std::string& bad : {"http://" + local(refused), std::string("http://"), std::string("socks5://:1080")}) {
    r = testProxy(bad);
    EXPECT_EQ(r["success"], false) << bad;
    EXPECT_EQ(r["message"].get<std::string>().rfind("连接失败: ", 0), 0u) << r.dump();
  }
  // The refused port is named as the settings screen's explanations expect it.
  EXPECT_NE(testProxy("http://" + local(refused))["message"].get<std::string>().find(
                "proxyconnect tcp: dial tcp " + local(refused) + ": connect: connection refused"),
            std::string::npos);
  // A proxy that never answers: only the request's own limit (0.8 s here) can end each attempt.
  nettest::SilentListener hang;
  ferry::setProxyTestTimings({kHangLimit, 30s, 800ms});
  r = testProxy("http://" + local(hang.port()));
  EXPECT_EQ(r, (json{{"success", false},
                     {"message", "连接失败: Get \"" + fake.url("/") +
                                     "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
                     {"latency", 0}}));
}

TEST_F(ProxyCheckTest, TelegramCheck) {
  const std::string token = "123456:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQr";
  // No token anywhere: an immediate failure with a message key, nothing sent.
  json r = call("CheckTelegramConnectivity", json::array({json{{"namespace", "x"}}}));
  EXPECT_EQ(r, (json{{"success", true},
                     {"connected", false},
                     {"method", "bot"},
                     {"message", ferry::i18nmsg::Key("common:errors.telegram_bot_token_missing")}}));
  EXPECT_EQ(seenToken, "");

  set("telegramBotToken", "  " + token + " ");
  struct Case {
    int status;
    std::string body;
    bool connected;
  } cases[] = {
      {200, R"({"ok":true,"result":{}})", true},
      {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})", false},
      {200, "<html>not json</html>", false},
      {200, R"({"ok":"true"})", false},
      {500, R"({"ok":true})", false},
  };
  for (const auto& c : cases) {
    botStatus = c.status;
    botBody = c.body;
    r = call("CheckTelegramConnectivity", json::array({json::object()}));
    EXPECT_EQ(r, (json{{"success", true}, {"connected", c.connected}, {"method", "bot"}})) << c.body;
  }
  EXPECT_EQ(seenToken, token);

  set("telegramBotToken", "12/../x?y");
  r = call("CheckTelegramConnectivity", json::array({json::object()}));
  EXPECT_EQ(r["connected"], false);
  EXPECT_TRUE(r.contains("message"));
}

// The check's deadline is read from the request it sends: whole seconds of `timeout` from 1 up, else
// 5 s. A Bot API that holds its answer is ended by that deadline alone.
TEST_F(ProxyCheckTest, TelegramCheckTimeoutAndHiddenToken) {
  const std::string token = "42:SECRETSECRETSECRETSECRETSECRETSECRET";
  set("telegramBotToken", token);
  std::mutex mu;
  std::vector<Millis> deadlines;
  ferry::setRequestWatcher([&](const ferry::HttpRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    deadlines.push_back(req.deadline);
  });
  auto lastDeadline = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return deadlines.empty() ? Millis(-1) : deadlines.back();
  };
  holdBot = true;
  auto t0 = std::chrono::steady_clock::now();
  json r = call("CheckTelegramConnectivity", json::array({json{{"timeout", 1.9}}}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);  // not before its deadline
  EXPECT_EQ(lastDeadline(), 1s);
  EXPECT_EQ(r,
            (json{{"success", true},
                  {"connected", false},
                  {"method", "bot"},
                  {"message", "Get \"" + fake.url("/bot***/getMe") +
                                  "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"}}));

  // Against a refused port, each choice of deadline; the error text names the address without the token.
  ferry::NetworkEndpoints e = ferry::networkEndpoints();
  e.botApiBase = "http://" + local(nettest::freePort());
  ferry::setNetworkEndpoints(e);
  struct Case {
    json options;
    Millis deadline;
  } cases[] = {
      {json{{"timeout", 2.7}}, 2s}, {json{{"timeout", 1}}, 1s},       {json{{"timeout", 30}}, 30s},
      {json{{"timeout", "3"}}, 5s}, {json{{"timeout", 0.5}}, 5s},     {json{{"timeout", 0}}, 5s},
      {json{{"timeout", -4}}, 5s},  {json{{"timeout", nullptr}}, 5s}, {json{{"namespace", "x"}}, 5s},
  };
  for (const auto& c : cases) {
    r = call("CheckTelegramConnectivity", json::array({c.options}));
    EXPECT_EQ(lastDeadline(), c.deadline) << c.options.dump();
    std::string m = r["message"];
    EXPECT_EQ(r["connected"], false);
    EXPECT_NE(m.find("/bot***/getMe"), std::string::npos) << m;
    EXPECT_NE(m.find("connect: connection refused"), std::string::npos) << m;
    EXPECT_EQ(m.find("SECRET"), std::string::npos) << m;
  }
  EXPECT_EQ(deadlines.size(), std::size(cases) + 1);
}

TEST_F(ProxyCheckTest, BackendProbe) {
  EXPECT_EQ(call("CheckSupabaseConnectivity"),
            (json{{"success", false},
                  {"connected", false},
                  {"message", ferry::i18nmsg::Key("common:errors.supabase_url_missing")}}));
  nettest::FakeServer backend;
  std::string method;
  int status = 404;
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    method = req.method;
    res.status = status;
  };
  backend.server.Get("/", handler);
  backend.start();
  set("supabaseUrl", " " + backend.url("/") + " ");
  for (int s : {404, 200, 500}) {
    status = s;
    EXPECT_EQ(call("CheckSupabaseConnectivity"), (json{{"success", true}, {"connected", true}})) << s;
  }
  EXPECT_EQ(method, "HEAD");
  set("supabaseUrl", "http://" + local(nettest::freePort()));
  json r = call("CheckSupabaseConnectivity");
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["connected"], false);
  EXPECT_FALSE(r["message"].get<std::string>().empty());
}

}  // namespace

// The shared and the short-lived HTTP clients: proxy choice, redirections, body limit, secrets,
// and the wording of network failures.
#include <chrono>
#include <future>
#include <mutex>
#include <set>

#include "core/net/http_client.h"
#include "tests/core/net/net_support.h"

namespace {

using ferry::Err;
using ferry::HttpClient;
using ferry::HttpClientOptions;
using ferry::HttpRequest;
using ferry::testing::kHangLimit;
using ferry::testing::waitUntil;
using nettest::NetEnv;

class HttpClientTest : public NetEnv {};

TEST_F(HttpClientTest, EnvironmentProxyChoice) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string target, proxy;  // proxy "" = direct
  } cases[] = {
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://example.com/x", "http://p:1"},
      {{{"https_proxy", "socks5://p:2"}}, "https://example.com/", "socks5://p:2"},
      {{{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}, "https://a.b/", "http://up:1"},
      {{{"HTTPS_PROXY", "http://p:1"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "p:3128"}}, "http://example.com/", "http://p:3128"},
      {{{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}, "http://example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://localhost/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.5:8443/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}}, "https://[::1]/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://api.example.com/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "https://example.com/", "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "other.org, example.com:8443"}},
       "https://example.com/",
       "http://p:1"},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8443"}}, "https://example.com:8443/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://10.2.3.4/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "https://11.2.3.4/", "http://p:1"},
  };
  for (const auto& c : cases) {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
      unsetenv(v);
    for (auto [k, v] : c.env) setenv(k, v, 1);
    auto p = ferry::proxyFromEnvironment(*ferry::gocompat::parseURL(c.target));
    EXPECT_EQ(p ? p->String() : "", c.proxy) << c.target << " with " << c.env[0].second;
  }
}

TEST_F(HttpClientTest, SharedClientFollowsTheSetting) {
  auto a = ferry::GetProxyClient();
  EXPECT_EQ(a, ferry::GetProxyClient());
  EXPECT_EQ(a->options().proxyMode, HttpClientOptions::Proxy::Environment);
  EXPECT_EQ(a->options().timeout, std::chrono::seconds(10));

  set("proxy", "  socks5://127.0.0.1:1080  ");
  auto b = ferry::GetProxyClient();
  EXPECT_NE(a, b);
  EXPECT_EQ(b, ferry::GetProxyClient());
  EXPECT_EQ(b->options().proxyMode, HttpClientOptions::Proxy::Fixed);
  EXPECT_EQ(b->options().proxy.host, "127.0.0.1:1080");

  set("proxy", "");
  auto c = ferry::GetProxyClient();
  EXPECT_NE(b, c);
  EXPECT_EQ(c->options().proxyMode, HttpClientOptions::Proxy::Environment);

  // Not a URL: the shared client keeps to the environment, a short-lived client goes direct.
  set("proxy", "%zz");
  EXPECT_EQ(ferry::GetProxyClient()->options().proxyMode, HttpClientOptions::Proxy::Environment);
  EXPECT_EQ(ferry::getHTTPClient({})->options().proxyMode, HttpClientOptions::Proxy::Direct);
}

TEST_F(HttpClientTest, ShortLivedClientSettings) {
  EXPECT_EQ(ferry::getHTTPClient(std::chrono::seconds(0))->options().timeout, std::chrono::seconds(30));
  EXPECT_EQ(ferry::getHTTPClient(-std::chrono::seconds(3))->options().timeout, std::chrono::seconds(30));
  EXPECT_EQ(ferry::getHTTPClient(std::chrono::seconds(5))->options().timeout, std::chrono::seconds(5));
  set("proxy", " http://127.0.0.1:3128 ");
  auto c = ferry::getHTTPClient(std::chrono::seconds(5));
  EXPECT_EQ(c->options().proxyMode, HttpClientOptions::Proxy::Fixed);
  EXPECT_EQ(c->options().proxy.host, "127.0.0.1:3128");
}

TEST_F(HttpClientTest, EnvironmentProxyIsUsedOnlyByTheSharedClient) {
  nettest::FakeServer target;
  target.server.Get("/hello",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
  target.start();
  // A proxy that does not exist: a request that went through it would fail.
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(nettest::freePort())).c_str(), 1);
  HttpRequest req;
  req.url = target.url("/hello");
  Err err;
  // Loopback never goes through the environment's proxy.
  auto r = ferry::GetProxyClient()->send(req, &err);
  EXPECT_FALSE(err) << ferry::errText(err);
  EXPECT_EQ(r.body, "hi");
  // A host name that only the proxy could reach goes to the (missing) proxy.
  req.url = "http://ferry-test.invalid/hello";
  ferry::GetProxyClient()->send(req, &err);
  ASSERT_TRUE(err);
  EXPECT_NE(ferry::errText(err).find("127.0.0.1"), std::string::npos) << ferry::errText(err);
}

TEST_F(HttpClientTest, RedirectionsBodyLimitAndHeaders) {
  nettest::FakeServer s;
  s.server.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) return res.set_content("arrived", "text/plain");
    res.set_redirect("/hop/" + std::to_string(n - 1));
  });
  s.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(ferry::kMaxBodyBytes + 4096, 'x'), "text/plain");
  });
  s.server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("apikey") + "|" + req.get_header_value("Authorization"), "text/plain");
  });
  s.server.Get("/status", [](const httplib::Request&, httplib::Response& res) { res.status = 418; });
  s.start();
  auto client = ferry::getHTTPClient(std::chrono::seconds(5));
  Err err;
  HttpRequest req;

  req.url = s.url("/hop/10");
  auto r = client->send(req, &err);
  EXPECT_FALSE(err) << ferry::errText(err);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "arrived");
  req.url = s.url("/hop/11");
  client->send(req, &err);
  EXPECT_TRUE(err);

  req.url = s.url("/big");
  r = client->send(req, &err);
  EXPECT_FALSE(err) << ferry::errText(err);
  EXPECT_EQ(r.body.size(), ferry::kMaxBodyBytes);
  EXPECT_FALSE(r.complete);

  req.url = s.url("/echo");
  req.headers = {{"apikey", "k1"}, {"Authorization", "Bearer k1"}};
  r = client->send(req, &err);
  EXPECT_EQ(r.body, "k1|Bearer k1");
  EXPECT_TRUE(r.complete);
  req.headers = {{"apikey", "k1\r\nX-Injected: 1"}};
  client->send(req, &err);
  EXPECT_TRUE(err);
  req.headers.clear();

  req.url = s.url("/status");
  req.readBody = false;
  r = client->send(req, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(r.status, 418);

  req.url = "ftp://127.0.0.1/x";
  client->send(req, &err);
  EXPECT_NE(ferry::errText(err).find("unsupported protocol scheme"), std::string::npos);
}

TEST_F(HttpClientTest, ErrorsHideSecretsAndProxyCredentials) {
  int refused = nettest::freePort();
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(refused) + "/bot123:SECRETSECRET/getMe";
  req.secrets = {"123:SECRETSECRET"};
  Err err;
  ferry::getHTTPClient(std::chrono::seconds(2))->send(req, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(ferry::errText(err).find("SECRETSECRET"), std::string::npos) << ferry::errText(err);
  EXPECT_NE(ferry::errText(err).find("/bot***/getMe"), std::string::npos) << ferry::errText(err);

  HttpClientOptions o;
  o.proxyMode = HttpClientOptions::Proxy::Fixed;
  o.proxy = *ferry::gocompat::parseURL("http://alice:hunter22@127.0.0.1:" + std::to_string(refused));
  req.url = "http://ferry-test.invalid/";
  HttpClient(o).send(req, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(ferry::errText(err).find("hunter22"), std::string::npos) << ferry::errText(err);
  EXPECT_EQ(ferry::errText(err).find("alice"), std::string::npos) << ferry::errText(err);
}

// Failures read as the engine's world words them, whatever libcurl says: a closed port, a name
// that does not resolve and a server that never answers, directly and through each kind of proxy.
TEST_F(HttpClientTest, FailuresAreWordedAsTheEngineWorldWordsThem) {
  int closed = nettest::freePort();
  nettest::SilentListener stalled;
  std::string closedAddr = "127.0.0.1:" + std::to_string(closed);
  std::string stalledAddr = "127.0.0.1:" + std::to_string(stalled.port());
  struct Case {
    std::string proxy, url, text;
  } cases[] = {
      {"", "http://" + closedAddr + "/x",
       "Get \"http://" + closedAddr + "/x\": dial tcp " + closedAddr + ": connect: connection refused"},
      {"", "http://no-such-host.invalid/x",
       "Get \"http://no-such-host.invalid/x\": dial tcp: lookup no-such-host.invalid: no such host"},
      {"", "http://" + stalledAddr + "/x",
       "Get \"http://" + stalledAddr +
           "/x\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"http://" + closedAddr, "https://example.invalid/",
       "Get \"https://example.invalid/\": proxyconnect tcp: dial tcp " + closedAddr + ": connect: connection refused"},
      {"http://proxy.invalid:3128", "https://example.invalid/",
       "Get \"https://example.invalid/\": proxyconnect tcp: dial tcp: lookup proxy.invalid: no such host"},
      {"socks5://" + closedAddr, "https://example.invalid/",
       "Get \"https://example.invalid/\": socks connect tcp " + closedAddr + "->example.invalid:443: dial tcp " +
           closedAddr + ": connect: connection refused"},
      {"http://" + stalledAddr, "https://example.invalid/",
       "Get \"https://example.invalid/\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
  };
  for (const auto& c : cases) {
    HttpClientOptions o;
    o.timeout = std::chrono::milliseconds(700);
    if (!c.proxy.empty()) {
      o.proxyMode = HttpClientOptions::Proxy::Fixed;
      o.proxy = *ferry::gocompat::parseURL(c.proxy);
    }
    HttpRequest req;
    req.url = c.url;
    Err err;
    HttpClient(o).send(req, &err);
    EXPECT_EQ(ferry::errText(err), c.text) << "proxy " << c.proxy;
  }
}

// The server holds every answer until the test releases it, so only a limit can end a request
// before; the client's own limit is far beyond the hang limit.
TEST_F(HttpClientTest, PerRequestDeadlineLeavesTheClientAlone) {
  using Sent = std::pair<std::string, std::string>;  // body, error text
  nettest::FakeServer s;
  std::mutex mu;
  std::set<std::string> arrived;
  std::future<Sent> first, plain, later;
  nettest::Gate gate;
  s.server.Get("/held", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      arrived.insert(req.get_param_value("n"));
    }
    gate.wait();
    res.set_content("late", "text/plain");
  });
  s.start();
  HttpClientOptions o;
  o.timeout = std::chrono::minutes(10);
  HttpClient client(o);
  auto send = [&](const std::string& name, std::chrono::milliseconds deadline) {
    HttpRequest req;
    req.url = s.url("/held?n=" + name);
    req.deadline = deadline;
    return std::async(std::launch::async, [&client, req] {
      Err err;
      auto r = client.send(req, &err);
      return Sent{r.body, err ? ferry::errText(err) : ""};
    });
  };
  auto ended = [](std::future<Sent>& f) { return f.wait_for(kHangLimit) == std::future_status::ready; };

  first = send("first", std::chrono::milliseconds(300));
  ASSERT_TRUE(ended(first)) << "the deadline did not end the request";
  EXPECT_EQ(first.get(),
            (Sent{"", "Get \"" + s.url("/held?n=first") +
                          "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"}));

  // A request without a deadline sent next still has the client's limit: it is answered after a
  // request sent later than it has run out of the same 300 ms.
  plain = send("plain", {});
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return arrived.count("plain") == 1;
  }));
  later = send("later", std::chrono::milliseconds(300));
  ASSERT_TRUE(ended(later));
  EXPECT_NE(later.get().second, "");
  gate.open();
  ASSERT_TRUE(ended(plain));
  EXPECT_EQ(plain.get(), (Sent{"late", ""}));
  EXPECT_EQ(client.options().timeout, std::chrono::minutes(10));

  // The shared client keeps its 10 s after a request with a deadline of its own.
  auto shared = ferry::GetProxyClient();
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(nettest::freePort()) + "/";
  req.deadline = std::chrono::milliseconds(300);
  Err err;
  shared->send(req, &err);
  EXPECT_TRUE(err);
  EXPECT_EQ(ferry::GetProxyClient(), shared);
  EXPECT_EQ(shared->options().timeout, std::chrono::seconds(10));
}

}  // namespace

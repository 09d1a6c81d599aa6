// The loopback transport: access checks, calls and event streams, limits, and clients that hold
// its resources.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "platform/dispatcher.h"
#include "platform/loopback.h"
#include "platform/webfiles.h"
#include "tests/support/expect_ok.h"
#include "tests/support/wait.h"

using namespace ferry::platform;

namespace {

const std::string kToken = "loopback-test-token-0123456789abcdef";

// Calls of "Hold" wait until this is set.
std::promise<void> releaseHeld;
std::shared_future<void> held = releaseHeld.get_future().share();
std::atomic<int> holding{0};
// What "Streamed" has written of its list, and how many of its writers have ended.
std::atomic<size_t> streamedBytes{0};
std::atomic<int> streamedEnded{0};

// The text of a long list, [0,1,2,...], of about 6 MB.
const std::string& longList() {
  static const std::string text = [] {
    std::string t = "[";
    for (int i = 0; i < 800000; ++i) t += (i ? "," : "") + std::to_string(i);
    return t + "]";
  }();
  return text;
}

// The operations the server's tests call.
const Handler* testOperation(const std::string& name) {
  static const std::map<std::string, Handler> ops = {
      {"Echo", [](const json& args) { return args; }},
      {"List",
       [](const json&) {
         return json{{"items", rawJson(JsonBytes(longList().begin(), longList().end()))}};
       }},
      {"Streamed",
       [](const json&) {
         return json{{"items", streamedJson([](const PutText& put) -> ferry::Err {
                        std::string_view t = longList();
                        for (size_t at = 0; at < t.size(); at += 65536) {
                          std::string_view piece = t.substr(at, 65536);
                          if (!put(piece)) {
                            ++streamedEnded;
                            return ferry::makeError("not taken");
                          }
                          streamedBytes += piece.size();
                        }
                        ++streamedEnded;
                        return nullptr;
                      })}};
       }},
      {"Fail", [](const json&) -> json { throw std::runtime_error("required argument missing"); }},
      {"Hold",
       [](const json&) -> json {
         ++holding;
         held.wait();
         return "released";
       }},
  };
  auto it = ops.find(name);
  return it == ops.end() ? nullptr : &it->second;
}

// A raw connection, for clients that no HTTP library would be.
struct RawClient {
  int fd = -1;
  // receiveBuffer: the socket's receive buffer in bytes (0: the system's)
  explicit RawClient(int port, int receiveBuffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "connect";
    timeval tv{std::chrono::duration_cast<std::chrono::seconds>(ferry::testing::kHangLimit).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd); }
  bool put(std::string_view text) { return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }
  // What the server sends until it closes (then `closed` is set), or `until` appears, or the hang
  // limit passes.
  std::string read(const std::string& until = "") {
    std::string got;
    char buf[4096];
    auto limit =
        std::chrono::steady_clock::now() + ferry::testing::kHangLimit;  // keep-alive comments count for nothing
    while ((until.empty() || got.find(until) == std::string::npos) && std::chrono::steady_clock::now() < limit) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      closed = n == 0;
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }
  bool closed = false;
};

}  // namespace

TEST(Loopback, ListenAddresses) {
  struct Case {
    std::string text;
    bool ok;
    int port;
  } cases[] = {{"127.0.0.1:8765", true, 8765}, {"localhost:0", true, 0},      {"9000", true, 9000},
               {"0.0.0.0:8765", false, 0},     {"192.168.1.2:80", false, 0},  {"[::]:80", false, 0},
               {"127.0.0.1:", false, 0},       {"127.0.0.1:99999", false, 0}, {"127.0.0.1:8a", false, 0}};
  for (const auto& c : cases) {
    ListenAddress a;
    EXPECT_EQ(parseListenAddress(c.text, &a) == nullptr, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a.host, "127.0.0.1");
      EXPECT_EQ(a.port, c.port);
    }
  }
  EXPECT_EQ(randomToken().size(), 32u);
  EXPECT_NE(randomToken(), randomToken());
  EXPECT_TRUE(sameToken("abc", "abc"));
  EXPECT_FALSE(sameToken("abc", "abd"));
  EXPECT_FALSE(sameToken("", ""));
}

// A server on a free port, run on a thread of its own until the end of the scope. Streams are kept
// alive by comments only every minute here, so a closed stream must be noticed without them.
struct Served {
  std::shared_ptr<LoopbackServer> server =
      std::make_shared<LoopbackServer>(std::make_shared<Dispatcher>(testOperation), kToken);
  std::thread runner;
  int port = 0;
  std::string self;
  explicit Served(std::chrono::milliseconds deadline = ferry::testing::kHangLimit, size_t cap = 0,
                  const StreamLimits& streams = {}, std::chrono::milliseconds headDeadline = std::chrono::hours(1),
                  size_t answerBytesCap = 0) {
    EXPECT_OK(server->bind(ListenAddress{"127.0.0.1", 0}));
    server->setPingInterval(std::chrono::seconds(60));
    server->setRequestDeadline(deadline);
    server->setHeadDeadline(headDeadline);
    server->setStreamLimits(streams);
    if (cap) server->setConnectionCap(cap);
    if (answerBytesCap) server->setAnswerBytesCap(answerBytesCap);
    runner = std::thread([s = server] { s->run(); });
    port = server->port();
    self = "127.0.0.1:" + std::to_string(port);
  }
  ~Served() {
    server->stop();
    runner.join();
  }
  // A request head with this server's Host and the token.
  std::string head(const std::string& requestLine, const std::string& more = "") const {
    return requestLine + "\r\nHost: " + self + "\r\nX-Ferry-Token: " + kToken + "\r\n" + more + "\r\n";
  }
};

// Waits until `done` holds (the limit catches a hang).
template <class F>
bool eventually(F done) {
  return ferry::testing::waitUntil(done);
}

class LoopbackTest : public ::testing::Test {
 protected:
  explicit LoopbackTest(std::chrono::milliseconds deadline = ferry::testing::kHangLimit) : served(deadline) {}
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    auto hang = std::chrono::duration_cast<std::chrono::seconds>(ferry::testing::kHangLimit).count();
    c.set_read_timeout(hang, 0);
    c.set_write_timeout(hang, 0);
    c.set_connection_timeout(hang, 0);
    return c;
  }
  Served served;
  std::shared_ptr<LoopbackServer>& server = served.server;
  int port = served.port;
  std::string self = served.self;
};

TEST_F(LoopbackTest, TokenHostAndOriginAreChecked) {
  EXPECT_EQ(server->startURL(), "http://" + self + "/#token=" + kToken);
  std::string cookie = "ferry_token_" + std::to_string(port) + "=" + kToken;
  httplib::Headers token{{"X-Ferry-Token", kToken}};
  struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"page without token", "GET", "/", {}, 200},
      {"history route", "GET", "/settings", {}, 200},
      {"call with token", "POST", "/call/Echo", token, 200},
      {"call without token", "POST", "/call/Echo", {}, 403},
      {"wrong token", "POST", "/call/Echo", {{"X-Ferry-Token", "loopback-test-token-0123456789abcde"}}, 403},
      {"a cookie is no token", "POST", "/call/Echo", {{"Cookie", cookie}}, 403},
      {"a query is no token", "POST", "/call/Echo?token=" + kToken, {}, 403},
      {"events without token", "GET", "/events", {}, 403},
      {"localhost host",
       "POST",
       "/call/Echo",
       {{"X-Ferry-Token", kToken}, {"Host", "localhost:" + std::to_string(port)}},
       403},
      {"foreign host", "GET", "/", {{"Host", "evil.example:" + std::to_string(port)}}, 403},
      {"host on another port", "POST", "/call/Echo", {{"X-Ferry-Token", kToken}, {"Host", "127.0.0.1:1"}}, 403},
      {"own origin", "POST", "/call/Echo", {{"X-Ferry-Token", kToken}, {"Origin", "http://" + self}}, 200},
      {"foreign origin", "POST", "/call/Echo", {{"X-Ferry-Token", kToken}, {"Origin", "http://evil.example"}}, 403},
      {"null origin", "POST", "/call/Echo", {{"X-Ferry-Token", kToken}, {"Origin", "null"}}, 403},
      {"origin with https", "GET", "/", {{"Origin", "https://" + self}}, 403},
      {"unknown call", "POST", "/call/Nope", token, 400},
      {"bad call name", "POST", "/call/a.b", token, 404},
      {"missing asset", "GET", "/assets/none.js", {}, 404},
  };
  for (const auto& c : cases) {
    auto cl = client();
    httplib::Result res = c.method == "GET" ? cl.Get(c.path.c_str(), c.headers)
                                            : cl.Post(c.path.c_str(), c.headers, "[]", "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << c.what;
  }
  // Old start addresses and backslash paths are served here, never sent elsewhere.
  for (const std::string& path :
       {"/?token=" + kToken, "//evil.example/?token=" + kToken, "/%5C127.0.0.2:1/x?token=" + kToken}) {
    auto cl = client();
    auto res = cl.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_FALSE(res->has_header("Location")) << path;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << path;
  }
}

TEST_F(LoopbackTest, CallsAnswerAndEventsStream) {
  httplib::Headers auth{{"X-Ferry-Token", kToken}};
  auto cl = client();
  auto res = cl.Post("/call/Echo", auth, R"([{"a":1},"b"])", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), (json{{"result", json::array({json{{"a", 1}}, "b"})}}));
  res = cl.Post("/call/Fail", auth, "[]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), (json{{"error", "required argument missing"}}));
  res = cl.Post("/call/Echo", auth, "{broken", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  res = cl.Post("/call/Echo", auth, "", "application/json");  // no body: no arguments
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), (json{{"result", json::array()}}));
  // A long list's text arrives whole, as the operation wrote it, also in a client that reads slowly
  // (the server's sends end inside its pieces).
  const std::string listAnswer = R"({"result":{"items":)" + longList() + "}}";
  res = cl.Post("/call/List", auth, "[]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(listAnswer.size()));
  EXPECT_TRUE(res->body == listAnswer) << res->body.size();
  RawClient slow(port, 16384);
  ASSERT_TRUE(slow.put("POST /call/List HTTP/1.1\r\nHost: " + self + "\r\nX-Ferry-Token: " + kToken +
                       "\r\nContent-Length: 2\r\n\r\n[]"));
  std::string slowText;
  char buf[1000];
  for (size_t reads = 0;; ++reads) {
    if (reads % 2000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ssize_t n = ::recv(slow.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    slowText.append(buf, size_t(n));
  }
  size_t headEnd = slowText.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_TRUE(slowText.compare(headEnd + 4, std::string::npos, listAnswer) == 0) << slowText.size();

  // An event published while a stream is open arrives as "event:" and "data:" lines.
  std::promise<std::string> got;
  std::thread reader([&] {
    auto events = client();
    std::string seen;
    bool done = false;
    events.Get("/events", auth, [&](const char* data, size_t len) {
      seen.append(data, len);
      if (!done && seen.find("\n\n", seen.find("event: settings:proxy")) != std::string::npos &&
          seen.find("event: settings:proxy") != std::string::npos) {
        done = true;
        got.set_value(seen);
        return false;
      }
      return true;
    });
    if (!done) got.set_value(seen);
  });
  auto future = got.get_future();
  // Publish until the stream has seen one (the first ones may come before it is open).
  bool seen = ferry::testing::waitUntil(
      [&] {
        if (future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
        server->publish("settings:proxy", json{{"success", true}, {"enabled", true}, {"display", "socks5://h:1"}});
        return false;
      },
      ferry::testing::kHangLimit, std::chrono::milliseconds(50));
  EXPECT_TRUE(seen) << "the stream never carried the event";
  if (!seen) server->stop();  // ends the stream, so the reader returns what it has
  std::string stream = future.get();
  reader.join();
  EXPECT_NE(
      stream.find("event: settings:proxy\ndata: {\"display\":\"socks5://h:1\",\"enabled\":true,\"success\":true}\n\n"),
      std::string::npos)
      << stream;
}

// A server with the program's own request deadline, for what that deadline ends.
class LoopbackDeadline : public LoopbackTest {
 protected:
  LoopbackDeadline() : LoopbackTest(std::chrono::seconds(5)) {}
};

// Clients that drip their request, streams opened and dropped, and 200 calls in progress leave a
// further call free to answer.
TEST_F(LoopbackDeadline, HostileClientsLeaveCallsFree) {
  std::string head = served.head("POST /call/Echo HTTP/1.1");
  // A byte every 100 ms for as long as the hang limit: only the request deadline ends a drip early.
  constexpr size_t dripBytes = ferry::testing::kHangLimit / std::chrono::milliseconds(100);
  std::vector<std::future<size_t>> drips;  // how many bytes each slow client got to send
  for (int i = 0; i < 16; ++i)
    drips.push_back(std::async(std::launch::async, [&] {
      RawClient c(port);
      size_t b = 0;
      while (b < dripBytes && c.put(std::string(1, head[b % head.size()]))) {
        ++b;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return b;
    }));
  for (int i = 0; i < 16; ++i) {
    RawClient c(port);
    c.put(served.head("GET /events HTTP/1.1"));
    EXPECT_NE(c.read(": connected").find(": connected"), std::string::npos);
  }  // each closed as it leaves the scope
  EXPECT_TRUE(eventually([&] { return server->openStreams() == 0; })) << "closed streams are still held";

  std::vector<std::future<std::string>> heldCalls;
  for (int i = 0; i < 200; ++i)
    heldCalls.push_back(std::async(std::launch::async, [&] {
      auto cl = client();
      cl.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(ferry::testing::kHangLimit).count(), 0);
      auto res = cl.Post("/call/Hold", {{"X-Ferry-Token", kToken}}, "[]", "application/json");
      return res ? res->body : std::string("no answer");
    }));
  EXPECT_TRUE(eventually([] { return holding == 200; })) << holding;

  auto res = client().Post("/call/Echo", {{"X-Ferry-Token", kToken}}, "[1]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"result":[1]})");

  releaseHeld.set_value();
  for (auto& f : heldCalls) EXPECT_EQ(f.get(), R"({"result":"released"})");
  for (auto& d : drips) EXPECT_LT(d.get(), dripBytes) << "a dripping client outlived the request deadline";
}

// Every request is judged on its head: malformed ones, bodies over the limit, requests without the
// token and bodies on anything but a call are refused before a byte of the body is read (none is
// ever sent here, so a server waiting for one would answer nothing before its deadline). The answers
// come from the fixture's server, whose request deadline is the hang limit, so a body read slowly
// still ends in its answer; a server with a short deadline closes the head that never ends.
TEST_F(LoopbackTest, RequestsAreRefusedFromTheirHead) {
  Served& patient = served;
  Served brief(std::chrono::milliseconds(1500));
  std::string host = "Host: " + patient.self + "\r\n", tokenLine = "X-Ferry-Token: " + kToken + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string want;  // the start of the answer
  } cases[] = {
      {"chunked body",
       patient.head("POST /call/Echo HTTP/1.1", "Transfer-Encoding: chunked\r\n") +
           "4\r\n[\"a\"\r\n1;x=y\r\n]\r\n0\r\n\r\n",
       "HTTP/1.1 200"},
      {"chunk over the limit",
       patient.head("POST /call/Echo HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "1000001\r\n", "HTTP/1.1 413"},
      {"chunks over the limit",
       patient.head("POST /call/Echo HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "ffffff\r\n" +
           std::string(0xffffff, ' ') + "\r\n2\r\n",
       "HTTP/1.1 413"},
      {"length over the limit", patient.head("POST /call/Echo HTTP/1.1", "Content-Length: 16777217\r\n"),
       "HTTP/1.1 413"},
      {"no token", "POST /call/Echo HTTP/1.1\r\n" + host + "Content-Length: 1000000\r\n\r\n", "HTTP/1.1 403"},
      {"body for the page", "POST / HTTP/1.1\r\n" + host + "Content-Length: 16000000\r\n\r\n", "HTTP/1.1 400"},
      {"body for a file", "GET /index.html HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\n", "HTTP/1.1 400"},
      {"chunks for the page", "PUT / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400"},
      {"body for the stream", patient.head("GET /events HTTP/1.1", "Content-Length: 10\r\n"), "HTTP/1.1 400"},
      {"body for a bad call name", patient.head("POST /call/a.b HTTP/1.1", "Content-Length: 10\r\n"), "HTTP/1.1 404"},
      {"length and chunks",
       patient.head("POST /call/Echo HTTP/1.1", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), "HTTP/1.1 400"},
      {"two transfer codings",
       patient.head("POST /call/Echo HTTP/1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
       "HTTP/1.1 400"},
      {"chunked twice",
       patient.head("POST /call/Echo HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
       "HTTP/1.1 400"},
      {"coding other than chunked", patient.head("POST /call/Echo HTTP/1.1", "Transfer-Encoding: gzip\r\n"),
       "HTTP/1.1 400"},
      {"two hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", "HTTP/1.1 400"},
      {"request line of nonsense", "\x01\x02 nonsense\r\n" + host + "\r\n", "HTTP/1.1 400"},
      {"no version", "GET /\r\n" + host + "\r\n", "HTTP/1.1 400"},
      {"unknown version", "GET / HTTP/9.1\r\n" + host + "\r\n", "HTTP/1.1 400"},
      {"target without slash", "GET index.html HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400"},
      {"header without colon", "GET / HTTP/1.1\r\n" + host + "Broken header\r\n\r\n", "HTTP/1.1 400"},
      {"bad length", "POST /call/Echo HTTP/1.1\r\n" + host + tokenLine + "Content-Length: 1x\r\n\r\n", "HTTP/1.1 400"},
      {"head too large", "GET / HTTP/1.1\r\n" + host + "X-Pad: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"head without end: closed at the deadline", "GET / HTTP/1.1\r\nHost: " + brief.self + "\r\n", ""},
  };
  for (const auto& c : cases) {
    bool atDeadline = c.want.empty();
    RawClient raw(atDeadline ? brief.port : patient.port);
    raw.put(c.request);
    std::string got = raw.read("}");  // every answer here ends with its JSON body
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got.substr(0, 200);
    if (atDeadline) {
      EXPECT_TRUE(raw.closed && got.empty()) << c.what << ": " << got.substr(0, 200);
    }
    if (c.want == "HTTP/1.1 200") {
      EXPECT_NE(got.find("\r\n\r\n{\"result\":[\"a\"]}"), std::string::npos) << got;
    }
  }
}

// A refused request is answered, and its client reads the answer once it has sent all it meant to
// send, however slowly and however much past the point of refusal (the server reads and drops the
// rest): a body over the limit, a body without the token, a body for the page, a head over the limit.
TEST_F(LoopbackTest, ARefusedRequestIsAnsweredToAClientStillSendingIt) {
  std::string host = "Host: " + self + "\r\n";
  constexpr size_t body = 3 << 20;
  struct Case {
    const char* what;
    std::string head;
    size_t more;  // what the client sends after the head
    const char* want;
  } cases[] = {
      {"length over the limit", served.head("POST /call/Echo HTTP/1.1", "Content-Length: 16777217\r\n"), 16777217,
       "HTTP/1.1 413"},
      {"no token", "POST /call/Echo HTTP/1.1\r\n" + host + "Content-Length: 3145728\r\n\r\n", body, "HTTP/1.1 403"},
      {"body for the page", "POST / HTTP/1.1\r\n" + host + "Content-Length: 3145728\r\n\r\n", body, "HTTP/1.1 400"},
      {"head too large", "GET / HTTP/1.1\r\n" + host + "X-Pad: ", body, "HTTP/1.1 431"},
  };
  std::vector<std::future<std::string>> answers;
  for (const auto& c : cases) {
    answers.push_back(std::async(std::launch::async, [this, &c] {
      RawClient raw(port);
      bool sent = raw.put(c.head);
      // Sixteen pieces a while apart: more bytes, and a longer time, than a quick drain would take.
      size_t piece = c.more / 16 + 1;
      for (size_t done = 0; sent && done < c.more; done += piece) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        sent = raw.put(std::string(std::min(piece, c.more - done), 'a'));
      }
      return sent ? raw.read("}") : std::string("the server stopped reading");
    }));
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    std::string got = answers[i].get();
    EXPECT_EQ(got.substr(0, 12), cases[i].want) << cases[i].what << ": " << got.substr(0, 200);
  }
}

// The same arguments pass or fail on both transports: nesting up to 63 levels, the argument array
// included; deeper ones are refused before any deeper tree is built, however deep they go.
TEST_F(LoopbackTest, OneNestingLimitOnBothTransports) {
  auto nested = [](size_t levels, bool closed) {
    return std::string(levels, '[') + (closed ? std::string(levels, ']') : "");
  };
  std::string deepObjects = "[";
  for (int i = 0; i < 63; ++i) deepObjects += R"({"a":)";
  struct Case {
    std::string args;
    bool ok;
  } cases[] = {
      {nested(63, true), true},        {nested(64, true), false}, {nested(8000000, true), false},
      {nested(8000000, false), false}, {deepObjects, false},
  };
  Dispatcher window(testOperation);
  for (const auto& c : cases) {
    std::string what = c.args.substr(0, 8) + "... (" + std::to_string(c.args.size()) + " bytes)";
    auto res = client().Post("/call/Echo", {{"X-Ferry-Token", kToken}}, c.args, "application/json");
    ASSERT_TRUE(res) << what;
    json reply = json::parse(window.handleMessage(R"({"id":9,"name":"Echo","args":)" + c.args + "}"));
    if (c.ok) {
      EXPECT_EQ(res->status, 200) << what;
      EXPECT_EQ(json::parse(res->body)["result"], json::parse(c.args)) << what;
      EXPECT_EQ(reply["result"], json::parse(c.args)) << what;
    } else {
      EXPECT_EQ(res->status, 400) << what;
      EXPECT_EQ(res->body, R"({"error":"the arguments nest deeper than 63 levels"})") << what;
      EXPECT_EQ(reply, (json{{"id", 9}, {"error", "malformed call: nested deeper than 64 levels"}})) << what;
    }
  }
}

// A long list is written while it goes out, at the pace its client takes it: a client that reads gets it
// whole (a chunked body), one that does not holds only a few chunks of it, makes no other call wait,
// and is given up at the request deadline, which also ends the list's writer.
TEST(LoopbackLimits, AStreamedListGoesAtItsClientsPaceAndAnUnreadOneHoldsUpNothing) {
  Served served(std::chrono::milliseconds(500));
  {
    httplib::Client reader("127.0.0.1", served.port);
    auto res = reader.Post("/call/Streamed", {{"X-Ferry-Token", kToken}}, "[]", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_EQ(json::parse(res->body)["result"]["items"], json::parse(longList()));
  }
  ASSERT_TRUE(eventually([] { return streamedEnded == 1; }));
  streamedBytes = 0;
  RawClient unread(served.port, 4096);
  ASSERT_TRUE(unread.put(served.head("POST /call/Streamed HTTP/1.1", "Content-Length: 2\r\n") + "[]"));
  RawClient call(served.port);
  ASSERT_TRUE(call.put(served.head("POST /call/Echo HTTP/1.1", "Content-Length: 3\r\n") + "[7]"));
  EXPECT_NE(call.read().find("{\"result\":[7]}"), std::string::npos);
  ASSERT_TRUE(eventually([] { return streamedEnded == 2; })) << "the unread list's writer never ended";
  EXPECT_LT(streamedBytes.load(), size_t(2 << 20)) << "the unread list was written far ahead of its client";
  EXPECT_LT(unread.read().size(), longList().size()) << "the unread answer was not given up";
}

// At the cap a new connection takes the place of the oldest one whose head has not arrived; when
// every connection has its head, the server stops accepting (the next client waits in the kernel's
// queue) and serves each of them to its end.
TEST(LoopbackLimits, AtTheCapOnlyConnectionsWithoutTheirHeadGiveWay) {
  Served served(std::chrono::seconds(60), 2);
  auto call = [&](RawClient& c, const std::string& body) {
    return c.put(served.head("POST /call/Echo HTTP/1.1", "Content-Length: 3\r\n") + body);
  };
  RawClient bodyA(served.port);
  ASSERT_TRUE(call(bodyA, "[1"));  // its head has arrived, its body not yet
  ASSERT_TRUE(eventually([&] { return served.server->openConnections() == 1; }));
  RawClient headless(served.port);
  ASSERT_TRUE(headless.put("GET / HTTP/1.1\r\nHost: " + served.self + "\r\n"));  // head not yet ended
  ASSERT_TRUE(eventually([&] { return served.server->openConnections() == 2; }));
  {
    RawClient newcomer(served.port);
    ASSERT_TRUE(call(newcomer, "[2]"));
    EXPECT_NE(newcomer.read().find("{\"result\":[2]}"), std::string::npos);
    EXPECT_EQ(headless.read(), "") << "the connection without its head was answered";
  }
  ASSERT_TRUE(eventually([&] { return served.server->openConnections() == 1; }));
  RawClient bodyB(served.port);
  ASSERT_TRUE(call(bodyB, "[3"));
  ASSERT_TRUE(eventually([&] { return served.server->openConnections() == 2; }));
  RawClient waiting(served.port);  // the kernel takes it; the server does not
  ASSERT_TRUE(call(waiting, "[4]"));
  pollfd quiet{waiting.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&quiet, 1, 300), 0) << "a client past the cap was served";
  for (auto [c, want] : {std::pair{&bodyA, "{\"result\":[1]}"}, {&bodyB, "{\"result\":[3]}"}}) {
    ASSERT_TRUE(c->put("]"));
    EXPECT_NE(c->read().find(want), std::string::npos) << want;
  }
  EXPECT_NE(waiting.read().find("{\"result\":[4]}"), std::string::npos);

  // The cap leaves room for everything else under the open-file limit.
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  rlimit lowered = rl;
  lowered.rlim_cur = std::min<rlim_t>(rl.rlim_max, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  size_t cap = LoopbackServer(std::make_shared<Dispatcher>(testOperation), kToken).connectionCap();
  ::setrlimit(RLIMIT_NOFILE, &rl);
  EXPECT_GE(cap, 64u);
  EXPECT_LE(cap, lowered.rlim_cur / 2);
}

// A burst of page calls at a cap of one connection (a low open-file limit): each waits its turn and
// every one is answered; none closes another's connection before its head could arrive.
TEST(LoopbackLimits, ABurstOfCallsAtASmallCapIsAnsweredWhole) {
  Served served(std::chrono::seconds(60), 1);
  constexpr int kCalls = 40;
  // All connected first, as a page's burst is: their heads follow at once.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kCalls; i++) clients.push_back(std::make_unique<RawClient>(served.port));
  std::vector<std::string> answers(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; i++)
    callers.emplace_back([&, i] {
      std::string body = "[" + std::to_string(i) + "]";
      std::string more = "Content-Length: " + std::to_string(body.size()) + "\r\n";
      if (clients[size_t(i)]->put(served.head("POST /call/Echo HTTP/1.1", more) + body))
        answers[size_t(i)] = clients[size_t(i)]->read("}");
    });
  for (auto& t : callers) t.join();
  int answered = 0;
  for (int i = 0; i < kCalls; i++)
    answered += answers[size_t(i)].find("{\"result\":[" + std::to_string(i) + "]}") != std::string::npos;
  EXPECT_EQ(answered, kCalls);
}

// A client that has not shown the token and does not read the page's script holds only a small send
// buffer, and at the cap its connection gives way to a new one (the one that has gone longest without
// taking anything first), so the page's calls are never kept waiting in the kernel's queue.
TEST(LoopbackLimits, AtTheCapAnUnreadAnswerWithoutTheTokenGivesWay) {
  Served served(std::chrono::hours(1), 2);
  std::string page;
  {
    RawClient index(served.port);
    ASSERT_TRUE(index.put("GET / HTTP/1.1\r\nHost: " + served.self + "\r\n\r\n"));
    page = index.read();
  }
  size_t at = page.find("src=\"/assets/");
  ASSERT_NE(at, std::string::npos) << "the page names no script";
  std::string script = page.substr(at + 5, page.find('"', at + 5) - at - 5);
  const WebFile* file = findWebFile(script);
  ASSERT_TRUE(file);
  ASSERT_GT(file->size, size_t(256 << 10)) << "too small to stay beyond the kernel's buffers";
  ASSERT_TRUE(eventually([&] { return served.server->openConnections() == 0; }));
  RawClient first(served.port, 4096), second(served.port, 4096);
  for (RawClient* c : {&first, &second})
    ASSERT_TRUE(c->put("GET " + script + " HTTP/1.1\r\nHost: " + served.self + "\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return served.server->openConnections() == 2; }));
  RawClient call(served.port);
  ASSERT_TRUE(call.put(served.head("POST /call/Echo HTTP/1.1", "Content-Length: 3\r\n") + "[8]"));
  EXPECT_NE(call.read().find("{\"result\":[8]}"), std::string::npos);
  // One of the two gave way (which one depends on whose answer began first), its answer cut short;
  // the other still gets its whole answer once it reads.
  size_t cut = 0, whole = 0;
  for (RawClient* c : {&first, &second}) {
    std::string got = c->read();  // to its end: closed, or reset for the one that gave way
    size_t body = got.find("\r\n\r\n");
    (body != std::string::npos && got.size() - body - 4 == file->size ? whole : cut)++;
  }
  EXPECT_EQ(cut, 1u);
  EXPECT_EQ(whole, 1u);
}

// A head has a deadline of its own, shorter than the request's: a client whose head has not arrived
// by then is closed without an answer, while one whose head arrived in time may send its body later.
TEST(LoopbackLimits, AHeadThatDoesNotArriveIsClosedAtItsDeadline) {
  Served served(std::chrono::seconds(60), 0, {}, std::chrono::milliseconds(200));
  RawClient slowBody(served.port), slowHead(served.port);
  ASSERT_TRUE(slowBody.put(served.head("POST /call/Echo HTTP/1.1", "Content-Length: 3\r\n") + "[5"));
  ASSERT_TRUE(slowHead.put("POST /call/Echo HTTP/1.1\r\nHost: " + served.self + "\r\n"));
  EXPECT_EQ(slowHead.read(), "");  // closed, long before the request's deadline
  ASSERT_TRUE(slowBody.put("]"));
  EXPECT_NE(slowBody.read().find("{\"result\":[5]}"), std::string::npos);
}

// A stream that stops reading is closed once its queue passes its byte cap; a stream that reads gets
// every event, in order, all the while.
TEST(LoopbackLimits, AStalledStreamIsClosedAtItsCapWhileAReadingOneGetsEveryEvent) {
  Served served;
  RawClient stalled(served.port, 4096), reading(served.port);
  for (RawClient* c : {&stalled, &reading}) {
    ASSERT_TRUE(c->put(served.head("GET /events HTTP/1.1")));
    ASSERT_NE(c->read(": connected\n\n").find(": connected"), std::string::npos);
  }
  ASSERT_TRUE(eventually([&] { return served.server->openStreams() == 2; }));
  constexpr int kEvents = 400;  // 64 KiB each: three times the cap and every socket buffer together
  const std::string filler(64 * 1024, 'x');
  std::atomic<int> next{0};
  std::atomic<bool> readerDone{false};
  // Published a little ahead of the reader, as fast as it reads, and never near the cap: what the
  // stream has not sent counts the write in flight too, which may still hold as many events as the
  // reader is behind, so 8 ahead stays below 1.2 MiB however the reader and the server are scheduled.
  std::thread publisher([&] {
    for (int i = 0; i < kEvents; ++i) {
      while (i - next > 8 && !readerDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      served.server->publish("item:" + std::to_string(i), filler);
    }
  });
  std::string seen;
  char buf[65536];
  while (next < kEvents) {
    ssize_t n = ::recv(reading.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    seen.append(buf, size_t(n));
    for (size_t at; (at = seen.find("\n\n")) != std::string::npos; seen.erase(0, at + 2)) {
      if (seen.rfind("event: item:", 0) != 0) continue;  // keep-alive comments
      EXPECT_EQ(seen.substr(0, seen.find('\n')), "event: item:" + std::to_string(next.load()));
      ++next;
    }
  }
  readerDone = true;
  publisher.join();
  EXPECT_EQ(next, kEvents);
  EXPECT_TRUE(eventually([&] { return served.server->openStreams() == 1; })) << "the stalled stream is still open";
  // The stalled client finds its stream ended after what it was sent.
  std::string rest = stalled.read();
  EXPECT_LT(rest.size(), size_t(kEvents) * filler.size() / 2);
}

// A client that reads its event stream all the while, on a thread of its own, until it leaves.
struct ReadingClient {
  RawClient raw;
  std::thread thread;
  std::mutex mu;
  std::string status, events;  // the answer's status line; the "event:" lines seen
  bool startTaken = false;     // the stream's whole start has been read
  ReadingClient(const Served& s) : raw(s.port) {
    raw.put(s.head("GET /events HTTP/1.1"));
    thread = std::thread([this] {
      std::string text;
      char buf[65536];
      for (;;) {
        ssize_t n = ::recv(raw.fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;  // a quiet while: it goes on reading
        if (n <= 0) break;
        text.append(buf, size_t(n));
        std::lock_guard lock(mu);
        if (status.empty() && text.find("\r\n") != std::string::npos) status = text.substr(0, text.find("\r\n"));
        size_t from = 0;
        for (size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
          if (text.compare(from, 7, "event: ") == 0) events += text.substr(from, at + 1 - from);
          if (text.compare(from, at - from, ": connected") == 0) startTaken = true;
        }
        text.erase(0, from);
      }
    });
  }
  ~ReadingClient() {
    ::shutdown(raw.fd, SHUT_RDWR);
    thread.join();
  }
  // Its whole start is in: the stream has shown that it reads.
  bool started() {
    std::lock_guard lock(mu);
    return startTaken;
  }
  bool saw(const std::string& what) {
    std::lock_guard lock(mu);
    return status.find(what) != std::string::npos || events.find(what) != std::string::npos;
  }
};

// Event streams have a budget of their own. When it is full a new stream takes the place of a stalled
// one: one that has not even taken its start, or one that took its start and then stopped reading
// (a probe finds it). One that reads everything it is sent is never closed for another: when all
// of them read, the new one is refused. A stalled stream also ends by itself once its write has
// been pending for its bound.
TEST(LoopbackLimits, StalledStreamsGiveWayToNewOnesAndReadersNeverDo) {
  StreamLimits limits;
  limits.streams = 2;
  // A reader, even on a loaded machine, is never that long without a turn to read.
  limits.stalledAfter = std::chrono::seconds(10);
  limits.behindStalled = SIZE_MAX;
  limits.probes = 1;
  Served served(ferry::testing::kHangLimit, 1, limits);
  auto open = [](const Served& s, RawClient& c, const std::string& until) {
    c.put(s.head("GET /events HTTP/1.1"));
    return c.read(until).substr(0, 12);
  };
  ReadingClient reading(served);
  RawClient unproven(served.port, 4096);
  // On a loaded machine the reader may not have taken its start yet, and would then count as stalled.
  ASSERT_TRUE(eventually([&] { return reading.started(); }));
  ASSERT_EQ(open(served, unproven, "\r\n\r\n"), "HTTP/1.1 200");  // its start never read
  ASSERT_TRUE(eventually([&] { return served.server->openStreams() == 2; }));
  // Streams do not take the calls' connections (the cap is one here).
  RawClient call(served.port);
  call.put(served.head("POST /call/Echo HTTP/1.1", "Content-Length: 3\r\n") + "[1]");
  EXPECT_NE(call.read().find("{\"result\":[1]}"), std::string::npos);

  // The stream that has not taken its start gives way at once; then one that read its start and
  // stopped gives way to the next newcomer, found by the probe.
  RawClient stopped(served.port, 4096);
  EXPECT_EQ(open(served, stopped, ": connected\n\n"), "HTTP/1.1 200");
  EXPECT_LT(unproven.read().size(), size_t(1) << 20) << "the stream without its start did not end";
  ASSERT_TRUE(eventually([&] { return served.server->openStreams() == 2; }));
  ReadingClient newcomer(served);
  EXPECT_TRUE(eventually([&] { return newcomer.started(); }));
  stopped.read();
  char byte;
  EXPECT_EQ(::recv(stopped.fd, &byte, 1, MSG_DONTWAIT), 0) << "the stopped stream did not end";
  EXPECT_TRUE(eventually([&] { return served.server->openStreams() == 2; }));

  // Both streams read, probes too: one more is refused, and they stay.
  {
    RawClient refused(served.port, 4096);
    EXPECT_EQ(open(served, refused, "\r\n\r\n"), "HTTP/1.1 503");
  }
  served.server->publish("after", "x");
  EXPECT_TRUE(eventually([&] { return reading.saw("event: after\n") && newcomer.saw("event: after\n"); }));

  // A stalled stream's own bound: a stream that never reads ends once its write has been pending
  // that long, although no event comes.
  Served timed(ferry::testing::kHangLimit, 0,
               StreamLimits{2, std::chrono::hours(1), SIZE_MAX, std::chrono::milliseconds(100), SIZE_MAX, 1});
  RawClient frozen(timed.port, 4096);
  ASSERT_EQ(open(timed, frozen, "\r\n\r\n"), "HTTP/1.1 200");
  EXPECT_TRUE(eventually([&] { return timed.server->openStreams() == 0; })) << "the frozen stream is still open";
}

TEST(Loopback, AShortTokenIsRefused) {
  for (const auto& [token, ok] : {std::pair{std::string(31, 'a'), false}, {std::string(32, 'a'), true}, {"", false}}) {
    LoopbackServer server(std::make_shared<Dispatcher>(testOperation), token);
    std::string err = ferry::errText(server.bind(ListenAddress{"127.0.0.1", 0}));
    EXPECT_EQ(err.empty(), ok) << token.size();
    if (!ok) {
      EXPECT_NE(err.find("at least 32 characters"), std::string::npos) << err;
    }
  }
}

TEST(Loopback, ASecondServerOnThePortFailsToStart) {
  LoopbackServer first(std::make_shared<Dispatcher>(testOperation), kToken);
  ASSERT_EQ(first.bind(ListenAddress{"127.0.0.1", 0}), nullptr);
  LoopbackServer second(std::make_shared<Dispatcher>(testOperation), kToken);
  EXPECT_EQ(ferry::errText(second.bind(ListenAddress{"127.0.0.1", first.port()})),
            "cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                ": the port is already in use (is another ferryline --listen running on it?)");
}

TEST(Loopback, StopRightAfterStartIsNotLost) {
  for (int i = 0; i < 20; ++i) {
    LoopbackServer server(std::make_shared<Dispatcher>(testOperation), kToken);
    ASSERT_EQ(server.bind(ListenAddress{"127.0.0.1", 0}), nullptr);
    auto done = std::async(std::launch::async, [&] { server.run(); });
    server.stop();
    ASSERT_EQ(done.wait_for(ferry::testing::kHangLimit), std::future_status::ready) << "round " << i;
  }
}

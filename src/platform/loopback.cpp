#include "platform/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/webfiles.h"

namespace ferry::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxQueuedEvents = 10000;
constexpr size_t kMaxBody = 16 * 1024 * 1024;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxConnections = 512;
constexpr size_t kMaxCalls = 512;
constexpr auto kDrainTime = std::chrono::seconds(2);

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

bool validOperationName(const std::string& name) {
  return !name.empty() && name.size() <= 128 &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// "%41" -> "A"; a malformed escape stays as it is.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// The head of an answer with a body of `length` bytes; every connection carries one request.
std::string answerHead(int status, std::string_view contentType, size_t length, std::string_view extra) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  head += "Content-Type: " + std::string(contentType) + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Connection: close\r\nX-Content-Type-Options: nosniff\r\n";
  head += extra;
  head += "\r\n";
  return head;
}

// A whole answer.
std::string answer(int status, std::string_view contentType, std::string_view body, std::string_view extra = {},
                   bool withBody = true) {
  std::string text = answerHead(status, contentType, body.size(), extra);
  if (withBody) text += body;
  return text;
}

constexpr std::string_view kJsonType = "application/json", kNoStore = "Cache-Control: no-store\r\n";

std::string jsonAnswer(int status, const json& body) { return answer(status, kJsonType, toJsonText(body), kNoStore); }

// A JSON answer in the pieces of its text: a long list's text goes out as the operation wrote it.
std::vector<TextPiece> jsonAnswerPieces(int status, json&& body) {
  std::vector<TextPiece> text = toJsonPieces(std::move(body));
  size_t length = 0;
  for (const auto& p : text) length += pieceText(p).size();
  std::vector<TextPiece> pieces;
  pieces.reserve(text.size() + 1);
  pieces.emplace_back(answerHead(status, kJsonType, length, kNoStore));
  for (auto& p : text) pieces.emplace_back(std::move(p));
  return pieces;
}

struct Request {
  std::string method, target, path;
  std::map<std::string, std::string> headers;  // lower-case names; the first of repeated ones
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Incremental reader of one request: the head, then a body of Content-Length bytes or chunks.
class RequestReader {
 public:
  enum class State { Head, Body, Chunked, Done, Failed };

  // Takes bytes; a failure leaves its status in failStatus().
  void feed(std::string_view bytes) {
    buf_.append(bytes);
    step();
  }
  State state() const { return state_; }
  int failStatus() const { return fail_; }
  bool headComplete() const { return headDone_; }
  Request& request() { return req_; }

 private:
  void failWith(int status) {
    state_ = State::Failed;
    fail_ = status;
  }
  void step() {
    if (state_ == State::Head) {
      size_t end = buf_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (buf_.size() > kMaxHeaderBytes) failWith(431);
        return;
      }
      if (end > kMaxHeaderBytes) return failWith(431);
      parseHead(std::string_view(buf_).substr(0, end));
      buf_.erase(0, end + 4);
      headDone_ = true;
      if (state_ == State::Failed) return;
    }
    if (state_ == State::Body) {
      size_t take = std::min(remaining_, buf_.size());
      req_.body.append(buf_, 0, take);
      buf_.erase(0, take);
      remaining_ -= take;
      if (remaining_ == 0) state_ = State::Done;
    }
    while (state_ == State::Chunked) {
      if (remaining_ > 0) {  // inside a chunk: its data and the CRLF after it
        size_t take = std::min(remaining_, buf_.size());
        req_.body.append(buf_, 0, take);
        buf_.erase(0, take);
        remaining_ -= take;
        if (remaining_ > 0) return;
        chunkTail_ = true;
      }
      size_t eol = buf_.find("\r\n");
      if (eol == std::string::npos) {
        if (buf_.size() > 1024) failWith(400);
        return;
      }
      if (chunkTail_) {
        if (eol != 0) return failWith(400);
        buf_.erase(0, 2);
        chunkTail_ = false;
        continue;
      }
      if (lastChunk_) {  // trailers end with an empty line
        buf_.erase(0, eol + 2);
        if (eol == 0) state_ = State::Done;
        continue;
      }
      std::string sizeText = trimmed(std::string_view(buf_).substr(0, std::min(eol, buf_.find(';'))));
      buf_.erase(0, eol + 2);
      if (sizeText.empty() || sizeText.size() > 8 ||
          !std::all_of(sizeText.begin(), sizeText.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return failWith(400);
      size_t size = std::stoul(sizeText, nullptr, 16);
      if (req_.body.size() + size > kMaxBody) return failWith(413);
      if (size == 0) lastChunk_ = true;
      remaining_ = size;
    }
  }

  void parseHead(std::string_view head) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string_view::npos || a == b || line.substr(b + 1).rfind("HTTP/1.", 0) != 0) return failWith(400);
    req_.method = std::string(line.substr(0, a));
    req_.target = std::string(line.substr(a + 1, b - a - 1));
    req_.path = req_.target.substr(0, req_.target.find('?'));
    if (req_.path.empty() || req_.path[0] != '/') return failWith(400);
    while (eol != std::string_view::npos) {
      size_t next = head.find("\r\n", eol + 2);
      std::string_view h = head.substr(eol + 2, next == std::string_view::npos ? std::string_view::npos : next - eol - 2);
      eol = next;
      size_t colon = h.find(':');
      if (colon == std::string_view::npos || colon == 0) return failWith(400);
      req_.headers.emplace(lower(std::string(h.substr(0, colon))), trimmed(h.substr(colon + 1)));
    }
    std::string te = lower(req_.header("transfer-encoding")), cl = req_.header("content-length");
    if (!te.empty()) {
      if (!cl.empty()) return failWith(400);
      if (te != "chunked") return failWith(501);
      state_ = State::Chunked;
      return;
    }
    if (cl.empty()) {
      state_ = State::Done;
      return;
    }
    if (!allDigits(cl) || cl.size() > 12) return failWith(400);
    remaining_ = std::stoull(cl);
    if (remaining_ > kMaxBody) return failWith(413);
    state_ = remaining_ == 0 ? State::Done : State::Body;
  }

  std::string buf_;
  Request req_;
  State state_ = State::Head;
  int fail_ = 0;
  bool headDone_ = false, chunkTail_ = false, lastChunk_ = false;
  size_t remaining_ = 0;
};

// One client connection, owned by the event loop.
struct Connection {
  enum class Phase { Reading, Calling, Writing, Streaming, Draining };
  int fd = -1;
  Phase phase = Phase::Reading;
  RequestReader reader;
  bool authorised = false;
  std::deque<TextPiece> out;  // texts still to send; the first one from `sent` on
  size_t sent = 0;
  Clock::time_point deadline;   // reading, writing without progress, draining
  Clock::time_point nextPing;   // streams
};

}  // namespace

bool parseListenAddress(const std::string& text, ListenAddress* out, std::string* error) {
  std::string host = "127.0.0.1", port = text;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host != "127.0.0.1" && lower(host) != "localhost") {
    if (error) *error = "the loopback transport listens on 127.0.0.1 only, not \"" + host + "\"";
    return false;
  }
  if (!allDigits(port) || port.size() > 5 || std::stoi(port) > 65535) {
    if (error) *error = "invalid port \"" + port + "\"";
    return false;
  }
  out->host = "127.0.0.1";
  out->port = std::stoi(port);
  return true;
}

std::string randomToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no random source: never fall back to a guessable token
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (unsigned char b : bytes) {
    t.push_back(hex[b >> 4]);
    t.push_back(hex[b & 15]);
  }
  return t;
}

bool sameToken(const std::string& a, const std::string& b) {
  if (a.empty() || a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// One thread runs the event loop: it accepts, reads every request under its deadline, writes every
// answer and keeps the event streams. Calls run on threads of their own and hand their answers back
// through `finished`, so a slow call, a slow client or an open stream never holds up another call.
struct LoopbackServer::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<Dispatcher> dispatcher;
  std::string token;
  int port = 0;
  int listenFd = -1;
  int wakeFd = -1;
  std::atomic<bool> stopRequested{false};
  std::chrono::milliseconds ping{15000};
  std::chrono::milliseconds requestDeadline{5000};

  std::mutex mutex;  // guards the two hand-over queues below and `calls`
  std::vector<std::pair<uint64_t, std::vector<TextPiece>>> finished;  // call answers: connection id, text
  std::vector<std::string> published;                      // event texts for every open stream
  size_t calls = 0;
  std::atomic<size_t> streams{0};

  // Loop thread only.
  std::map<uint64_t, Connection> conns;
  uint64_t nextId = 1;
  Clock::time_point acceptPausedUntil;

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  bool hostAllowed(const std::string& host) const {
    std::string p = ":" + std::to_string(port);
    std::string h = lower(host);
    return h == "127.0.0.1" + p || h == "localhost" + p;
  }
  bool originAllowed(const std::string& origin) const {
    std::string p = ":" + std::to_string(port);
    std::string o = lower(origin);
    return o == "http://127.0.0.1" + p || o == "http://localhost" + p;
  }

  void respond(Connection& c, std::vector<TextPiece> pieces) {
    c.out.clear();
    c.sent = 0;
    for (auto& p : pieces) c.out.push_back(std::move(p));
    c.phase = Connection::Phase::Writing;
    c.deadline = Clock::now() + requestDeadline;
  }
  void respond(Connection& c, std::string text) {
    std::vector<TextPiece> pieces;
    pieces.emplace_back(std::move(text));
    respond(c, std::move(pieces));
  }

  // Checks a request as soon as its head is read: host, origin and, for calls and the event stream,
  // the token. The web files are the same for everyone and carry no data, so they need no token (a
  // browser cannot send a header when it opens an address).
  void checkHead(Connection& c) {
    const Request& req = c.reader.request();
    if (!hostAllowed(req.header("host"))) return respond(c, jsonAnswer(403, json{{"error", "foreign host"}}));
    if (req.headers.count("origin") && !originAllowed(req.header("origin")))
      return respond(c, jsonAnswer(403, json{{"error", "foreign origin"}}));
    bool needsToken = req.path.rfind("/call/", 0) == 0 || req.path == "/events";
    if (needsToken && !sameToken(req.header("x-ferry-token"), token))
      return respond(c, jsonAnswer(403, json{{"error", "token required"}}));
    c.authorised = true;
  }

  void route(uint64_t id, Connection& c) {
    Request& req = c.reader.request();
    if (req.method == "POST" && req.path.rfind("/call/", 0) == 0) return startCall(id, c);
    if (req.method == "POST") return respond(c, jsonAnswer(404, json{{"error", "not found"}}));
    if (req.method != "GET" && req.method != "HEAD")
      return respond(c, jsonAnswer(405, json{{"error", "method not allowed"}}));
    if (req.path == "/events" && req.method == "GET") return openStream(c);
    const WebFile* f = findWebFile(percentDecoded(req.path));
    if (!f) return respond(c, answer(404, "text/plain", "not found", {}, req.method == "GET"));
    std::string extra = f->name == "index.html" ? "Cache-Control: no-cache\r\n" : "Cache-Control: max-age=3600\r\n";
    respond(c, answer(200, f->mimeType, std::string_view(reinterpret_cast<const char*>(f->data), f->size), extra,
                      req.method == "GET"));
  }

  void startCall(uint64_t id, Connection& c) {
    Request& req = c.reader.request();
    std::string name = req.path.substr(std::string("/call/").size());
    if (!validOperationName(name)) return respond(c, jsonAnswer(404, json{{"error", "unknown operation: " + name}}));
    {
      std::lock_guard lock(mutex);
      if (calls >= kMaxCalls) return respond(c, jsonAnswer(503, json{{"error", "too many calls at once"}}));
      ++calls;
    }
    c.phase = Connection::Phase::Calling;
    auto self = shared_from_this();
    // The body is parsed on the call's thread too: a large one never holds up the loop.
    std::thread([self, id, name = std::move(name), body = std::move(req.body)] {
      json args = body.empty() ? json::array() : json::parse(body, nullptr, false);
      json reply = json::object();
      int status = 400;
      if (args.is_discarded()) {
        reply["error"] = "the body is not JSON";
      } else {
        CallOutcome out = self->dispatcher->invoke(name, args);
        if (out.ok) status = 200, reply["result"] = std::move(out.result);
        else reply["error"] = out.error;
      }
      std::vector<TextPiece> pieces = jsonAnswerPieces(status, std::move(reply));
      {
        std::lock_guard lock(self->mutex);
        --self->calls;
        self->finished.emplace_back(id, std::move(pieces));
      }
      self->wake();
    }).detach();
  }

  void openStream(Connection& c) {
    ++streams;
    c.phase = Connection::Phase::Streaming;
    c.out.clear();
    c.sent = 0;
    c.out.push_back(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: close\r\nX-Content-Type-Options: nosniff\r\n\r\nretry: 1000\n: connected\n\n");
    c.nextPing = Clock::now() + ping;
  }

  void queueEvent(Connection& c, const std::string& text) {
    if (c.out.size() >= kMaxQueuedEvents) {
      // A stream that does not read loses its oldest events, never the one being sent.
      c.out.erase(c.out.begin() + (c.sent > 0 ? 1 : 0));
    }
    c.out.push_back(text);
  }

  void finishWriting(Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Connection::Phase::Draining;  // read what the client still sends, so it sees the answer
    c.deadline = Clock::now() + kDrainTime;
  }

  // False when the connection is to be closed.
  bool readFrom(uint64_t id, Connection& c) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      if (c.phase != Connection::Phase::Reading) continue;  // anything after the request is dropped
      bool hadHead = c.reader.headComplete();
      c.reader.feed(std::string_view(buf, static_cast<size_t>(n)));
      if (!hadHead && c.reader.headComplete()) {
        checkHead(c);
        if (c.phase != Connection::Phase::Reading) continue;
      }
      if (c.reader.state() == RequestReader::State::Failed) {
        int status = c.reader.failStatus();
        respond(c, jsonAnswer(status, json{{"error", status == 413 ? "the body is too large" : "bad request"}}));
      } else if (c.reader.state() == RequestReader::State::Done) {
        route(id, c);
      }
    }
  }

  // Sends the texts still to send, several at once (one segment stream, never a small piece held
  // back behind a large one). False when the connection is to be closed.
  bool writeTo(Connection& c) {
    constexpr size_t kGather = 16;
    while (!c.out.empty()) {
      iovec iov[kGather];
      size_t n = 0;
      for (auto it = c.out.begin(); it != c.out.end() && n < kGather; ++it, ++n) {
        std::string_view t = pieceText(*it);
        if (n == 0) t.remove_prefix(c.sent);
        iov[n] = {const_cast<char*>(t.data()), t.size()};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      ssize_t sentNow = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
      if (sentNow < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      c.deadline = Clock::now() + requestDeadline;
      size_t left = static_cast<size_t>(sentNow);
      while (!c.out.empty()) {
        size_t rest = pieceText(c.out.front()).size() - c.sent;
        if (left < rest) {
          c.sent += left;
          return true;
        }
        left -= rest;
        c.out.pop_front();
        c.sent = 0;
      }
    }
    if (c.phase == Connection::Phase::Writing) finishWriting(c);
    return true;
  }

  void acceptAll() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          acceptPausedUntil = Clock::now() + std::chrono::milliseconds(100);
        return;
      }
      if (conns.size() >= kMaxConnections) evictOne();
      Connection c;
      c.fd = fd;
      c.deadline = Clock::now() + requestDeadline;
      conns.emplace(nextId++, std::move(c));
    }
  }

  // When every slot is taken, the oldest connection that is no call or stream of a client with the
  // token gives way: one whose request head is still unread, or one whose answer has been sent.
  void evictOne() {
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      const Connection& c = it->second;
      if ((c.phase == Connection::Phase::Reading && !c.reader.headComplete()) ||
          c.phase == Connection::Phase::Draining) {
        ::close(c.fd);
        conns.erase(it);
        return;
      }
    }
  }

  void takeHandOvers() {
    std::vector<std::pair<uint64_t, std::vector<TextPiece>>> answers;
    std::vector<std::string> events;
    {
      std::lock_guard lock(mutex);
      answers.swap(finished);
      events.swap(published);
    }
    for (auto& [id, text] : answers) {
      auto it = conns.find(id);
      if (it != conns.end() && it->second.phase == Connection::Phase::Calling) respond(it->second, std::move(text));
    }
    if (events.empty()) return;
    for (auto& [id, c] : conns)
      if (c.phase == Connection::Phase::Streaming)
        for (const auto& e : events) queueEvent(c, e);
  }

  void loop() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    while (!stopRequested) {
      auto now = Clock::now();
      Clock::time_point next = now + std::chrono::seconds(60);
      fds.clear();
      ids.clear();
      fds.push_back({wakeFd, POLLIN, 0});
      bool acceptOn = now >= acceptPausedUntil;
      fds.push_back({listenFd, static_cast<short>(acceptOn ? POLLIN : 0), 0});
      if (!acceptOn) next = std::min(next, acceptPausedUntil);
      for (auto& [id, c] : conns) {
        short ev = POLLIN | POLLRDHUP;
        if (!c.out.empty() && c.phase != Connection::Phase::Draining) ev |= POLLOUT;
        if (c.phase == Connection::Phase::Streaming) {
          next = std::min(next, c.nextPing);
        } else if (c.phase != Connection::Phase::Calling) {
          next = std::min(next, c.deadline);
        }
        fds.push_back({c.fd, ev, 0});
        ids.push_back(id);
      }
      int waitMs = static_cast<int>(
          std::clamp<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1, 0, 60000));
      int n = ::poll(fds.data(), fds.size(), waitMs);
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wakeFd, &v, sizeof v);
      }
      takeHandOvers();
      now = Clock::now();
      for (size_t i = 0; i < ids.size(); ++i) {
        auto it = conns.find(ids[i]);
        if (it == conns.end()) continue;
        Connection& c = it->second;
        short re = fds[i + 2].revents;
        bool keep = true;
        if (re & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) keep = readFrom(ids[i], c);
        if (keep && (re & POLLERR)) keep = false;
        if (keep && c.phase == Connection::Phase::Streaming && now >= c.nextPing) {
          queueEvent(c, ": ping\n\n");
          c.nextPing = now + ping;
        }
        if (keep && !c.out.empty() && c.phase != Connection::Phase::Draining) keep = writeTo(c);
        if (keep && c.phase != Connection::Phase::Streaming && c.phase != Connection::Phase::Calling &&
            now >= c.deadline) {
          if (c.phase == Connection::Phase::Reading) {
            // Out of time for the request: a last word, then the connection goes.
            std::string t = jsonAnswer(408, json{{"error", "request timeout"}});
            [[maybe_unused]] ssize_t w = ::send(c.fd, t.data(), t.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          keep = false;
        }
        if (!keep) {
          if (c.phase == Connection::Phase::Streaming) --streams;
          ::close(c.fd);
          conns.erase(it);
        }
      }
      if (fds[1].revents & POLLIN) acceptAll();
    }
    for (auto& [id, c] : conns) ::close(c.fd);
    conns.clear();
    streams = 0;
  }

  void publish(const std::string& name, const json& payload) {
    std::string safeName = name;
    std::replace_if(safeName.begin(), safeName.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    std::string text = "event: " + safeName + "\ndata: " + toJsonText(payload) + "\n\n";
    {
      std::lock_guard lock(mutex);
      if (published.size() >= kMaxQueuedEvents) published.erase(published.begin());
      published.push_back(std::move(text));
    }
    if (wakeFd >= 0) wake();
  }
};

LoopbackServer::LoopbackServer(std::shared_ptr<Dispatcher> dispatcher, std::string token)
    : impl_(std::make_shared<Impl>()) {
  impl_->dispatcher = std::move(dispatcher);
  impl_->token = std::move(token);
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

LoopbackServer::~LoopbackServer() { stop(); }

bool LoopbackServer::bind(const ListenAddress& address, std::string* error) {
  std::string where = address.host + ":" + std::to_string(address.port);
  auto fail = [&](const std::string& why) {
    if (error) *error = "cannot listen on " + where + ": " + why;
    return false;
  };
  if (impl_->wakeFd < 0) return fail(std::strerror(errno));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  // Address reuse lets a restart bind while old connections linger; the port itself stays this
  // server's alone (no port sharing), so a second server on it fails here.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(address.port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 256) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e == EADDRINUSE ? "the port is already in use (is another ferryline --listen running on it?)"
                                : std::strerror(e));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  impl_->listenFd = fd;
  impl_->port = ntohs(sa.sin_port);
  return true;
}

int LoopbackServer::port() const { return impl_->port; }
const std::string& LoopbackServer::token() const { return impl_->token; }

std::string LoopbackServer::startURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#token=" + impl_->token;
}

void LoopbackServer::run() {
  if (impl_->listenFd >= 0) impl_->loop();
}

// A stop before run() is not lost: the loop checks the flag before it waits.
void LoopbackServer::stop() {
  impl_->stopRequested = true;
  if (impl_->wakeFd >= 0) impl_->wake();
}

void LoopbackServer::publish(const std::string& name, const json& payload) { impl_->publish(name, payload); }

size_t LoopbackServer::openStreams() const { return impl_->streams; }

void LoopbackServer::setPingInterval(std::chrono::milliseconds interval) { impl_->ping = interval; }
void LoopbackServer::setRequestDeadline(std::chrono::milliseconds deadline) { impl_->requestDeadline = deadline; }

LoopbackShell::LoopbackShell(std::shared_ptr<LoopbackServer> server, std::function<void()> onQuit)
    : server_(std::move(server)), onQuit_(std::move(onQuit)) {}

void LoopbackShell::setTitle(const std::string& title) {}

void LoopbackShell::quit() {
  if (onQuit_) onQuit_();
}

void LoopbackShell::openURL(const std::string& url) {
  std::printf("[INFO] open in the system browser: %s\n", url.c_str());
  std::fflush(stdout);
}

FolderChoice LoopbackShell::pickFolder(const std::string&, const std::string&) {
  const char* fake = std::getenv("FERRYLINE_FAKE_FOLDER");
  return FolderChoice{fake ? fake : "", ""};
}

void LoopbackShell::emit(const std::string& name, const json& payload) { server_->publish(name, payload); }

}  // namespace ferry::platform

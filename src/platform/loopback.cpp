#include "platform/loopback.h"

#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/memory.h"
#include "platform/webfiles.h"
#include "support/log.h"

namespace ferry::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SharedText = std::shared_ptr<const std::string>;

constexpr size_t kMaxBody = 16 * 1024 * 1024;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxConnections = 4096;
constexpr size_t kMaxCalls = 512;
// The bytes of whole answers waiting to be written at most, by default; past it the answers whose
// clients have taken nothing for kAnswerStalled are closed. No call ever waits for them.
constexpr size_t kMaxAnswerBytes = 128 << 20;
constexpr auto kAnswerStalled = std::chrono::seconds(1);
// A streamed answer goes out in chunks of this size, and at most kStreamedInFlight bytes of it wait
// for its client at once: the operation that writes it waits while its client does not read.
constexpr size_t kStreamedChunk = 64 << 10;
constexpr size_t kStreamedInFlight = 256 << 10;
// Send buffers: a connection that has not shown the token gets a small one (its client may never read,
// and the kernel's buffers are the machine's), a call with the token one that carries a long list.
constexpr int kUnprovenSendBuffer = 16 << 10;
constexpr int kCallSendBuffer = 256 << 10;
// Owned text pieces below this size live in the heap's arenas (larger ones are mapped blocks).
constexpr size_t kMappedBytes = 1 << 20;
// Open files kept free for everything else the process opens: engines with their pipes and
// terminals, the database and its journal, log and export files.
constexpr size_t kReservedFiles = 256;
// The open-file limit asked for at start, when the hard limit allows it.
constexpr rlim_t kWantedFiles = 8192;
constexpr size_t kMinTokenLength = 32;
// After its answer a connection reads and drops what its client still sends (the rest of a refused
// body), so that the client, once it has sent it, reads the answer rather than a reset: while bytes
// keep coming, each piece within the request deadline of the last, up to this many.
constexpr size_t kDrainBytes = 64u << 20;
constexpr size_t kGather = 1024;  // texts in one gathered write of a stream
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// A connection gives way for its missing head only once it has waited this long: on the loopback a
// client's head follows its connect at once, so a burst of page calls at a small cap (a low
// open-file limit) waits its turn instead of closing each other's connections unanswered.
constexpr auto kHeadGrace = std::chrono::milliseconds(250);

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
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

// The head of an answer with a body of `length` bytes (none: a chunked body, written while it goes out);
// every connection carries one request.
std::string answerHead(int status, std::string_view contentType, std::optional<size_t> length, std::string_view extra) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  head += "Content-Type: " + std::string(contentType) + "\r\n";
  head += length ? "Content-Length: " + std::to_string(*length) + "\r\n" : "Transfer-Encoding: chunked\r\n";
  head += "Connection: close\r\nX-Content-Type-Options: nosniff\r\n";
  head += extra;
  head += "\r\n";
  return head;
}

// A whole answer.
std::string answer(int status, std::string_view contentType, std::string_view body, std::string_view extra = {}) {
  return answerHead(status, contentType, body.size(), extra) + std::string(body);
}

constexpr std::string_view kJsonType = "application/json", kNoStore = "Cache-Control: no-store\r\n";

std::string jsonAnswer(int status, const json& body) { return answer(status, kJsonType, toJsonText(body), kNoStore); }

// A JSON answer in the pieces of its text: a long list's text goes out as the operation wrote it; an
// answer with streamed parts has a chunked body.
std::vector<TextPiece> jsonAnswerPieces(int status, json&& body) {
  std::vector<TextPiece> text = toJsonPieces(std::move(body));
  size_t length = 0;
  bool streamed = false;
  for (const auto& p : text) {
    length += pieceText(p).size();
    streamed = streamed || std::holds_alternative<StreamedPart>(p);
  }
  std::vector<TextPiece> pieces;
  pieces.reserve(text.size() + 1);
  pieces.emplace_back(answerHead(status, kJsonType, streamed ? std::nullopt : std::optional<size_t>(length), kNoStore));
  for (auto& p : text) pieces.emplace_back(std::move(p));
  return pieces;
}

// The connections this server serves at once: at most kMaxConnections, and at most half of what the
// open-file limit leaves after the reserve and the event streams (the other half is for connections
// that have had their answer and drain), so that no operation ever meets "Too many open files".
size_t defaultConnectionCap(size_t streams) {
  rlimit rl{};
  size_t limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0)
    limit = rl.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(rl.rlim_cur);
  size_t kept = kReservedFiles + streams;
  size_t room = limit > kept ? (limit - kept) / 2 : 1;
  return std::clamp<size_t>(room, 1, kMaxConnections);
}

// The soft open-file limit raised to the hard one (at most kWantedFiles): a desktop session's soft
// limit of 1024 leaves little room for clients next to engines, pipes and the database.
void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t wanted = rl.rlim_max == RLIM_INFINITY ? kWantedFiles : std::min(rl.rlim_max, kWantedFiles);
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < wanted) {
    rl.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Whether the socket still holds bytes that its client has not taken in (true where the system cannot
// tell): a write the loop has not yet seen complete may already be with a client that reads.
bool holdsUnsent(int fd) {
#ifdef SIOCOUTQ
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) == 0) return queued > 0;
#endif
  return true;
}

// Drops the first n bytes of a gathered write's buffers.
void consume(std::vector<asio::const_buffer>& buffers, size_t n) {
  size_t whole = 0;
  while (whole < buffers.size() && n >= buffers[whole].size()) n -= buffers[whole++].size();
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(whole));
  if (!buffers.empty()) buffers.front() += n;
}

// The send buffer of an event stream's socket: a fixed size (the kernel's own grows to megabytes for
// a client that does not read), so a stalled stream shows as a pending write.
constexpr int kStreamSendBuffer = 64 * 1024;

// The start of every stream: its head, then 1 MiB of comment lines, more than a client that does not
// read can take in its buffers and the stream's send buffer; a stream whose start has not gone out
// has not shown that it reads.
const SharedText& streamStart() {
  static const SharedText text = [] {
    std::string t =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: close\r\nX-Content-Type-Options: nosniff\r\n\r\nretry: 1000\n";
    std::string line = ":" + std::string(1022, ' ') + "\n";
    for (int i = 0; i < 1024; ++i) t += line;
    return std::make_shared<const std::string>(t + ": connected\n\n");
  }();
  return text;
}

const SharedText& pingText() {
  static const SharedText text = std::make_shared<const std::string>(": ping\n\n");
  return text;
}

// Sent to every stream when the budget is full and each has taken all it was sent: 1 MiB of comment
// lines. A client that has stopped reading takes in only what its buffers still hold, so after a
// probe or a few its stream shows a pending write, while one that reads takes each at once.
const SharedText& probeText() {
  static const SharedText text = [] {
    std::string t;
    std::string line = ":" + std::string(1022, ' ') + "\n";
    for (int i = 0; i < 1024; ++i) t += line;
    return std::make_shared<const std::string>(t + ": probe\n\n");
  }();
  return text;
}

// The hand-over of a streamed answer from the thread that writes it to the loop that sends it: the
// writer waits while kStreamedInFlight bytes wait for the client, and learns when the answer can no
// longer go out.
struct StreamedFeed {
  std::mutex mu;
  std::condition_variable cv;
  size_t queued = 0;  // handed to the loop, not yet taken by the client
  bool gone = false;  // the connection has ended or failed

  // Waits for room for n more bytes; false once gone (or the server has stopped).
  bool room(size_t n, const std::atomic<bool>& stopped) {
    std::unique_lock lock(mu);
    while (!gone && queued > 0 && queued + n > kStreamedInFlight) {
      if (stopped) return false;
      cv.wait_for(lock, std::chrono::milliseconds(200));
    }
    if (gone) return false;
    queued += n;
    return true;
  }
  void taken(size_t n) {
    std::lock_guard lock(mu);
    queued -= std::min(queued, n);
    cv.notify_all();
  }
  void end() {
    std::lock_guard lock(mu);
    gone = true;
    cv.notify_all();
  }
  bool ended() {
    std::lock_guard lock(mu);
    return gone;
  }
};

}  // namespace

// One thread runs the event loop (Asio's io_context): it accepts while the connection cap allows,
// reads every request with Beast's parser under one deadline for head and body, writes every answer
// and keeps the event streams. Calls run on threads of their own and hand their answers back to the
// loop, so a slow call, a slow client or an open stream never holds up another call.
struct LoopbackServer::Impl : std::enable_shared_from_this<Impl> {
  class Session;

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer pingTimer{ioc};
  asio::steady_timer acceptTimer{ioc};
  asio::steady_timer headGraceTimer{ioc};  // the next look at the cap, when the oldest head is due
  bool graceWaiting = false;
  asio::steady_timer sweepTimer{ioc};
  std::shared_ptr<Dispatcher> dispatcher;
  std::string token;
  int port = 0;
  std::chrono::milliseconds ping{15000};
  std::chrono::milliseconds requestDeadline{5000};
  std::chrono::milliseconds headDeadline{2000};
  size_t answerCap = kMaxAnswerBytes;
  StreamLimits streamLimits;
  size_t connectionCap = defaultConnectionCap(streamLimits.streams);
  bool capSet = false;
  std::atomic<bool> stopped{false};

  // Loop thread only.
  bool acceptWaiting = false;                            // an accept is pending or its retry is due
  std::unordered_set<std::shared_ptr<Session>> streams;  // open; they count apart from the cap
  size_t openConnectionsOnLoop = 0;                      // being served: reading, calling or answering
  size_t drainingOnLoop = 0;                             // answered; they take the other half of the open-file room
  std::deque<std::weak_ptr<Session>> draining;           // answered connections, oldest first
  std::list<std::weak_ptr<Session>> incompleteHeads;     // served connections whose head has not arrived, oldest first
  std::list<std::weak_ptr<Session>> waitingStreams;      // streams asked for while the budget is full
  std::list<std::weak_ptr<Session>> answering;           // connections writing an answer of their own texts
  std::list<std::weak_ptr<Session>> unprovenAnswers;     // answers to clients without the token, longest unread first
  std::chrono::steady_clock::time_point lastProbe{};
  std::optional<tcp::socket> parked;  // accepted at the cap, served when a connection ends
  // What every connection that only reads to drop (drains, streams) reads into.
  char scratch[16384];
  // The event log every stream reads from: each event's text once, with the stream bytes up to its
  // end. It keeps what the furthest-behind stream has not sent yet; a stream more than its cap
  // behind is closed, so the log never holds more than that for anyone. Probes (one text shared by
  // all of them) do not count in the bytes: they stall a client that does not read by its pending
  // write, never one that reads slowly by its place.
  struct Logged {
    SharedText text;
    uint64_t end;      // counted stream bytes up to the end of this text
    uint64_t counted;  // what this text adds to them
  };
  std::deque<Logged> log;
  uint64_t logFirst = 0;  // the number of log.front()
  uint64_t logBytes = 0;  // counted stream bytes up to the log's end

  uint64_t logEnd() const { return logFirst + log.size(); }
  // Counted stream bytes before event number `seq`.
  uint64_t bytesBefore(uint64_t seq) const {
    return seq >= logEnd() ? logBytes : log[seq - logFirst].end - log[seq - logFirst].counted;
  }

  // Any thread.
  std::atomic<size_t> openConnections{0};
  std::atomic<size_t> openStreams{0};
  std::atomic<size_t> calls{0};
  std::atomic<size_t> answerBytes{0};  // owned bytes of the answers queued or being written
  std::mutex eventsMutex;
  std::vector<SharedText> events;  // published, not yet handed to the streams

  void accept();
  bool roomFor();
  void serve(tcp::socket socket);
  // served: counts against the cap; draining: answered; stream: in the streams' budget; gone: closed
  // to make room, already uncounted.
  enum class Slot { served, draining, stream, gone };
  void connectionEnded(Slot slot);
  void answered();
  void deliver();
  void trimLog();
  void schedulePing();
  void scheduleSweep();
  bool admitStream();
  void probeStreams();
  void evictDrain();
  bool evictIncompleteHead();
  void lookAgainAt(std::chrono::steady_clock::time_point due);
  void relieveAnswers();
  bool evictUnprovenAnswer();
  void shutDown();

  bool hostAllowed(std::string_view host) const {
    return lower(std::string(host)) == "127.0.0.1:" + std::to_string(port);
  }
  bool originAllowed(std::string_view origin) const {
    return lower(std::string(origin)) == "http://127.0.0.1:" + std::to_string(port);
  }

  void publish(const std::string& name, const json& payload) {
    std::string safeName = name;
    std::replace_if(
        safeName.begin(), safeName.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    publishText(std::make_shared<const std::string>("event: " + safeName + "\ndata: " + toJsonText(payload) + "\n\n"));
  }
  void publishText(SharedText text) {
    bool first;
    {
      std::lock_guard lock(eventsMutex);
      first = events.empty();
      events.push_back(std::move(text));
    }
    // One hand-over per burst: the loop takes every event published since, in order.
    if (first) asio::post(ioc, [self = shared_from_this()] { self->deliver(); });
  }
};

// One client connection: one request, its answer, or an event stream. Lives on the loop thread
// while a handler of the loop holds it, and on a call's thread while its call runs.
class LoopbackServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Impl> server, tcp::socket socket) : server_(std::move(server)), stream_(std::move(socket)) {}
  ~Session() {
    releaseAnswer();
    noteFreed(buffer_.capacity() + sizeof(Session));
    server_->connectionEnded(slot_);
  }

  void start() {
    // One deadline for the head and the body together, and a shorter one for the head alone; until
    // its head has arrived the connection may give way to a new one at the cap.
    begun_ = std::chrono::steady_clock::now();
    setSendBuffer(kUnprovenSendBuffer);
    stream_.expires_after(std::min(server_->headDeadline, server_->requestDeadline));
    headEntry_ = server_->incompleteHeads.insert(server_->incompleteHeads.end(), weak_from_this());
    headWaiting_ = true;
    head_.emplace();
    head_->header_limit(kMaxHeaderBytes);
    head_->body_limit(kMaxBody);
    http::async_read_header(stream_, buffer_, *head_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  // Sends what the log holds past this stream's place, all of it in one gathered write; a stream
  // that has fallen too far behind is closed (the page opens it again and reloads).
  void streamMore() {
    if (closed_ || !streaming_) return;
    if (behind() > server_->streamLimits.behindClose) return closeStream();
    if (writing_ || nextEvent_ >= server_->logEnd()) return;
    sending_.clear();
    pending_.clear();
    for (uint64_t i = nextEvent_; i < server_->logEnd() && sending_.size() < kGather; ++i) {
      const SharedText& text = server_->log[i - server_->logFirst].text;
      sending_.push_back(text);
      pending_.emplace_back(text->data(), text->size());
    }
    sendingEvents_ = sending_.size();
    writing_ = true;
    writeSome();
  }

  void closeStream() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();  // the texts being sent stay until their write has ended
    if (server_->streams.erase(shared_from_this())) --server_->openStreams;
    server_->trimLog();
  }

  uint64_t nextEvent() const { return nextEvent_; }
  // Stream bytes not yet sent, what the pending write holds included.
  uint64_t behind() const { return server_->logBytes - server_->bytesBefore(nextEvent_); }
  // How long the stream has gone without taking new bytes while some wait for it (zero when none
  // does): every piece the client takes starts the time again.
  std::chrono::steady_clock::duration pendingFor(std::chrono::steady_clock::time_point now) const {
    return writing_ ? now - writeSince_ : std::chrono::steady_clock::duration::zero();
  }
  // The stream's start has gone out: its client reads.
  bool proven() const { return proven_; }
  bool holdsUnsent() { return ::ferry::platform::holdsUnsent(stream_.socket().native_handle()); }

  bool draining() const { return slot_ == Slot::draining; }
  void closeNow() {
    beast::error_code ignored;
    stream_.close();
  }
  // A connection whose head has not arrived gives way to a new one: it closes without an answer.
  void giveWay() {
    headWaiting_ = false;
    slot_ = Slot::gone;
    --server_->openConnectionsOnLoop;
    closeNow();
  }
  bool headWaiting() const { return headWaiting_; }
  std::chrono::steady_clock::time_point begun() const { return begun_; }
  // An answer to a client that has not shown the token gives way to a new connection at the cap.
  bool unprovenAnswering() const { return unprovenWaiting_; }
  void giveWayAnswer() {
    leaveUnproven();
    slot_ = Slot::gone;
    --server_->openConnectionsOnLoop;
    closeNow();
  }

 private:
  void setSendBuffer(int bytes) {
    beast::error_code ignored;
    stream_.socket().set_option(asio::socket_base::send_buffer_size(bytes), ignored);
  }
  void leaveUnproven() {
    if (!unprovenWaiting_) return;
    unprovenWaiting_ = false;
    server_->unprovenAnswers.erase(unprovenEntry_);
  }
  void answer(std::string text) {
    std::vector<TextPiece> pieces;
    pieces.emplace_back(std::move(text));
    answer(std::move(pieces));
  }
  // The pieces of an answer, then `fixed`: bytes that outlive every connection (an embedded file),
  // sent from where they are.
  void answer(std::vector<TextPiece> pieces, std::string_view fixed = {}) {
    answer_ = std::move(pieces);
    pending_.clear();
    for (const auto& p : answer_) {
      std::string_view t = pieceText(p);
      pending_.emplace_back(t.data(), t.size());
      answerHeld_ += t.size();
    }
    if (answerHeld_ > 0) {
      server_->answerBytes += answerHeld_;
      answerEntry_ = server_->answering.insert(server_->answering.end(), weak_from_this());
    }
    if (!fixed.empty()) pending_.emplace_back(fixed.data(), fixed.size());
    if (!tokened_) {
      unprovenEntry_ = server_->unprovenAnswers.insert(server_->unprovenAnswers.end(), weak_from_this());
      unprovenWaiting_ = true;
    }
    writeSome();
  }
  void fail(int status, const std::string& why) { answer(jsonAnswer(status, json{{"error", why}})); }

  // The answer's own texts are freed and no longer count as waiting; calls that waited for room
  // go on once there is.
  void releaseAnswer() {
    if (answer_.empty()) return;
    size_t small = 0;
    for (const auto& p : answer_)
      if (size_t n = pieceText(p).size(); n < kMappedBytes) small += n;
    if (answerHeld_ > 0) {
      server_->answering.erase(answerEntry_);
      server_->answerBytes -= answerHeld_;
    }
    answerHeld_ = 0;
    answer_.clear();
    answer_.shrink_to_fit();
    noteFreed(small);
  }

  // Sends what is left of the pending texts, several at once; every step that sends anything gives
  // the client the request deadline again.
  void writeSome() {
    if (!streaming_) stream_.expires_after(server_->requestDeadline);
    writeSince_ = std::chrono::steady_clock::now();
    stream_.async_write_some(pending_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->streaming_ ? self->closeStream() : self->leaveUnproven();
      consume(self->pending_, n);
      // The client took something: the answer that has gone longest without that is the first to go.
      if (self->unprovenWaiting_)
        self->server_->unprovenAnswers.splice(self->server_->unprovenAnswers.end(), self->server_->unprovenAnswers,
                                              self->unprovenEntry_);
      if (!self->pending_.empty()) return self->writeSome();
      if (self->streaming_) return self->streamWritten();
      self->finish();
    });
  }

  // The answer is out: the sending side closes, and what the client still sends is read and dropped
  // however slowly it comes (each piece gives it the request deadline again), so that it sees the answer
  // rather than a reset. A connection that drains has been served: it no longer counts against the
  // cap, and the oldest of them gives way when those that drain are as many as the cap.
  void finish() {
    releaseAnswer();
    leaveUnproven();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    slot_ = Slot::draining;
    auto& list = server_->draining;
    while (!list.empty() && list.front().expired()) list.pop_front();
    list.push_back(weak_from_this());
    server_->answered();
    drain(0);
  }
  void drain(size_t taken) {
    if (taken > kDrainBytes) return;  // a flood is not read to its end
    stream_.expires_after(server_->requestDeadline);
    stream_.async_read_some(asio::buffer(server_->scratch),
                            [self = shared_from_this(), taken](beast::error_code ec, size_t n) {
                              if (!ec) self->drain(taken + n);
                            });
  }

  // The head has arrived, or its read ended: the connection no longer gives way for another.
  void headEnded() {
    if (!headWaiting_) return;
    headWaiting_ = false;
    server_->incompleteHeads.erase(headEntry_);
  }

  void onHead(beast::error_code ec) {
    headEnded();
    if (ec == http::error::header_limit) return fail(431, "the request head is too large");
    if (ec == http::error::body_limit) return fail(413, "the body is too large");
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
      return;  // the client is gone or out of time: the connection closes
    if (ec) return fail(400, "bad request");
    stream_.expires_at(begun_ + server_->requestDeadline);  // the rest of the one deadline, for the body
    const auto& req = head_->get();
    std::string_view target(req.target().data(), req.target().size());
    std::string path(target.substr(0, target.find('?')));
    auto count = [&](http::field f) { return req.count(f); };
    bool chunked = head_->chunked();
    if (path.empty() || path[0] != '/' || count(http::field::transfer_encoding) > 1 ||
        (count(http::field::transfer_encoding) == 1 && !chunked) || count(http::field::host) > 1)
      return fail(400, "bad request");
    if (!server_->hostAllowed(sv(req[http::field::host]))) return fail(403, "foreign host");
    if (count(http::field::origin) > 0 && !server_->originAllowed(sv(req[http::field::origin])))
      return fail(403, "foreign origin");
    bool isCall = path.rfind("/call/", 0) == 0, isEvents = path == "/events";
    if ((isCall || isEvents) && !sameToken(std::string(sv(req["X-Ferry-Token"])), server_->token))
      return fail(403, "token required");
    tokened_ = isCall || isEvents;
    if (isCall && req.method() == http::verb::post) return readCall(path.substr(std::string_view("/call/").size()));
    // Nothing else takes a body: it is refused from the head, never read.
    auto length = head_->content_length();
    if (chunked || (length && *length > 0)) return fail(400, "this request takes no body");
    if (req.method() == http::verb::post) return fail(404, "not found");
    bool get = req.method() == http::verb::get;
    if (!get && req.method() != http::verb::head) return fail(405, "method not allowed");
    if (isEvents && get) return openStream();
    serveFile(percentDecoded(path), get);
  }

  // An embedded file, its bytes sent from where the program holds them (no copy per connection).
  void serveFile(const std::string& path, bool withBody) {
    const WebFile* f = findWebFile(path);
    if (!f) {
      std::string head = answerHead(404, "text/plain", std::string_view("not found").size(), {});
      return answer(withBody ? head + "not found" : head);
    }
    std::string extra = f->name == "index.html" ? "Cache-Control: no-cache\r\n" : "Cache-Control: max-age=3600\r\n";
    std::vector<TextPiece> head;
    head.emplace_back(answerHead(200, f->mimeType, f->size, extra));
    answer(std::move(head),
           withBody ? std::string_view(reinterpret_cast<const char*>(f->data), f->size) : std::string_view());
  }

  static std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

  void readCall(std::string name) {
    if (!validOperationName(name)) return fail(404, "unknown operation: " + name);
    if (server_->calls.load() >= kMaxCalls) return fail(503, "too many calls at once");
    name_ = std::move(name);
    setSendBuffer(kCallSendBuffer);
    readBody();
  }

 public:
  // How long the answer's write has gone without taking new bytes (zero when none is pending).
  std::chrono::steady_clock::duration answerPendingFor(std::chrono::steady_clock::time_point now) const {
    return answerHeld_ > 0 && !pending_.empty() ? now - writeSince_ : std::chrono::steady_clock::duration::zero();
  }
  size_t answerHeld() const { return answerHeld_; }

 private:
  void readBody() {
    if (head_->is_done()) return runCall(std::string());
    body_.emplace(std::move(*head_));
    head_.reset();
    body_->body_limit(kMaxBody);
    http::async_read(stream_, buffer_, *body_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == http::error::body_limit) return self->fail(413, "the body is too large");
      if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
        return;
      if (ec) return self->fail(400, "bad request");
      self->runCall(std::move(self->body_->get().body()));
    });
  }

  void runCall(std::string body) {
    stream_.expires_never();  // an operation may take long (a sign-in waits for its code)
    body_.reset();
    ++server_->calls;
    auto self = shared_from_this();
    // The body is parsed on the call's thread too, with the nesting limit of every call: a large or
    // deep one never holds up the loop.
    bool started = startCallThread([self, body = std::move(body)]() mutable {
      json reply = json::object();
      int status = 400;
      std::vector<PartWriter> writers;
      {
        ParsedArguments parsed = parseArguments(body);
        size_t bodyBytes = body.size();
        std::string().swap(body);
        if (!parsed.error.empty()) {
          reply["error"] = parsed.error;
        } else {
          StreamedAnswer streamed;  // a long list is written while it goes out
          CallOutcome out = self->server_->dispatcher->invoke(self->name_, parsed.args);
          if (out.ok)
            status = 200, reply["result"] = std::move(out.result);
          else
            reply["error"] = out.error;
          writers = std::move(streamed.writers());
        }
        parsed = ParsedArguments();
        noteFreed(bodyBytes);  // the parsed tree, about as large as its text
      }
      auto pieces = std::make_shared<std::vector<TextPiece>>(jsonAnswerPieces(status, std::move(reply)));
      --self->server_->calls;
      if (!writers.empty()) return self->streamAnswer(std::move(*pieces), writers);
      // The loop takes the call's hold on the connection: it always ends there.
      auto loop = self->stream_.get_executor();
      asio::post(loop, [self = std::move(self), pieces] { self->answer(std::move(*pieces)); });
    });
    if (!started) {
      --server_->calls;
      fail(503, "no thread could be started for the call");
    }
  }

  // A streamed answer, on the call's thread: its head, its texts and what its writers write go to the
  // loop in chunks of the chunked body as they are written, each waiting for room while the client does
  // not take them, so the answer is never held whole. A writer's error, or a client that is gone, cuts
  // it short: the connection closes without the last chunk, so the client never takes it for whole.
  void streamAnswer(std::vector<TextPiece> pieces, const std::vector<PartWriter>& writers) {
    auto feed = std::make_shared<StreamedFeed>();
    auto self = shared_from_this();
    auto send = [&](std::string text, bool last) {
      if (!feed->room(text.size(), server_->stopped)) return false;
      asio::post(stream_.get_executor(), [self, feed, text = std::move(text), last]() mutable {
        self->queueStreamed(feed, std::move(text), last);
      });
      return true;
    };
    std::string chunk;
    auto flush = [&](bool last) {
      std::string framed;
      if (!chunk.empty()) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        framed.reserve(chunk.size() + 32);
        framed.append(size).append(chunk).append("\r\n");
        chunk.clear();
      }
      if (last) framed += "0\r\n\r\n";
      return framed.empty() || send(std::move(framed), last);
    };
    PutText put = [&](std::string_view text) {
      while (!text.empty()) {
        size_t n = std::min(text.size(), kStreamedChunk - chunk.size());
        chunk.append(text.substr(0, n));
        text.remove_prefix(n);
        if (chunk.size() >= kStreamedChunk && !flush(false)) return false;
      }
      return true;
    };
    bool ok = !pieces.empty() && send(std::string(pieceText(pieces[0])), false);
    for (size_t i = 1; ok && i < pieces.size(); ++i) {
      if (const auto* part = std::get_if<StreamedPart>(&pieces[i])) {
        Err err = part->writer < writers.size() ? writers[part->writer](put) : makeError("no writer");
        if (err) log::warn("a streamed answer of %s was cut short: %s", name_.c_str(), errText(err).c_str());
        ok = !err && !feed->ended();
      } else {
        ok = put(pieceText(pieces[i]));
      }
      pieces[i] = std::string();  // written: its text goes now
    }
    if (ok && flush(true)) return;
    asio::post(stream_.get_executor(), [self, feed] {
      self->streamGone_ = true;
      feed->end();
      self->closeNow();
    });
  }

  // On the loop: a text of a streamed answer to send; the last one ends the answer.
  void queueStreamed(const std::shared_ptr<StreamedFeed>& feed, std::string text, bool last) {
    feed_ = feed;
    if (streamGone_) return feed->end();
    streamQueue_.push_back(std::move(text));
    streamLast_ = streamLast_ || last;
    if (!streamWriting_) writeStreamed();
  }
  void writeStreamed() {
    if (streamQueue_.empty()) {
      streamWriting_ = false;
      if (streamLast_) finish();
      return;
    }
    streamWriting_ = true;
    inFlight_.clear();
    pending_.clear();
    for (; !streamQueue_.empty(); streamQueue_.pop_front()) inFlight_.push_back(std::move(streamQueue_.front()));
    for (const auto& t : inFlight_) pending_.emplace_back(t.data(), t.size());
    writeInFlight();
  }
  // Every step that sends anything gives the client the request deadline again; one that takes
  // nothing by then ends the answer (and its writer with it).
  void writeInFlight() {
    stream_.expires_after(server_->requestDeadline);
    writeSince_ = std::chrono::steady_clock::now();
    stream_.async_write_some(pending_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {
        self->streamGone_ = true;
        return self->feed_->end();
      }
      consume(self->pending_, n);
      if (!self->pending_.empty()) return self->writeInFlight();
      size_t bytes = 0;
      for (const auto& t : self->inFlight_) bytes += t.size();
      self->inFlight_.clear();
      self->feed_->taken(bytes);
      self->writeStreamed();
    });
  }

  // A new stream: at once when the budget has room or a stalled stream gives way. Otherwise every
  // stream is probed and this one waits (holding its place in the log from now) to see which falls
  // behind, through `probes` probes; when none does, it is refused.
  void openStream() {
    nextEvent_ = server_->logEnd();
    if (server_->admitStream()) return startStream();
    waitEntry_ = server_->waitingStreams.insert(server_->waitingStreams.end(), weak_from_this());
    placeTimer_.emplace(stream_.get_executor());
    waitForPlace(1);
  }
  void waitForPlace(int round) {
    server_->probeStreams();
    placeTimer_->expires_after(server_->streamLimits.stalledAfter * 3 / 2);
    placeTimer_->async_wait([self = shared_from_this(), round](beast::error_code) {
      if (self->server_->stopped) return;
      // It keeps its place in the log until it has joined the streams (a stream that gives way
      // lets the log drop what only it still needed).
      bool admitted = self->server_->admitStream();
      if (!admitted && round < self->server_->streamLimits.probes) return self->waitForPlace(round + 1);
      if (admitted) self->startStream();
      self->server_->waitingStreams.erase(self->waitEntry_);
      if (!admitted) self->fail(503, "too many event streams");
    });
  }

  void startStream() {
    streaming_ = true;
    stream_.expires_never();  // a stream that does not read is closed by its bounds instead
    server_->streams.insert(shared_from_this());
    ++server_->openStreams;
    // Streams have a budget of their own: the connection leaves the served ones.
    slot_ = Slot::stream;
    --server_->openConnectionsOnLoop;
    server_->accept();
    beast::error_code ignored;
    stream_.socket().set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
    // The head first; then every event published from the stream's place on.
    sending_ = {streamStart()};
    pending_ = {asio::const_buffer(streamStart()->data(), streamStart()->size())};
    sendingEvents_ = 0;
    writing_ = true;
    writeSome();
    watchStream();
  }

  // A stream's client sends nothing more; its end (or any error) closes the stream at once.
  void watchStream() {
    stream_.async_read_some(asio::buffer(server_->scratch), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->closeStream();
      self->watchStream();
    });
  }

  void streamWritten() {
    proven_ = true;
    nextEvent_ += sendingEvents_;
    sending_.clear();
    writing_ = false;
    streamMore();
  }

  std::shared_ptr<Impl> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> body_;
  std::string name_;
  std::chrono::steady_clock::time_point begun_;  // accepted
  // Its places in the server's lists: of heads not yet arrived, of streams waiting, of answers.
  std::list<std::weak_ptr<Session>>::iterator headEntry_, waitEntry_, answerEntry_;
  bool headWaiting_ = false;
  bool tokened_ = false;          // the request showed the token
  bool unprovenWaiting_ = false;  // in the server's unprovenAnswers
  std::list<std::weak_ptr<Session>>::iterator unprovenEntry_;
  // A streamed answer: its hand-over, the texts queued and those being written.
  std::shared_ptr<StreamedFeed> feed_;
  std::deque<std::string> streamQueue_;
  std::vector<std::string> inFlight_;
  bool streamWriting_ = false, streamLast_ = false, streamGone_ = false;
  std::vector<TextPiece> answer_;
  size_t answerHeld_ = 0;                    // what answer_ adds to the waiting answers' bytes
  std::vector<asio::const_buffer> pending_;  // what is left to send of the answer or of sending_
  std::optional<asio::steady_timer> placeTimer_;
  // Event streams: the next event of the log to send, and the texts being sent.
  uint64_t nextEvent_ = 0;
  std::vector<SharedText> sending_;
  size_t sendingEvents_ = 0;
  std::chrono::steady_clock::time_point writeSince_;  // the last time the pending write took bytes
  bool streaming_ = false, writing_ = false, closed_ = false, proven_ = false;
  Slot slot_ = Slot::served;
};

void LoopbackServer::Impl::accept() {
  if (stopped || acceptWaiting) return;
  if (parked && roomFor()) {
    tcp::socket socket = std::move(*parked);
    parked.reset();
    serve(std::move(socket));
  }
  // At the cap a new connection takes the place of the oldest one whose head has not arrived, else of
  // the answer to a client without the token that has gone longest without taking anything; when
  // neither is left, none is accepted (new clients wait in the kernel's queue) and none is closed.
  if (parked || (openConnectionsOnLoop >= connectionCap && incompleteHeads.empty() && unprovenAnswers.empty())) return;
  acceptWaiting = true;
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    self->acceptWaiting = false;
    if (ec == asio::error::operation_aborted || self->stopped) return;
    if (ec) {
      // Out of descriptors or memory for a moment: try again shortly, never in a busy loop.
      self->acceptWaiting = true;
      self->acceptTimer.expires_after(kAcceptRetry);
      self->acceptTimer.async_wait([self](beast::error_code) {
        self->acceptWaiting = false;
        self->accept();
      });
      return;
    }
    // The heads that were missing when the accept began may have arrived since: then the new client
    // waits, accepted but not yet served, for the first connection to end.
    if (!self->roomFor()) {
      self->parked.emplace(std::move(socket));
      return;
    }
    self->serve(std::move(socket));
    self->accept();
  });
}

// Room for one more served connection: below the cap, or one that gives way at it.
bool LoopbackServer::Impl::roomFor() {
  return openConnectionsOnLoop < connectionCap || evictIncompleteHead() || evictUnprovenAnswer();
}

void LoopbackServer::Impl::serve(tcp::socket socket) {
  ++openConnectionsOnLoop;
  ++openConnections;
  std::make_shared<Session>(shared_from_this(), std::move(socket))->start();
}

// Called when a session ends, on whatever thread let it go last.
// A connection that has had its answer leaves the served ones; the oldest of those that drain
// gives way when they are as many as the cap.
void LoopbackServer::Impl::answered() {
  --openConnectionsOnLoop;
  if (++drainingOnLoop > connectionCap) evictDrain();
  accept();
}

void LoopbackServer::Impl::connectionEnded(Slot slot) {
  --openConnections;
  if (stopped) return;
  asio::post(ioc, [self = shared_from_this(), slot] {
    if (slot == Slot::served) --self->openConnectionsOnLoop;
    if (slot == Slot::draining) --self->drainingOnLoop;
    self->accept();
  });
}

// Room for one more event stream: below the budget, or when a stalled stream gives way (the one that
// has gone longest without taking new bytes); a stream whose start is still going out counts as
// stalled. A stream that takes everything it is sent, probes included, is never closed for another.
bool LoopbackServer::Impl::admitStream() {
  if (streams.size() < streamLimits.streams) return true;
  auto now = std::chrono::steady_clock::now();
  std::shared_ptr<Session> stalled;
  auto longest = std::chrono::steady_clock::duration::zero();
  for (const auto& s : streams) {
    auto pending = s->pendingFor(now);
    if (pending == pending.zero() || !s->holdsUnsent()) continue;  // nothing waits for the client
    if (s->proven() && pending < streamLimits.stalledAfter && s->behind() <= streamLimits.behindStalled) continue;
    if (!stalled || pending > longest) stalled = s, longest = pending;
  }
  if (!stalled) return false;
  stalled->closeStream();
  return true;
}

// A probe for every stream (at most one per `stalledAfter`): one that has stopped reading falls
// behind on it.
void LoopbackServer::Impl::probeStreams() {
  auto now = std::chrono::steady_clock::now();
  if (now - lastProbe < streamLimits.stalledAfter) return;
  lastProbe = now;
  publishText(probeText());
}

// Closes the streams whose write has been pending too long, so their memory is given back even when
// no more events come.
void LoopbackServer::Impl::scheduleSweep() {
  auto period = std::clamp<std::chrono::milliseconds>(streamLimits.pendingClose / 4, std::chrono::milliseconds(10),
                                                      std::chrono::milliseconds(1000));
  sweepTimer.expires_after(period);
  sweepTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->stopped) return;
    auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Session>> late;
    for (const auto& s : self->streams)
      if (s->pendingFor(now) >= self->streamLimits.pendingClose) late.push_back(s);
    for (auto& s : late) s->closeStream();
    self->relieveAnswers();
    self->scheduleSweep();
  });
}

void LoopbackServer::Impl::deliver() {
  std::vector<SharedText> burst;
  {
    std::lock_guard lock(eventsMutex);
    burst.swap(events);
  }
  for (auto& text : burst) {
    uint64_t counted = text == probeText() ? 0 : text->size();
    logBytes += counted;
    log.push_back({std::move(text), logBytes, counted});
  }
  // A stream may close while it takes the burst (past its cap): walk a copy of the set.
  std::vector<std::shared_ptr<Session>> open(streams.begin(), streams.end());
  for (auto& s : open) s->streamMore();
  trimLog();
}

// Drops the events every open stream has sent (and that no stream waiting for a place will send).
void LoopbackServer::Impl::trimLog() {
  uint64_t keepFrom = logEnd();
  for (const auto& s : streams) keepFrom = std::min(keepFrom, s->nextEvent());
  for (const auto& w : waitingStreams)
    if (auto s = w.lock()) keepFrom = std::min(keepFrom, s->nextEvent());
  while (logFirst < keepFrom) {
    log.pop_front();
    ++logFirst;
  }
  if (log.empty()) log.shrink_to_fit();
}

void LoopbackServer::Impl::schedulePing() {
  pingTimer.expires_after(ping);
  pingTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->stopped) return;
    self->publishText(pingText());
    self->schedulePing();
  });
}

// Closes the oldest connection that has had its answer and only drains.
void LoopbackServer::Impl::evictDrain() {
  while (!draining.empty()) {
    auto s = draining.front().lock();
    draining.pop_front();
    if (s && s->draining()) return s->closeNow();
  }
}

// Closes the answer to a client without the token that has gone longest without taking anything;
// false when there is none.
bool LoopbackServer::Impl::evictUnprovenAnswer() {
  while (!unprovenAnswers.empty()) {
    auto s = unprovenAnswers.front().lock();
    if (s && s->unprovenAnswering()) {
      s->giveWayAnswer();
      return true;
    }
    unprovenAnswers.pop_front();
  }
  return false;
}

// Over the cap of the answers' bytes, the answers whose clients have taken nothing for
// kAnswerStalled are closed, those that have gone longest first, until what they hold brings the
// bytes below the cap.
void LoopbackServer::Impl::relieveAnswers() {
  if (answerBytes.load() < answerCap) return;
  auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::chrono::steady_clock::duration, std::shared_ptr<Session>>> stalled;
  for (const auto& w : answering)
    if (auto s = w.lock(); s && s->answerPendingFor(now) >= kAnswerStalled && s->holdsUnsent())
      stalled.emplace_back(s->answerPendingFor(now), s);
  std::sort(stalled.begin(), stalled.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  size_t over = answerBytes.load() - answerCap + 1, freed = 0;
  for (auto& [pending, s] : stalled) {
    if (freed >= over) break;
    freed += s->answerHeld();
    s->closeNow();
  }
}

// Closes the oldest served connection whose head has not arrived; false when there is none.
bool LoopbackServer::Impl::evictIncompleteHead() {
  while (!incompleteHeads.empty()) {
    auto s = incompleteHeads.front().lock();
    if (s && s->headWaiting() && std::chrono::steady_clock::now() < s->begun() + kHeadGrace) {
      lookAgainAt(s->begun() + kHeadGrace);  // the oldest is still young: so are the others
      return false;
    }
    incompleteHeads.pop_front();
    if (s && s->headWaiting()) {
      s->giveWay();
      return true;
    }
  }
  return false;
}

// The cap is looked at again then (a parked client is served once a head is due to give way).
void LoopbackServer::Impl::lookAgainAt(std::chrono::steady_clock::time_point due) {
  if (graceWaiting) return;
  graceWaiting = true;
  headGraceTimer.expires_at(due);
  headGraceTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->graceWaiting = false;
    if (ec == asio::error::operation_aborted || self->stopped) return;
    self->accept();
  });
}

// After the loop has stopped: the port and the streams close; answers of calls still running are
// dropped with their connections.
void LoopbackServer::Impl::shutDown() {
  stopped = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  parked.reset();
  pingTimer.cancel();
  acceptTimer.cancel();
  headGraceTimer.cancel();
  sweepTimer.cancel();
  std::vector<std::shared_ptr<Session>> open(streams.begin(), streams.end());
  for (auto& s : open) s->closeStream();
  streams.clear();
  openStreams = 0;
}

Err parseListenAddress(const std::string& text, ListenAddress* out) {
  std::string host = "127.0.0.1", port = text;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host != "127.0.0.1" && lower(host) != "localhost") {
    return makeError("the loopback transport listens on 127.0.0.1 only, not \"" + host + "\"");
  }
  if (!allDigits(port) || port.size() > 5 || std::stoi(port) > 65535) return makeError("invalid port \"" + port + "\"");
  out->host = "127.0.0.1";
  out->port = std::stoi(port);
  return nullptr;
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

LoopbackServer::LoopbackServer(std::shared_ptr<Dispatcher> dispatcher, std::string token)
    : impl_(std::make_shared<Impl>()) {
  impl_->dispatcher = std::move(dispatcher);
  impl_->token = std::move(token);
}

LoopbackServer::~LoopbackServer() { stop(); }

Err LoopbackServer::bind(const ListenAddress& address) {
  if (impl_->token.size() < kMinTokenLength) {
    return makeError("FERRYLINE_TOKEN is too short: the token needs at least " + std::to_string(kMinTokenLength) +
                     " characters (leave it unset for a random one)");
  }
  raiseOpenFileLimit();
  if (!impl_->capSet) impl_->connectionCap = defaultConnectionCap(impl_->streamLimits.streams);
  std::string where = address.host + ":" + std::to_string(address.port);
  auto fail = [&](const beast::error_code& ec) {
    return makeError("cannot listen on " + where + ": " +
                     (ec == asio::error::address_in_use
                          ? "the port is already in use (is another ferryline --listen running on it?)"
                          : ec.message()));
  };
  beast::error_code ec;
  tcp::acceptor& acceptor = impl_->acceptor;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(address.port));
  // Address reuse lets a restart bind while old connections linger; the port itself stays this
  // server's alone (no port sharing), so a second server on it fails here.
  if (acceptor.open(endpoint.protocol(), ec) || acceptor.set_option(tcp::acceptor::reuse_address(true), ec) ||
      acceptor.bind(endpoint, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return fail(ec);
  }
  impl_->port = acceptor.local_endpoint(ec).port();
  return nullptr;
}

int LoopbackServer::port() const { return impl_->port; }
const std::string& LoopbackServer::token() const { return impl_->token; }

std::string LoopbackServer::startURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#token=" + impl_->token;
}

void LoopbackServer::run() {
  if (!impl_->acceptor.is_open()) return;
  impl_->schedulePing();
  impl_->scheduleSweep();
  impl_->accept();
  impl_->ioc.run();
  impl_->shutDown();
}

// A stop before run() is not lost: the io_context stays stopped until it is restarted.
void LoopbackServer::stop() { impl_->ioc.stop(); }

void LoopbackServer::publish(const std::string& name, const json& payload) { impl_->publish(name, payload); }

size_t LoopbackServer::openStreams() const { return impl_->openStreams; }
size_t LoopbackServer::openConnections() const { return impl_->openConnections; }
size_t LoopbackServer::connectionCap() const { return impl_->connectionCap; }

void LoopbackServer::setPingInterval(std::chrono::milliseconds interval) { impl_->ping = interval; }
void LoopbackServer::setRequestDeadline(std::chrono::milliseconds deadline) { impl_->requestDeadline = deadline; }
void LoopbackServer::setHeadDeadline(std::chrono::milliseconds deadline) { impl_->headDeadline = deadline; }
void LoopbackServer::setAnswerBytesCap(size_t bytes) { impl_->answerCap = std::max<size_t>(bytes, 1); }
void LoopbackServer::setConnectionCap(size_t cap) {
  impl_->connectionCap = std::max<size_t>(cap, 1);
  impl_->capSet = true;
}
void LoopbackServer::setStreamLimits(const StreamLimits& limits) {
  impl_->streamLimits = limits;
  impl_->streamLimits.streams = std::max<size_t>(limits.streams, 1);
  if (!impl_->capSet) impl_->connectionCap = defaultConnectionCap(impl_->streamLimits.streams);
}

LoopbackShell::LoopbackShell(std::shared_ptr<LoopbackServer> server, std::function<void()> onQuit)
    : server_(std::move(server)), onQuit_(std::move(onQuit)) {}

void LoopbackShell::setTitle(const std::string& title) {}

void LoopbackShell::quit() {
  if (onQuit_) onQuit_();
}

void LoopbackShell::openURL(const std::string& url) { log::info("open in the system browser: %s", url.c_str()); }

FolderChoice LoopbackShell::pickFolder(const std::string&, const std::string&) {
  const char* fake = std::getenv("FERRYLINE_FAKE_FOLDER");
  return FolderChoice{fake ? fake : "", ""};
}

void LoopbackShell::emit(const std::string& name, const json& payload) { server_->publish(name, payload); }

}  // namespace ferry::platform

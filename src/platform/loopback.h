// The loopback transport: the page and its calls over HTTP on 127.0.0.1, for browser tests and for
// machines without a display.
//
//   GET  /...            the embedded web files (history routes fall back to index.html)
//   POST /call/<Name>    body: the JSON argument array; reply {"result":...} or {"error":"..."}
//   GET  /events         Server-Sent Events: "event: <name>" and "data: <payload JSON>"
//
// Calls and the event stream need the token in the header X-Ferry-Token (never a cookie: browsers send
// cookies to every port of a host); the page finds it in the start address's fragment. Host must be
// 127.0.0.1:PORT (not "localhost", which may name another program's [::1]:PORT); an Origin header, when
// sent, must be this server's own. A request is read under one deadline for head and body and a shorter
// one for the head, refused as soon as its head shows it lacks the token, and only a call has its body
// read. Web files are sent from the embedded bytes. Built on Boost.Beast.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatcher.h"
#include "support/error.h"
#include "platform/shell.h"

namespace ferry::platform {

struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
};

// Accepts "127.0.0.1:PORT", "localhost:PORT" and a bare port; anything that is not loopback is refused.
Err parseListenAddress(const std::string& text, ListenAddress* out);

// 32 hexadecimal digits from the system's random source.
std::string randomToken();

// Token comparison whose time does not depend on where the texts differ.
bool sameToken(const std::string& a, const std::string& b);

// The bounds of the event streams. Streams have a budget of their own, apart from the connection cap.
// A stream is stalled when it has gone `stalledAfter` without taking new bytes while some wait for it,
// or it is more than `behindStalled` bytes behind. When the budget is full, a new stream takes the
// place of the stalled stream that has gone longest without taking new bytes; when none is stalled,
// every stream is sent a probe (more than a client that has stopped reading takes in for long) and the
// new stream waits `stalledAfter` and a half for one to fall behind, through `probes` probes, and is
// refused (503) when none does: a stream that takes everything it is sent is never closed for another.
// A stream closes by itself once its write has been pending for `pendingClose` or it is more than
// `behindClose` bytes behind (what its pending write holds counts).
struct StreamLimits {
  size_t streams = 64;
  std::chrono::milliseconds stalledAfter{1000};
  size_t behindStalled = 1024 * 1024;
  std::chrono::milliseconds pendingClose{10000};
  size_t behindClose = 2 * 1024 * 1024;
  int probes = 4;
};

class LoopbackServer {
 public:
  LoopbackServer(std::shared_ptr<Dispatcher> dispatcher, std::string token);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds the port for this server alone: a port in use (another server) fails with a message saying so,
  // and so does a token shorter than 32 characters. Raises the process's open-file limit to its hard
  // limit (at most 8192) first, so the connection cap has room.
  Err bind(const ListenAddress& address);
  int port() const;
  const std::string& token() const;
  // http://127.0.0.1:PORT/#token=... (the fragment never reaches a server)
  std::string startURL() const;

  // Serves until stop(); call after bind().
  void run();
  void stop();

  // Sends one event to every open event stream.
  void publish(const std::string& name, const nlohmann::json& payload);
  // The event streams open now.
  size_t openStreams() const;
  // The connections open now (event streams included), and the most there may be at once apart from
  // the streams (set from the open-file limit, again at bind() unless set here). At the cap a new
  // connection takes the place of the oldest whose head has not arrived; one whose head has arrived
  // is never closed for another.
  size_t openConnections() const;
  size_t connectionCap() const;
  void setConnectionCap(size_t cap);
  // Set before run().
  void setStreamLimits(const StreamLimits& limits);
  // Keep-alive comment interval of the event streams.
  void setPingInterval(std::chrono::milliseconds interval);
  // The time a client has to send a whole request (head and body), and to take an answer.
  void setRequestDeadline(std::chrono::milliseconds deadline);
  // The time a client has to send its request's head (2 s; never more than the request deadline).
  void setHeadDeadline(std::chrono::milliseconds deadline);
  // The bytes of answers waiting to be written (those clients have not taken yet) past which a new
  // call waits, and answers whose clients take nothing are closed (128 MiB).
  void setAnswerBytesCap(size_t bytes);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The window functions of the loopback transport: there is no window, so title, show, minimise,
// maximise and drag only record; a link is printed instead of opened; the folder picker answers
// $FERRYLINE_FAKE_FOLDER (empty: as if the user cancelled); quit calls `onQuit`.
class LoopbackShell : public Shell {
 public:
  LoopbackShell(std::shared_ptr<LoopbackServer> server, std::function<void()> onQuit);
  void setTitle(const std::string& title) override;
  void show() override {}
  void minimise() override {}
  void toggleMaximise() override {}
  void quit() override;
  void startDrag() override {}
  void openURL(const std::string& url) override;
  FolderChoice pickFolder(const std::string& title, const std::string& defaultDirectory) override;
  void emit(const std::string& name, const nlohmann::json& payload) override;

 private:
  std::shared_ptr<LoopbackServer> server_;
  std::function<void()> onQuit_;
};

}  // namespace ferry::platform

#include "platform/loopback.h"

#include <httplib.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/webfiles.h"

namespace ferry::platform {
namespace {

constexpr size_t kMaxQueuedEvents = 10000;
constexpr size_t kMaxBody = 16 * 1024 * 1024;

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

// The value of one cookie in a Cookie header, or "".
std::string cookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    size_t b = part.find_first_not_of(' ');
    if (b != std::string::npos) part.erase(0, b);
    size_t eq = part.find('=');
    if (eq != std::string::npos && part.compare(0, eq, name) == 0 && eq == name.size()) return part.substr(eq + 1);
    pos = end + 1;
  }
  return "";
}

struct Subscriber {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> messages;
  bool closed = false;
};

void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(toJsonText(body), "application/json");
}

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

struct LoopbackServer::Impl {
  std::shared_ptr<Dispatcher> dispatcher;
  std::string token;
  int port = 0;
  httplib::Server server;
  std::mutex mutex;
  std::vector<std::weak_ptr<Subscriber>> subscribers;
  bool stopping = false;
  std::atomic<bool> runEntered{false}, runExited{false}, stopRequested{false};
  std::chrono::milliseconds ping{15000};

  std::string cookieName() const { return "ferry_token_" + std::to_string(port); }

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

  // The checks every request passes before it is routed.
  httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&](const char* why) {
      sendJson(res, 403, json{{"error", why}});
      return httplib::Server::HandlerResponse::Handled;
    };
    if (!hostAllowed(req.get_header_value("Host"))) return refuse("foreign host");
    if (req.has_header("Origin") && !originAllowed(req.get_header_value("Origin"))) return refuse("foreign origin");
    if (sameToken(req.get_header_value("X-Ferry-Token"), token) ||
        sameToken(cookieValue(req.get_header_value("Cookie"), cookieName()), token))
      return httplib::Server::HandlerResponse::Unhandled;
    // Opening the page with ?token=: remember it in a cookie and drop it from the address.
    if ((req.method == "GET" || req.method == "HEAD") && req.has_param("token") &&
        sameToken(req.get_param_value("token"), token)) {
      res.set_header("Set-Cookie", cookieName() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
      res.set_header("Cache-Control", "no-store");
      // Only a path of this server: "//host" would send the browser elsewhere.
      std::string to = req.path.empty() || req.path.rfind("//", 0) == 0 ? "/" : req.path;
      res.set_redirect(to, 303);
      return httplib::Server::HandlerResponse::Handled;
    }
    return refuse("token required");
  }

  void serveFile(const httplib::Request& req, httplib::Response& res) {
    const WebFile* f = findWebFile(req.path);
    if (!f) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", f->name == "index.html" ? "no-cache" : "max-age=3600");
    res.set_content(reinterpret_cast<const char*>(f->data), f->size, std::string(f->mimeType));
  }

  void serveEvents(httplib::Response& res) {
    auto sub = std::make_shared<Subscriber>();
    sub->messages.push_back("retry: 1000\n: connected\n\n");
    {
      std::lock_guard lock(mutex);
      subscribers.erase(std::remove_if(subscribers.begin(), subscribers.end(),
                                       [](const auto& w) { return w.expired(); }),
                        subscribers.end());
      subscribers.push_back(sub);
    }
    res.set_header("Cache-Control", "no-store");
    auto interval = ping;
    res.set_chunked_content_provider("text/event-stream", [sub, interval](size_t, httplib::DataSink& sink) {
      std::deque<std::string> batch;
      {
        std::unique_lock lock(sub->mutex);
        sub->wake.wait_for(lock, interval, [&] { return sub->closed || !sub->messages.empty(); });
        if (sub->closed) return false;
        batch.swap(sub->messages);
      }
      if (batch.empty()) batch.push_back(": ping\n\n");
      for (const auto& m : batch)
        if (!sink.write(m.data(), m.size())) return false;
      return true;
    });
  }

  void serveCall(const httplib::Request& req, httplib::Response& res) {
    std::string name = req.path.substr(std::string("/call/").size());
    if (!validOperationName(name)) return sendJson(res, 404, json{{"error", "unknown operation: " + name}});
    json args = req.body.empty() ? json::array() : json::parse(req.body, nullptr, false);
    if (args.is_discarded()) return sendJson(res, 400, json{{"error", "the body is not JSON"}});
    CallOutcome out = dispatcher->invoke(name, args);
    if (out.ok) return sendJson(res, 200, json{{"result", std::move(out.result)}});
    sendJson(res, 400, json{{"error", out.error}});
  }

  void publish(const std::string& name, const json& payload) {
    std::string safeName = name;
    std::replace_if(safeName.begin(), safeName.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    std::string text = "event: " + safeName + "\ndata: " + toJsonText(payload) + "\n\n";
    std::lock_guard lock(mutex);
    for (auto& w : subscribers) {
      auto sub = w.lock();
      if (!sub) continue;
      {
        std::lock_guard l(sub->mutex);
        if (sub->messages.size() >= kMaxQueuedEvents) sub->messages.pop_front();
        sub->messages.push_back(text);
      }
      sub->wake.notify_one();
    }
  }

  void closeStreams() {
    std::lock_guard lock(mutex);
    stopping = true;
    for (auto& w : subscribers) {
      if (auto sub = w.lock()) {
        {
          std::lock_guard l(sub->mutex);
          sub->closed = true;
        }
        sub->wake.notify_all();
      }
    }
  }
};

LoopbackServer::LoopbackServer(std::shared_ptr<Dispatcher> dispatcher, std::string token)
    : impl_(std::make_shared<Impl>()) {
  impl_->dispatcher = std::move(dispatcher);
  impl_->token = std::move(token);
  Impl* impl = impl_.get();
  auto& svr = impl_->server;
  svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
  svr.set_payload_max_length(kMaxBody);
  svr.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    return impl->guard(req, res);
  });
  // Routing is done here by hand; the library's patterns only catch everything.
  svr.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/events") return impl->serveEvents(res);
    impl->serveFile(req, res);
  });
  svr.Post(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/call/", 0) == 0) return impl->serveCall(req, res);
    sendJson(res, 404, json{{"error", "not found"}});
  });
}

LoopbackServer::~LoopbackServer() { stop(); }

bool LoopbackServer::bind(const ListenAddress& address, std::string* error) {
  int port = address.port == 0 ? impl_->server.bind_to_any_port(address.host)
                               : (impl_->server.bind_to_port(address.host, address.port) ? address.port : -1);
  if (port <= 0) {
    if (error) *error = "cannot listen on " + address.host + ":" + std::to_string(address.port);
    return false;
  }
  impl_->port = port;
  return true;
}

int LoopbackServer::port() const { return impl_->port; }
const std::string& LoopbackServer::token() const { return impl_->token; }
std::string LoopbackServer::cookieName() const { return impl_->cookieName(); }

std::string LoopbackServer::startURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

void LoopbackServer::run() {
  impl_->runEntered = true;
  if (!impl_->stopRequested) impl_->server.listen_after_bind();
  impl_->runExited = true;
}

// A stop that comes while run() is entering the accept loop waits until the loop runs, so that it is
// never lost (the library's own stop does nothing before that).
void LoopbackServer::stop() {
  impl_->stopRequested = true;
  impl_->closeStreams();
  for (int i = 0; i < 500 && impl_->runEntered && !impl_->runExited && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  impl_->server.stop();
}

void LoopbackServer::publish(const std::string& name, const json& payload) { impl_->publish(name, payload); }

void LoopbackServer::setPingInterval(std::chrono::milliseconds interval) { impl_->ping = interval; }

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

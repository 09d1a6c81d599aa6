// The program's own HTTP requests (update check, reachability checks, proxy test), all through
// libcurl. A client's settings are fixed when it is built; several threads may use one client at
// once. Requests never throw: a failure comes back as an error whose text carries no secret (the
// request's address is shown with its secrets masked, proxy credentials are never part of it).
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/gocompat.h"

namespace ferry {

using Millis = std::chrono::milliseconds;

// Bodies are read up to this many bytes; a longer body is cut there (HttpResponse::complete false).
inline constexpr size_t kMaxBodyBytes = 1 << 20;
// Redirections followed before a request fails.
inline constexpr long kMaxRedirects = 10;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "HEAD"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // This request's own time limit, on top of the client's (the shorter wins); 0 = the client's.
  Millis deadline{0};
  // false: the answer's status is taken and the body is dropped unread.
  bool readBody = true;
  // Texts that must never appear in an error (a token inside the address); masked as "***".
  std::vector<std::string> secrets;
};

struct HttpResponse {
  long status = 0;        // after redirections
  std::string body;       // at most kMaxBodyBytes
  bool complete = false;  // the whole body was read
};

// How a client reaches the network.
struct HttpClientOptions {
  enum class Proxy { Direct, Fixed, Environment };
  Proxy proxyMode = Proxy::Direct;
  gocompat::URL proxy;       // for Fixed: http, https, socks5 or socks5h
  Millis timeout{30000};     // whole request, body included; 0 = none
  Millis connectTimeout{0};  // connection (and TLS handshake) limit; 0 = the library's
  Millis keepAlive{0};       // TCP keep-alive period; 0 = off
  bool pooled = false;       // keep idle connections between requests (100 in all, 90 s idle)
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request, following up to kMaxRedirects redirections. Any status is a response;
  // only a failure to get one (or a request that cannot be formed) is an error.
  HttpResponse send(const HttpRequest& request, Err* err) const;
  const HttpClientOptions& options() const { return options_; }

 private:
  struct Pool;
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// The shared client: the trimmed `proxy` setting when it parses as a URL, else the environment's
// proxy variables; 10 s per request, idle connections kept. Rebuilt when the setting changes.
// Its settings never change once returned: a caller that needs a shorter limit sets
// HttpRequest::deadline.
std::shared_ptr<const HttpClient> GetProxyClient();

// A new client: the `proxy` setting when it parses as a URL, else direct (the environment is not
// consulted); time-out = the argument when above zero, else 30 s.
std::shared_ptr<const HttpClient> getHTTPClient(std::chrono::nanoseconds timeout);

// The `proxy` setting trimmed and parsed, or nullopt when blank or not a URL.
std::optional<gocompat::URL> proxySettingURL();

// The proxy the environment names for a request to `target` (HTTP_PROXY/http_proxy for http,
// HTTPS_PROXY/https_proxy for https, NO_PROXY/no_proxy exceptions, never for localhost or a
// loopback address), or nullopt for a direct connection.
std::optional<gocompat::URL> proxyFromEnvironment(const gocompat::URL& target);

// The hosted backend's address and access key: the trimmed settings `supabaseUrl` and
// `supabaseAnonKey`, each replaced by the build's value (FRYL_SUPABASE_URL, FRYL_SUPABASE_ANON_KEY,
// empty unless the build sets them) when blank. Failed reads count as blank.
struct SupabaseCfg {
  std::string url, key;
};
SupabaseCfg getSupabaseCfg();
// The build's own values (trimmed), for the start-up step that stores them when the settings are blank.
SupabaseCfg builtinSupabaseCfg();
// The bot token of the Telegram check: the trimmed setting `telegramBotToken`, else the build's
// FRYL_TELEGRAM_BOT_TOKEN; "" when neither is set.
std::string telegramBotToken();

// Start-up step 50: supabaseUrl / supabaseAnonKey from the build when blank.
void startupHostedBackend();

// Public addresses the checks reach. Tests point them at servers on loopback.
struct NetworkEndpoints {
  std::string connectivityCheck = "https://www.gstatic.com/generate_204";  // answers 204
  std::string connectivityFallback = "https://www.cloudflare.com/";        // any home page
  std::string botApiBase = "https://api.telegram.org";
};
NetworkEndpoints networkEndpoints();
void setNetworkEndpoints(NetworkEndpoints endpoints);

// Limits of the proxy test's client (connect 5 s, keep-alive 30 s, whole request 10 s).
struct ProxyTestTimings {
  Millis connect{5000};
  Millis keepAlive{30000};
  Millis request{10000};
};
ProxyTestTimings proxyTestTimings();
void setProxyTestTimings(ProxyTestTimings timings);

// Tests: sees each request a client is asked to send, before it goes out (none when empty), so
// that a test reads the limits a caller chose.
using RequestWatcher = std::function<void(const HttpRequest&)>;
void setRequestWatcher(RequestWatcher watcher);

}  // namespace ferry

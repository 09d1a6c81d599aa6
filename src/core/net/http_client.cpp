#include "core/net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/db/settings.h"
#include "support/redact.h"

namespace ferry {
namespace {

using gocompat::URL;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Replaces every occurrence of each secret by "***".
std::string maskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3))
      text.replace(pos, s.size(), "***");
  }
  return text;
}

// "GET" -> "Get", as the method appears in the error texts of the engine's world.
std::string methodWord(const std::string& method) {
  std::string m = lower(method);
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

// ---- addresses -------------------------------------------------------------------------------

struct Ip {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
};

std::optional<Ip> parseIp(const std::string& host) {
  Ip ip;
  if (inet_pton(AF_INET, host.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, host.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    // An IPv4 address written in IPv6 form counts as that IPv4 address.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), mapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
      ip.family = AF_INET;
    }
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const Ip& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), one, 16) == 0;
}

bool sameIp(const Ip& a, const Ip& b) {
  size_t n = a.family == AF_INET ? 4 : 16;
  return a.family == b.family && std::memcmp(a.bytes.data(), b.bytes.data(), n) == 0;
}

bool inPrefix(const Ip& ip, const Ip& net, int bits) {
  if (ip.family != net.family) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" / "[v6]:port"; a text without a port gives an empty port.
std::pair<std::string, std::string> splitHostPort(const std::string& s) {
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos) return {s, ""};
    std::string port = close + 1 < s.size() && s[close + 1] == ':' ? s.substr(close + 2) : "";
    return {s.substr(1, close - 1), port};
  }
  auto colon = s.rfind(':');
  if (colon == std::string::npos || s.find(':') != colon) return {s, ""};
  return {s.substr(0, colon), s.substr(colon + 1)};
}

std::string envAny(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    if (v && *v) return v;
  }
  return "";
}

// A proxy variable's value: a URL, or a bare host[:port] read as http://host[:port].
std::optional<URL> parseProxyValue(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto u = gocompat::parseURL(value);
  if (!u || u->scheme.empty() || u->host.empty()) {
    if (auto h = gocompat::parseURL("http://" + value)) return h;
  }
  return u;
}

// Whether NO_PROXY lets a request to host:port use the proxy.
bool allowedByNoProxy(const std::string& host, const std::string& port, const std::string& noProxy) {
  auto ip = parseIp(host);
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry = lower(
        gocompat::trimSpace(noProxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    start = comma == std::string::npos ? noProxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      auto net = parseIp(entry.substr(0, slash));
      auto bits = gocompat::atoi(entry.substr(slash + 1));
      if (net && bits && *bits >= 0 && ip && inPrefix(*ip, *net, static_cast<int>(*bits))) return false;
      continue;
    }
    auto [phost, pport] = splitHostPort(entry);
    if (auto pip = parseIp(phost)) {
      if (ip && sameIp(*ip, *pip) && (pport.empty() || pport == port)) return false;
      continue;
    }
    if (phost.empty()) continue;
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool matchHost = phost[0] != '.';
    if (matchHost) phost = "." + phost;
    bool suffix = host.size() >= phost.size() && host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (matchHost && host == phost.substr(1))) && (pport.empty() || pport == port)) return false;
  }
  return true;
}

// ---- the curl side ---------------------------------------------------------------------------

struct Transfer {
  std::string body;
  bool readBody = true;
  bool dropped = false;    // body intentionally not read
  bool truncated = false;  // body longer than the limit
  bool sent = false;       // a request went out: a connection (to the proxy, when there is one) stood
};

// libcurl's trace, read only for whether anything was sent.
int onTrace(CURL*, curl_infotype type, char*, size_t, void* user) {
  if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT || type == CURLINFO_SSL_DATA_OUT)
    static_cast<Transfer*>(user)->sent = true;
  return 0;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->readBody) {
    t->dropped = true;
    return 0;  // stops the transfer; the status is already known
  }
  size_t room = kMaxBodyBytes - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// The proxy address as libcurl takes it, without credentials. socks5 hands host names to the
// proxy (as the socks5h form does).
std::string curlProxyAddress(const URL& proxy) {
  std::string scheme = lower(proxy.scheme);
  if (scheme == "socks5") scheme = "socks5h";
  return scheme + "://" + proxy.host;
}

// ---- failure texts ---------------------------------------------------------------------------
//
// The texts that callers, the journal and the page read follow the engine's world (Go's net/http):
// "dial tcp 127.0.0.1:1: connect: connection refused", "dial tcp: lookup x.invalid: no such host",
// "context deadline exceeded (Client.Timeout exceeded while awaiting headers)". A failure is
// described from libcurl's code and what the transfer reports about itself.

struct FailureFacts {
  CURLcode code = CURLE_OK;
  std::string curlText;     // libcurl's own message
  long osErrno = 0;         // errno of the last connect or transfer
  long connectCode = 0;     // a proxy's answer to CONNECT
  long proxyError = 0;      // CURLPX_* of a SOCKS failure
  bool connected = false;   // a TCP connection was made (to the proxy when there is one)
  bool gotHeaders = false;  // the answer's status line arrived
  bool resolving = false;   // the time ran out while the host was looked up
  std::string dialHost;     // the host looked up and dialled: the proxy's when there is one
  std::string dialAddr;     // what was dialled as "ip:port", else "host:port"
  std::string proxyKind;    // "", "http" (http and https proxies) or "socks"
  std::string proxyAddr;    // the proxy as "host:port"
  std::string targetAddr;   // the request's "host:port"
};

// "host:port", with brackets around an IPv6 host.
std::string joinHostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

std::string defaultPort(const URL& u) {
  if (!u.port().empty()) return u.port();
  std::string s = lower(u.scheme);
  if (s == "https") return "443";
  if (s == "http") return "80";
  return "1080";  // libcurl's port for a proxy address without one
}

// Reason phrases of the answers a proxy gives to CONNECT.
std::string connectStatusText(long code) {
  static const std::pair<long, const char*> phrases[] = {
      {400, "Bad Request"},     {401, "Unauthorized"},       {403, "Forbidden"},
      {404, "Not Found"},       {405, "Method Not Allowed"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {429, "Too Many Requests"},  {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"},        {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [c, text] : phrases)
    if (c == code) return text;
  return "unexpected status code " + std::to_string(code);
}

// A SOCKS server's refusal as the engine's SOCKS client words it.
std::string socksReplyText(long px) {
  switch (px) {
    case CURLPX_USER_REJECTED: return "username/password authentication failed";
    case CURLPX_NO_AUTH: return "no acceptable authentication methods";
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE: return "unknown error general SOCKS server failure";
    case CURLPX_REPLY_NOT_ALLOWED: return "unknown error connection not allowed by ruleset";
    case CURLPX_REPLY_NETWORK_UNREACHABLE: return "unknown error network unreachable";
    case CURLPX_REPLY_HOST_UNREACHABLE: return "unknown error host unreachable";
    case CURLPX_REPLY_CONNECTION_REFUSED: return "unknown error connection refused";
    case CURLPX_REPLY_TTL_EXPIRED: return "unknown error TTL expired";
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED: return "unknown error command not supported";
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED: return "unknown error address type not supported";
    default: return "";
  }
}

// A failure on the way to the first hop, inside the proxy's wording when there is one.
std::string viaProxy(const FailureFacts& f, const std::string& reason) {
  if (f.proxyKind == "http") return "proxyconnect tcp: " + reason;
  if (f.proxyKind == "socks") return "socks connect tcp " + f.proxyAddr + "->" + f.targetAddr + ": " + reason;
  return reason;
}

std::string connectErrnoText(long e) {
  switch (e) {
    case ECONNREFUSED: return "connect: connection refused";
    case ENETUNREACH: return "connect: network is unreachable";
    case EHOSTUNREACH: return "connect: no route to host";
    case ETIMEDOUT: return "i/o timeout";
    default: return "";
  }
}

// The first hop's name did not resolve (the request's host, or the proxy's).
std::string noSuchHost(const FailureFacts& f) {
  return viaProxy(f, "dial tcp: lookup " + f.dialHost + ": no such host");
}

struct FailureForm {
  CURLcode code;
  std::string (*text)(const FailureFacts&);  // "" = libcurl's own message
};

// The one table from libcurl's codes to the error texts; codes not in it keep libcurl's message.
const FailureForm kFailureForms[] = {
    {CURLE_COULDNT_CONNECT,
     [](const FailureFacts& f) {
       std::string why = connectErrnoText(f.osErrno);
       return why.empty() ? std::string() : viaProxy(f, "dial tcp " + f.dialAddr + ": " + why);
     }},
    {CURLE_COULDNT_RESOLVE_HOST, &noSuchHost},
    {CURLE_COULDNT_RESOLVE_PROXY, &noSuchHost},
    {CURLE_OPERATION_TIMEDOUT,
     [](const FailureFacts& f) {
       if (f.gotHeaders)
         return std::string("context deadline exceeded (Client.Timeout or context cancellation while reading body)");
       if (f.connected)
         return std::string("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
       if (f.resolving) return viaProxy(f, "dial tcp: lookup " + f.dialHost + ": i/o timeout");
       return viaProxy(f, "dial tcp " + f.dialAddr + ": i/o timeout");
     }},
    {CURLE_PROXY,
     [](const FailureFacts& f) {
       std::string why = socksReplyText(f.proxyError);
       return why.empty() ? std::string() : viaProxy(f, why);
     }},
    {CURLE_GOT_NOTHING, [](const FailureFacts&) { return std::string("EOF"); }},
    {CURLE_RECV_ERROR,
     [](const FailureFacts& f) {
       return f.osErrno == ECONNRESET ? std::string("read: connection reset by peer") : std::string();
     }},
    {CURLE_SEND_ERROR,
     [](const FailureFacts& f) {
       if (f.osErrno == EPIPE) return std::string("write: broken pipe");
       return f.osErrno == ECONNRESET ? std::string("write: connection reset by peer") : std::string();
     }},
    {CURLE_TOO_MANY_REDIRECTS,
     [](const FailureFacts&) { return "stopped after " + std::to_string(kMaxRedirects) + " redirects"; }},
    {CURLE_PEER_FAILED_VERIFICATION,
     [](const FailureFacts& f) { return "tls: failed to verify certificate: " + f.curlText; }},
};

std::string failureText(const FailureFacts& f) {
  // A proxy that refused the tunnel: its answer is the reason, whatever libcurl made of it.
  if (f.connectCode != 0 && (f.connectCode < 200 || f.connectCode > 299)) return connectStatusText(f.connectCode);
  for (const auto& form : kFailureForms) {
    if (form.code != f.code) continue;
    std::string text = form.text(f);
    if (!text.empty()) return text;
    break;
  }
  return f.curlText;
}

// ---- the steps of one request ------------------------------------------------------------------

// Why the request cannot be sent as it stands, or "".
std::string requestProblem(const HttpRequest& req, const URL& target) {
  std::string scheme = lower(target.scheme);
  if (scheme != "http" && scheme != "https") return "unsupported protocol scheme \"" + scheme + "\"";
  if (target.hostname().empty()) return "http: no Host in request URL";
  if (req.method != "GET" && req.method != "HEAD") return "unsupported method";
  for (const auto& [name, value] : req.headers) {
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return "invalid header field";
  }
  return "";
}

// The request's own options: address, redirects, headers, where the body and the trace go.
void setRequestOptions(CURL* h, const HttpRequest& req, curl_slist* headers, char* errbuf, Transfer* t) {
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Ferryline");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &onTrace);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, t);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
}

// The client's limits (the request's deadline when it is shorter), keep-alive and shared pool.
void setClientOptions(CURL* h, const HttpClientOptions& options, const HttpRequest& req, CURLSH* share) {
  Millis limit = options.timeout;
  if (req.deadline > Millis::zero() && (limit <= Millis::zero() || req.deadline < limit)) limit = req.deadline;
  if (limit > Millis::zero()) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (options.connectTimeout > Millis::zero())
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  if (options.keepAlive > Millis::zero()) {
    long secs = std::max<long>(1, static_cast<long>(options.keepAlive.count() / 1000));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (share) {
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 100L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  }
}

// The proxy is always set explicitly, so libcurl's own reading of the environment never applies.
// `address` must outlive the transfer.
void setProxyOptions(CURL* h, const std::optional<URL>& proxy, const std::string& address) {
  curl_easy_setopt(h, CURLOPT_PROXY, address.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (proxy && proxy->hasUser) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->hasPassword ? proxy->password.c_str() : "");
  }
}

// What the failed transfer reports about itself, for failureText.
FailureFacts failureFacts(CURL* h, CURLcode rc, const char* errbuf, long status, const Transfer& t, const URL& target,
                          const std::optional<URL>& proxy) {
  FailureFacts facts;
  facts.code = rc;
  facts.curlText = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  while (!facts.curlText.empty() && facts.curlText.back() == '\n') facts.curlText.pop_back();
  facts.gotHeaders = status != 0;
  facts.resolving = facts.curlText.rfind("Resolving timed out", 0) == 0;
  char* ip = nullptr;
  long port = 0, connects = 0;
  curl_off_t connectTime = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &facts.osErrno);
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &facts.connectCode);
  curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &facts.proxyError);
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectTime);
  std::string primary = ip ? ip : "";
  // A reused connection made no new one; through a proxy, libcurl counts the tunnel as part of
  // connecting, so a request sent is the sign that the first hop stood.
  facts.connected = t.sent || connectTime > 0 || (connects == 0 && !primary.empty());
  facts.targetAddr = joinHostPort(target.hostname(), defaultPort(target));
  const URL& first = proxy ? *proxy : target;
  facts.dialHost = first.hostname();
  std::string dialPort = defaultPort(first);
  if (proxy) {
    std::string kind = lower(proxy->scheme);
    facts.proxyKind = kind.rfind("socks", 0) == 0 ? "socks" : "http";
    facts.proxyAddr = joinHostPort(facts.dialHost, dialPort);
  }
  facts.dialAddr = !primary.empty() && port > 0 ? joinHostPort(primary, std::to_string(port))
                                                : joinHostPort(facts.dialHost, dialPort);
  return facts;
}

// The request's secrets and the proxy's credentials (those long enough to mask).
std::vector<std::string> maskedWords(const HttpRequest& req, const std::optional<URL>& proxy) {
  std::vector<std::string> all = req.secrets;
  if (proxy) {
    if (proxy->hasPassword && proxy->password.size() >= 3) all.push_back(proxy->password);
    if (proxy->hasUser && proxy->user.size() >= 3) all.push_back(proxy->user);
  }
  return all;
}

}  // namespace

// Connections, DNS answers and TLS sessions shared by every request of one pooled client.
struct HttpClient::Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    share = curl_share_init();
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data d, curl_lock_access, void* p) { static_cast<Pool*>(p)->locks[d].lock(); });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data d, void* p) { static_cast<Pool*>(p)->locks[d].unlock(); });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() { curl_share_cleanup(share); }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  globalInit();
  if (options_.pooled) pool_ = std::make_unique<Pool>();
}

// A client can be dropped (the shared one is replaced when the setting changes) while a request
// still runs on it: the pool lives inside the client, and the client's owners keep it alive through
// the shared_ptr for as long as they use it.
HttpClient::~HttpClient() = default;

namespace {

struct Watcher {
  std::mutex mu;
  std::shared_ptr<const RequestWatcher> watcher;
};
Watcher& watcherSlot() {
  static auto* w = new Watcher();
  return *w;
}
std::shared_ptr<const RequestWatcher> requestWatcher() {
  std::lock_guard lock(watcherSlot().mu);
  return watcherSlot().watcher;
}

}  // namespace

void setRequestWatcher(RequestWatcher watcher) {
  std::lock_guard lock(watcherSlot().mu);
  watcherSlot().watcher = watcher ? std::make_shared<const RequestWatcher>(std::move(watcher)) : nullptr;
}

HttpResponse HttpClient::send(const HttpRequest& req, Err* err) const {
  if (auto watcher = requestWatcher()) (*watcher)(req);
  HttpResponse resp;
  std::optional<URL> proxy;
  if (options_.proxyMode == HttpClientOptions::Proxy::Fixed) proxy = options_.proxy;
  auto fail = [&](const std::string& reason) {
    std::vector<std::string> words = maskedWords(req, proxy);
    std::string text =
        methodWord(req.method) + " \"" + maskSecrets(req.url, words) + "\": " + maskSecrets(reason, words);
    if (err) *err = makeError(gocompat::maskSecrets(text));
    return resp;
  };

  // 1. The address and the request must make sense; the proxy follows from the address.
  std::string perr;
  auto target = gocompat::parseURL(req.url, &perr);
  if (!target) {
    std::string reason = maskSecrets(perr.empty() ? "invalid address" : perr, maskedWords(req, proxy));
    if (err) *err = makeError(gocompat::maskSecrets(reason));
    return resp;
  }
  if (std::string problem = requestProblem(req, *target); !problem.empty()) return fail(problem);
  if (options_.proxyMode == HttpClientOptions::Proxy::Environment) proxy = proxyFromEnvironment(*target);
  // libcurl reads an address without a host as "no proxy": such a proxy must fail, not go direct.
  if (proxy && proxy->hostname().empty()) return fail("proxyconnect: proxy address has no host");

  // 2. One transfer with the request's, the client's and the proxy's options.
  CURL* h = curl_easy_init();
  if (!h) return fail("out of memory");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.readBody = req.readBody;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  setRequestOptions(h, req, headers, errbuf, &t);
  setClientOptions(h, options_, req, pool_ ? pool_->share : nullptr);
  std::string proxyAddress = proxy ? curlProxyAddress(*proxy) : "";
  setProxyOptions(h, proxy, proxyAddress);

  // 3. Run it; a failure is described from what the transfer reports (a body we stopped is none).
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  bool stoppedByUs = rc == CURLE_WRITE_ERROR && (t.dropped || t.truncated);
  FailureFacts facts;
  if (rc != CURLE_OK && !stoppedByUs) facts = failureFacts(h, rc, errbuf, status, t, *target, proxy);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);

  // 4. The answer.
  if (facts.code != CURLE_OK) return fail(failureText(facts));
  resp.status = status;
  resp.body = std::move(t.body);
  resp.complete = !t.dropped && !t.truncated;
  if (err) *err = nullptr;
  return resp;
}

std::optional<URL> proxyFromEnvironment(const URL& target) {
  std::string scheme = lower(target.scheme);
  std::string value;
  if (scheme == "https") {
    value = envAny({"HTTPS_PROXY", "https_proxy"});
  } else if (scheme == "http") {
    // Under CGI the HTTP_PROXY variable may come from a request header: not trusted there.
    const char* cgi = std::getenv("REQUEST_METHOD");
    if (cgi && *cgi) return std::nullopt;
    value = envAny({"HTTP_PROXY", "http_proxy"});
  }
  auto proxy = parseProxyValue(value);
  if (!proxy) return std::nullopt;

  std::string host = lower(target.hostname());
  std::string port = target.port();
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (host == "localhost") return std::nullopt;
  if (auto ip = parseIp(host); ip && isLoopback(*ip)) return std::nullopt;
  if (!allowedByNoProxy(host, port, envAny({"NO_PROXY", "no_proxy"}))) return std::nullopt;
  return proxy;
}

std::optional<URL> proxySettingURL() {
  std::string value = gocompat::trimSpace(database::GetConfig("proxy"));
  if (value.empty()) return std::nullopt;
  return gocompat::parseURL(value);
}

namespace {

struct SharedClient {
  std::mutex mu;
  std::shared_ptr<const HttpClient> client;
  std::string proxy;
};

SharedClient& shared() {
  static auto* s = new SharedClient();
  return *s;
}

std::mutex& endpointsMutex() {
  static auto* m = new std::mutex();
  return *m;
}
NetworkEndpoints& endpointsValue() {
  static auto* e = new NetworkEndpoints();
  return *e;
}
ProxyTestTimings& timingsValue() {
  static auto* t = new ProxyTestTimings();
  return *t;
}

}  // namespace

std::shared_ptr<const HttpClient> GetProxyClient() {
  std::string setting = gocompat::trimSpace(database::GetConfig("proxy"));
  auto& s = shared();
  std::lock_guard lock(s.mu);
  if (s.client && s.proxy == setting) return s.client;
  HttpClientOptions o;
  o.proxyMode = HttpClientOptions::Proxy::Environment;
  o.timeout = Millis(10000);
  o.connectTimeout = Millis(10000);
  o.pooled = true;
  if (!setting.empty()) {
    if (auto u = gocompat::parseURL(setting)) {
      o.proxyMode = HttpClientOptions::Proxy::Fixed;
      o.proxy = *u;
    }
  }
  s.client = std::make_shared<const HttpClient>(std::move(o));
  s.proxy = setting;
  return s.client;
}

std::shared_ptr<const HttpClient> getHTTPClient(std::chrono::nanoseconds timeout) {
  HttpClientOptions o;
  if (auto u = proxySettingURL()) {
    o.proxyMode = HttpClientOptions::Proxy::Fixed;
    o.proxy = *u;
  }
  o.timeout = timeout > std::chrono::nanoseconds::zero()
                  ? std::max(Millis(1), std::chrono::duration_cast<Millis>(timeout))
                  : Millis(30000);
  return std::make_shared<const HttpClient>(std::move(o));
}

NetworkEndpoints networkEndpoints() {
  std::lock_guard lock(endpointsMutex());
  return endpointsValue();
}
void setNetworkEndpoints(NetworkEndpoints endpoints) {
  std::lock_guard lock(endpointsMutex());
  endpointsValue() = std::move(endpoints);
}
ProxyTestTimings proxyTestTimings() {
  std::lock_guard lock(endpointsMutex());
  return timingsValue();
}
void setProxyTestTimings(ProxyTestTimings timings) {
  std::lock_guard lock(endpointsMutex());
  timingsValue() = timings;
}

}  // namespace ferry

namespace ferry {

#ifndef FRYL_SUPABASE_URL
#define FRYL_SUPABASE_URL ""
#endif
#ifndef FRYL_SUPABASE_ANON_KEY
#define FRYL_SUPABASE_ANON_KEY ""
#endif
#ifndef FRYL_TELEGRAM_BOT_TOKEN
#define FRYL_TELEGRAM_BOT_TOKEN ""
#endif

SupabaseCfg builtinSupabaseCfg() {
  return {gocompat::trimSpace(FRYL_SUPABASE_URL), gocompat::trimSpace(FRYL_SUPABASE_ANON_KEY)};
}

SupabaseCfg getSupabaseCfg() {
  SupabaseCfg builtin = builtinSupabaseCfg();
  SupabaseCfg cfg{gocompat::trimSpace(database::GetConfig("supabaseUrl")),
                  gocompat::trimSpace(database::GetConfig("supabaseAnonKey"))};
  if (cfg.url.empty()) cfg.url = builtin.url;
  if (cfg.key.empty()) cfg.key = builtin.key;
  return cfg;
}

std::string telegramBotToken() {
  std::string token = gocompat::trimSpace(database::GetConfig("telegramBotToken"));
  return token.empty() ? gocompat::trimSpace(FRYL_TELEGRAM_BOT_TOKEN) : token;
}

}  // namespace ferry

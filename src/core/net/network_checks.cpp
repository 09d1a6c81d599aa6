// TestProxy, CheckTelegramConnectivity and CheckSupabaseConnectivity: what the Settings screen and
// the status bar learn about the network. Network failures are answered in the result, never raised.
#include <chrono>
#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/args.h"
#include "core/registry.h"
#include "core/net/http_client.h"
#include "support/gocompat.h"
#include "support/redact.h"
#include "core/i18nmsg/i18nmsg.h"

namespace ferry {
namespace {

using Clock = std::chrono::steady_clock;

// Builds TestProxy's three-field answer; failures found before any request leave latency at 0.
json proxyAnswer(bool ok, const std::string& message, int64_t latency = 0) {
  return json{{"success", ok}, {"message", message}, {"latency", latency}};
}

// A bot token is the bot's id, ":" and its secret: nothing in it may change the request's path.
bool plausibleToken(const std::string& token) {
  // Each byte must be a letter, a digit, ':', '_' or '-', so a '/', '?', '#' or space makes the
  // token fail, and an empty token fails as well.
  for (unsigned char c : token)
    if (!std::isalnum(c) && c != ':' && c != '_' && c != '-') return false;
  return !token.empty();
}

}  // namespace

FERRY_OPERATION(TestProxy) {
  const std::string raw = valueText(argAt(args, 0));
  if (raw.empty()) return proxyAnswer(false, "代理地址为空");
  std::string perr;
  auto proxy = gocompat::parseURL(raw, &perr);
  if (!proxy) {
    // The parse error quotes the text, which may carry a user name and password.
    return proxyAnswer(false, "代理地址格式错误: " + gocompat::maskSecrets(perr));
  }
  std::string scheme = proxy->scheme;
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
    return proxyAnswer(false, "不支持的代理协议: " + scheme);
  proxy->scheme = scheme;

  ProxyTestTimings timings = proxyTestTimings();
  HttpClientOptions o;
  o.proxyMode = HttpClientOptions::Proxy::Fixed;
  o.proxy = *proxy;
  o.timeout = timings.request;
  o.connectTimeout = timings.connect;
  o.keepAlive = timings.keepAlive;
  // A client of its own, not pooled, built with the proxy test's limits; the shared client's
  // settings are never touched.
  HttpClient client(std::move(o));
  NetworkEndpoints endpoints = networkEndpoints();

  // Timed from before the first request, so a latency after the fallback includes the failed first
  // attempt.
  auto start = Clock::now();
  HttpRequest req;
  req.url = endpoints.connectivityCheck;
  req.readBody = false;
  Err err;
  HttpResponse resp = client.send(req, &err);
  // Only a failure to get an answer moves on to the fallback address; a bad status from the first
  // address does not.
  if (err) {
    req.url = endpoints.connectivityFallback;
    resp = client.send(req, &err);
    if (err) return proxyAnswer(false, "连接失败: " + errText(err));
  }
  int64_t latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Any status from 200 to 399 is a success, e.g. 204 from the check address; a 407 from the proxy
  // is reported with its number.
  if (resp.status >= 200 && resp.status <= 399) return proxyAnswer(true, "连接成功", latency);
  return proxyAnswer(false, "连接成功但状态码异常: " + std::to_string(resp.status), latency);
}

FERRY_OPERATION(CheckTelegramConnectivity) {
  const json& map = argMap(args);
  // Default 5 s; a number of at least 1 is capped at 86400 and floored (2.7 gives 2), while 0.5, a
  // string or a missing key keep 5.
  int64_t seconds = 5;
  if (auto it = map.find("timeout"); it != map.end() && it->is_number() && it->get<double>() >= 1)
    seconds = static_cast<int64_t>(std::floor(std::min(it->get<double>(), 86400.0)));

  // "success" stays true whenever the check ran; "connected" carries the outcome.
  json answer{{"success", true}, {"connected", false}, {"method", "bot"}};
  std::string token = telegramBotToken();
  if (token.empty()) {
    answer["message"] = i18nmsg::Key("common:errors.telegram_bot_token_missing");
    return answer;
  }
  if (!plausibleToken(token)) {
    answer["message"] = "invalid bot token";
    return answer;
  }

  HttpRequest req;
  req.url = networkEndpoints().botApiBase + "/bot" + token + "/getMe";
  req.deadline = std::chrono::seconds(seconds);
  // The token is part of the path, so it is listed to be masked in any error text.
  req.secrets = {token};
  Err err;
  HttpResponse resp = GetProxyClient()->send(req, &err);
  if (err) {
    answer["message"] = errText(err);
    return answer;
  }
  bool ok = false;
  // A cut body counts as not ok; parsing with exceptions off turns a non-JSON body into a value
  // that is not an object.
  if (resp.complete) {
    json body = json::parse(resp.body, nullptr, false);
    if (body.is_object()) {
      auto it = body.find("ok");
      ok = it != body.end() && it->is_boolean() && it->get<bool>();
    }
  }
  answer["connected"] = resp.status == 200 && ok;
  return answer;
}

FERRY_OPERATION(CheckSupabaseConnectivity) {
  SupabaseCfg cfg = getSupabaseCfg();
  if (cfg.url.empty())
    return json{
        {"success", false}, {"connected", false}, {"message", i18nmsg::Key("common:errors.supabase_url_missing")}};
  HttpRequest req;
  req.method = "HEAD";
  req.url = cfg.url;
  req.readBody = false;
  Err err;
  // A new 5 s client that uses the proxy setting or goes direct; any status counts as connected,
  // and the response itself is dropped.
  getHTTPClient(std::chrono::seconds(5))->send(req, &err);
  if (err) return json{{"success", true}, {"connected", false}, {"message", errText(err)}};
  return json{{"success", true}, {"connected", true}};
}

}  // namespace ferry

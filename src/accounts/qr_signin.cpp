// Pending QR sign-ins: the registry of end signals, the handler of the engine's lines and the wait
// loop that checks the namespace until it succeeds or the time limit passes.
#include <algorithm>
#include <map>

#include <re2/re2.h>

#include "accounts/accounts.h"
#include "core/registry.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/engine_reason.h"
#include "tdl/login.h"
#include "tdl/pty_session.h"

namespace ferry {

namespace {

struct QRSessions {
  std::mutex mu;  // never held while a signal is signalled or the engine is called
  std::map<std::string, QREndSignal> byNamespace;
};

// Created at process start and never destroyed: background wait loops may outlive everything else.
QRSessions& sessions = *new QRSessions;

std::mutex timingsMu;
QRTimings currentTimings;

}  // namespace

QRTimings qrTimings() {
  std::lock_guard<std::mutex> l(timingsMu);
  return currentTimings;
}

void setQRTimings(const QRTimings& t) {
  std::lock_guard<std::mutex> l(timingsMu);
  currentTimings = t;
}

QREndSignal startQRLoginSession(const std::string& nsIn) {
  std::string ns = gocompat::trimSpace(nsIn);
  QREndSignal old;
  {
    std::lock_guard<std::mutex> l(sessions.mu);
    if (auto it = sessions.byNamespace.find(ns); it != sessions.byNamespace.end()) {
      old = it->second;
      sessions.byNamespace.erase(it);
    }
  }
  if (old) old->close();
  auto fresh = std::make_shared<tdl::Signal>();
  std::lock_guard<std::mutex> l(sessions.mu);
  sessions.byNamespace[ns] = fresh;
  return fresh;
}

void cancelQRLoginSession(const std::string& nsIn, const QREndSignal& only) {
  std::string ns = gocompat::trimSpace(nsIn);
  QREndSignal taken;
  {
    std::lock_guard<std::mutex> l(sessions.mu);
    auto it = sessions.byNamespace.find(ns);
    if (it != sessions.byNamespace.end() && (!only || it->second == only)) {
      taken = it->second;
      sessions.byNamespace.erase(it);
    }
  }
  if (taken) taken->close();
  if (only) only->close();  // an older session is ended even when a newer one holds the entry
}

bool hasQRLoginSession(const std::string& ns) {
  std::lock_guard<std::mutex> l(sessions.mu);
  return sessions.byNamespace.count(gocompat::trimSpace(ns)) > 0;
}

void QRLoginSession::setProcess(std::shared_ptr<platform::ProcessHandle> proc) {
  bool endNow;
  {
    std::lock_guard<std::mutex> l(mu_);
    proc_ = proc;
    endNow = endRequested_;
  }
  if (endNow && proc) client_->CancelLogin(ns_, proc.get());
}

void QRLoginSession::endSignIn() {
  cancelQRLoginSession(ns_, end_);
  std::shared_ptr<platform::ProcessHandle> proc;
  {
    std::lock_guard<std::mutex> l(mu_);
    endRequested_ = true;
    proc = proc_;
  }
  // Only this sign-in's own process: a newer sign-in of the namespace is left running.
  if (proc) client_->CancelLogin(ns_, proc.get());
}

void QRLoginSession::succeeded(const std::string& line, const std::string& username) {
  int64_t count = countAccounts();
  storeSignedInAccount(ns_, {"active", ns_, "", username}, count);
  emitEvent("login:qr:success", {{"namespace", ns_}, {"line", line}});
  emitEvent("account:status", {{"namespace", ns_}, {"status", "active"}});
  endSignIn();
}

void QRLoginSession::onQRLoginLine(const std::string& raw) {
  log::print("[TDL:QR:RAW] " + raw);
  std::string t = gocompat::trimSpace(raw);
  if (t.empty()) return;
  static const RE2 esc("\x1b\\[[0-9;]*[A-Za-z]");
  std::string line = t;
  RE2::GlobalReplace(&line, esc, "");
  std::string l = tdl::lowerASCII(line);
  // A two-step password the engine wants or refuses ends this sign-in with its reason.
  if (tdl::EngineReason why = tdl::engineReason(line);
      why.key == "common:errors.password_required" || why.key == "common:errors.password_invalid") {
    emitEvent("login:qr:error", {{"namespace", ns_}, {"line", line}, {"message", why.message()}});
    endSignIn();
    return;
  }
  if (line == tdl::kPasswordPromptLine) {
    // The phone has confirmed; the engine waits for the two-step password (SubmitQRPassword), and
    // the time limit starts again for the user to give it.
    promptAtNS_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    emitEvent("login:qr:password", {{"namespace", ns_}});
    return;
  }
  static const RE2 link("(?i)(https?://\\S+|tg://\\S+)");
  std::string url;
  if (RE2::PartialMatch(line, link, &url)) {
    if (url == lastURL_) return;
    lastURL_ = url;
    emitEvent("login:qr:url", {{"namespace", ns_}, {"url", url}});
    return;
  }
  emitEvent("login:qr:output", {{"namespace", ns_}, {"line", line}});
  if (l.find("login successfully") != std::string::npos || l.find("login successful") != std::string::npos) {
    tdl::LoginSuccess s = tdl::parseLoginSuccessFromText(line);
    succeeded(line, s.found ? s.username : "");
  }
}

void QRLoginSession::waitQRLogin() {
  using clock = std::chrono::steady_clock;
  QRTimings t = qrTimings();
  auto start = clock::now();
  auto deadline = start + t.limit;
  auto nextTick = start + t.tick;
  for (;;) {
    if (end_->closed()) return;
    auto now = clock::now();
    if (int64_t at = promptAtNS_.load())
      deadline = std::max(deadline, clock::time_point(clock::duration(at)) + t.limit);
    if (now >= deadline) {
      endSignIn();
      emitEvent("login:qr:fail", {{"namespace", ns_}, {"message", i18nmsg::Key("common:errors.login_timeout")}});
      return;
    }
    if (now >= nextTick) {
      while (nextTick <= now) nextTick += t.tick;  // ticks missed during a long check are dropped
      if (client_->VerifyLogin(ns_)) continue;
      succeeded("Login successfully", "");
      return;
    }
    end_->waitFor(std::min(nextTick, deadline) - now);
  }
}

}  // namespace ferry

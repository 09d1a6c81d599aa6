// Sign-in operations: phone and code, QR code and Telegram Desktop sign-ins, and cancelling one.
// Every successful sign-in stores its account by namespace and writes its journal entry.
#include "accounts/accounts.h"
#include "platform/threads.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "core/args.h"
#include "core/purge.h"
#include "core/registry.h"
#include "core/db/journal.h"
#include "support/gocompat.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/nslock.h"
#include "tdl/login.h"
#include "tdl/pty_session.h"

namespace ferry {

using database::Account;
using i18nmsg::Key;

namespace {

void journal(const std::string& level, const std::string& key, const std::string& ns, const Err& err = nullptr) {
  json a = {{"ns", ns}};
  if (err) a["error"] = i18nmsg::ArgText(err);
  ignoreErr(database::AppendLogI18n(level, key, a, "account"), "the journal only records the sign-in steps");
}

// The folder of a desktop import as the user gave it: trailing "/" removed, a last element "tdata"
// (any case) replaced by its parent. "" when none was given.
std::string desktopFolder(const std::string& given) {
  std::string p = gocompat::trimSpace(given);
  if (p.empty()) return p;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  if (tdl::lowerASCII(last) == "tdata") p = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  return p;
}

bool entryExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

json loginDesktop(const std::shared_ptr<tdl::Client>& client, const std::string& ns, const json& m) {
  std::string folder = desktopFolder(argText(m, "desktopPath"));
  if (!folder.empty() && !entryExists(folder + "/tdata")) return failure(Key("common:errors.tdata_path_invalid"));
  tdl::LoginResult res;
  Err e = client->LoginDesktopWithOutput({"desktop", ns, folder, argText(m, "passcode")}, echoEngineLine, &res);
  if (e) return failure(errText(e));
  std::string message = res.Message;
  int64_t count = countAccounts();
  storeSignedInAccount(ns, {"checking", ns, folder, ""}, count);
  startAccountCheck(client, ns, 0);
  return success({{"message", message}, {"namespace", ns}});
}

json loginQR(const std::shared_ptr<tdl::Client>& client, const std::string& ns, const json& m) {
  std::string password = argText(m, "password");
  auto session = std::make_shared<QRLoginSession>(ns, client, startQRLoginSession(ns));
  std::shared_ptr<platform::ProcessHandle> proc;
  Err e = client->StartQRLogin(
      ns, password, [session](const std::string& line) { session->onQRLoginLine(line); }, &proc);
  if (e) {
    cancelQRLoginSession(ns, session->endSignal());
    return failure(errText(e));
  }
  session->setProcess(proc);
  if (Err e = platform::startThread([session] { session->waitQRLogin(); })) {
    // Nobody would wait for the scan: the sign-in ends now and says why.
    if (proc) ignoreErr(proc->kill(), "a child that has already ended needs no signal");
    cancelQRLoginSession(ns, session->endSignal());
    return failure(errText(e));
  }
  return success({{"qrReady", true}, {"namespace", ns}});
}

}  // namespace

FERRY_OPERATION(Login) {
  const json& m = argMap(args);
  std::string type = argText(m, "loginType");
  std::string ns = gocompat::trimSpace(argText(m, "namespace"));
  if ((type == "desktop" || type == "qr") && ns.empty()) return failure("messages.enter_namespace");
  if (type == "code") return success({{"needInput", "phone_code"}, {"namespace", ns}});
  if (type != "desktop" && type != "qr") return failure(Key("common:errors.unsupported_login_type"));
  if (!tdl::isPlainNamespace(ns)) return failure(Key(tdl::kNamespaceInvalidKey));
  auto client = tdl::NewClient();
  return type == "desktop" ? loginDesktop(client, ns, m) : loginQR(client, ns, m);
}

FERRY_OPERATION(SubmitPhoneLogin) {
  const json& m = argMap(args);
  std::string ns = gocompat::trimSpace(argText(m, "namespace"));
  if (ns.empty()) return failure("messages.enter_namespace");
  if (!tdl::isPlainNamespace(ns)) return failure(Key(tdl::kNamespaceInvalidKey));
  if (Err e = tdl::NewClient()->SubmitPhone(ns, argText(m, "phone"))) {
    journal("error", "account_code_send_failed", ns, e);
    return failure(errText(e));
  }
  journal("info", "account_code_sent", ns);
  return success({{"namespace", ns}});
}

FERRY_OPERATION(SubmitCodeLogin) {
  const json& m = argMap(args);
  std::string ns = gocompat::trimSpace(argText(m, "namespace"));
  if (ns.empty()) return failure("messages.enter_namespace");
  if (!tdl::isPlainNamespace(ns)) return failure(Key(tdl::kNamespaceInvalidKey));
  int64_t count = countAccounts();
  std::string userId, username;
  if (Err e = tdl::NewClient()->SubmitCode(ns, argText(m, "code"), argText(m, "password"), &userId, &username)) {
    journal("error", "account_login_failed", ns, e);
    return failure(errText(e));
  }
  storeSignedInAccount(ns, {"active", ns, "", gocompat::isBlank(username) ? "" : username}, count);
  journal("info", "account_login_success", ns);
  return success({{"namespace", ns}});
}

// The two-step password of a QR sign-in whose engine asks for it (login:qr:password): one line,
// written to the engine's terminal within a limit, never to its command line. A wrong one ends the
// sign-in with login:qr:error; an engine whose terminal does not take it is ended.
FERRY_OPERATION(SubmitQRPassword) {
  const json& m = argMap(args);
  std::string ns = gocompat::trimSpace(argText(m, "namespace"));
  if (ns.empty()) return failure("messages.enter_namespace");
  std::string password = argText(m, "password");
  if (gocompat::isBlank(password)) return failure("messages.2fa_required");
  auto client = tdl::NewClient();
  if (Err e = client->AnswerLoginPrompt(ns, password)) {
    if (auto k = i18nmsg::asError(e); k && k->key() == "common:errors.qr_password_not_taken") {
      cancelQRLoginSession(ns);
      client->CancelLogin(ns);
    }
    return failure(errText(e));
  }
  return success({{"namespace", ns}});
}

FERRY_OPERATION(CancelLogin) {
  std::string ns = gocompat::trimSpace(valueText(argAt(args, 0)));
  auto client = tdl::NewClient();
  cancelQRLoginSession(ns);
  client->CancelLogin(ns);
  return success();
}

}  // namespace ferry

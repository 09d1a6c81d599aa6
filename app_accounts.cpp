// The account operations of the application object: sign-in, the account list and the current
// account, session checks, removal with the account's data, cancelling a sign-in, chat lists.
#include "app_accounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "app_args.h"
#include "app_downloads.h"
#include "app_registry.h"
#include "internal/database/journal.h"
#include "internal/gocompat/gocompat.h"
#include "internal/i18nmsg/i18nmsg.h"
#include "internal/nslock/nslock.h"
#include "internal/tdl/login.h"
#include "internal/tdl/pty_session.h"

namespace ferry {

using database::Account;
using i18nmsg::Key;

namespace {


// Appends an "account" journal entry under key. Its arguments always carry the namespace, and also
// the error's detail text when err is set.
void journal(const std::string& level, const std::string& key, const std::string& ns, const Err& err = nullptr) {
  json a = {{"ns", ns}};
  if (err) a["error"] = i18nmsg::Detail(err);
  database::AppendLogI18n(level, key, a, "account");
}

// The folder of a desktop import as the user gave it: trailing "/" removed, a last element "tdata"
// (any case) replaced by its parent. "" when none was given.
std::string desktopFolder(const std::string& given) {
  std::string p = gocompat::trimSpace(given);
  if (p.empty()) return p;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  // Example: " /home/u/tdata/ " trims to "/home/u/tdata", whose last element "tdata" gives
  // "/home/u". "tdata" alone gives "." and "/tdata" gives "/".
  if (tdl::lowerASCII(last) == "tdata") p = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  return p;
}

// True when stat succeeds on path, whatever kind of entry it is. Any stat failure counts as
// absent.
bool entryExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

json loginDesktop(const std::shared_ptr<tdl::Client>& client, const std::string& ns, const json& m) {
  std::string folder = desktopFolder(argText(m, "desktopPath"));
  // An empty folder skips the tdata check and is passed to the engine as given. A non-empty one
  // must contain a "tdata" entry before the engine is started.
  if (!folder.empty() && !entryExists(folder + "/tdata")) return failure(Key("common:errors.tdata_path_invalid"));
  tdl::LoginResult res;
  Err e = client->LoginDesktopWithOutput({"desktop", ns, folder, argText(m, "passcode")}, echoEngineLine, &res);
  std::string message = res.Message;
  // An engine error whose detail still reports a completed import is taken as success, with the
  // stock success message in place of the engine's.
  if (e) {
    if (!tdl::importSucceeded(i18nmsg::Detail(e))) return failure(errText(e));
    message = Key("common:auth.login_success");
  }
  // The count is read before storeSignedInAccount adds this namespace. The row starts as
  // "checking" with the import folder and no username. The check then passes 0 where
  // VerifyAccountStatus passes the account's row id.
  int64_t count = countAccounts();
  storeSignedInAccount(ns, {"checking", ns, folder, ""}, count);
  startAccountCheck(client, ns, 0);
  return success({{"message", message}, {"namespace", ns}});
}

json loginQR(const std::shared_ptr<tdl::Client>& client, const std::string& ns, const json& m) {
  std::string password = argText(m, "password");
  // startQRLoginSession registers the session before the engine starts, so engine lines reach it.
  // If the start fails, the session is cancelled with its own end signal.
  auto session = std::make_shared<QRLoginSession>(ns, client, startQRLoginSession(ns));
  std::shared_ptr<platform::ProcessHandle> proc;
  Err e = client->StartQRLogin(
      ns, password, [session](const std::string& line) { session->onQRLoginLine(line); }, &proc);
  if (e) {
    cancelQRLoginSession(ns, session->endSignal());
    return failure(errText(e));
  }
  // The process handle is known only after the start returns. The detached thread holds a shared
  // pointer to the session, so it stays alive after this operation has already answered qrReady.
  session->setProcess(proc);
  std::thread([session] { session->waitQRLogin(); }).detach();
  return success({{"qrReady", true}, {"namespace", ns}});
}

}  // namespace

FERRY_OPERATION(Login) {
  const json& m = argMap(args);
  std::string type = argText(m, "loginType");
  std::string ns = gocompat::trimSpace(argText(m, "namespace"));
  // Checks run in this order: desktop and qr need a namespace; code answers at once that a phone
  // code is needed (the later submit operations check the namespace); other types fail; only then
  // is the namespace checked for a plain form.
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
  // Both outcomes of sending the phone number leave a journal entry: account_code_send_failed with
  // the error, or account_code_sent.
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
  // The count is read before SubmitCode, so it reflects the accounts that existed before this
  // sign-in.
  int64_t count = countAccounts();
  std::string userId, username;
  if (Err e = tdl::NewClient()->SubmitCode(ns, argText(m, "code"), argText(m, "password"), &userId, &username)) {
    journal("error", "account_login_failed", ns, e);
    return failure(errText(e));
  }
  // The row is stored as "active" without an import folder. A blank username is stored as "", a
  // non-blank one untrimmed.
  storeSignedInAccount(ns, {"active", ns, "", gocompat::trimSpace(username).empty() ? "" : username}, count);
  journal("info", "account_login_success", ns);
  return success({{"namespace", ns}});
}

FERRY_OPERATION(GetAccounts) {
  auto db = database::handle();
  if (!db) return failure(errText(database::notInitialized()));
  json list = json::array();
  // Newest accounts come first, and the statement is built once. A row-reading error discards the
  // rows already collected.
  static const std::string sql = Account::table().selectAll() + " ORDER BY created_at DESC";
  if (Err e = db->each(sql, {}, [&](const database::Row& r) { list.push_back(Account::fromRow(r).toJson()); }))
    return failure(errText(e));
  return success({{"accounts", list}});
}

FERRY_OPERATION(SetCurrentAccount) {
  // The namespace is used untrimmed here, unlike in the sign-in operations.
  std::string ns = argText(argMap(args), "namespace");
  if (ns.empty()) return failure("namespace required");
  if (Err e = setCurrentAccount(ns)) return failure(errText(e));
  return success();
}

FERRY_OPERATION(VerifyAccountStatus) {
  const json& m = argMap(args);
  Account a;
  auto db = database::handle();
  // A positive accountId selects the row by id; otherwise the namespace is required. A missing
  // database, a query error or no row all answer account_missing.
  if (argNumber(m, "accountId") > 0) {
    std::vector<database::Row> rows;
    static const std::string sql = Account::table().selectAll() + " WHERE id = ?";
    if (!db || db->query(sql, {static_cast<int64_t>(argId(m, "accountId"))}, rows) || rows.empty())
      return failure(Key("common:errors.account_missing"));
    a = Account::fromRow(rows.front());
  } else {
    std::string ns = argText(m, "namespace");
    if (gocompat::trimSpace(ns).empty()) return failure(Key("common:errors.account_id_required"));
    if (!findAccountByNamespace(ns, &a)) return failure(Key("common:errors.account_missing"));
  }
  // The status is set to "checking" and the event sent before the check starts. The update's
  // result does not stop the operation.
  if (db)
    db->exec("UPDATE accounts SET status = 'checking', updated_at = ? WHERE id = ?",
             {database::dbTime(database::now()), static_cast<int64_t>(a.ID)});
  emitEvent("account:status", {{"namespace", a.Namespace}, {"status", "checking"}});
  startAccountCheck(tdl::NewClient(), a.Namespace, a.ID);
  return success();
}

FERRY_OPERATION(DeleteAccount) {
  std::string ns = argText(argMap(args), "namespace");
  if (ns.empty()) return failure(Key("common:errors.namespace_required"));
  if (!database::handle()) return failure(Key("common:errors.database_not_initialized"));
  Account a;
  // The account row must exist and the namespace must not be held by another job before anything
  // is removed.
  if (!findAccountByNamespace(ns, &a)) return failure(Key("common:errors.account_row_not_found"));
  if (nslock::IsBusy(ns)) return failure(Key("common:errors.namespace_busy"));
  auto client = tdl::NewClient();
  tdl::consoleLine("[DeleteAccount] namespace=" + ns);
  // Engine logout and storage removal happen only for a plain namespace. Their failures are only
  // written to the console, so database rows are purged even when storage removal failed.
  if (tdl::isPlainNamespace(ns)) {
    client->Logout(ns);  // its result is not looked at
    Err re;
    std::string removed = removeEngineStorage(ns, &re);
    if (re)
      tdl::consoleLine("[DeleteAccount] storage removal failed: " + errText(re));
    else if (!removed.empty())
      tdl::consoleLine("[DeleteAccount] removed " + removed);
  }
  Err pe;
  purgeCounts counts = purgeAccountData(database::handle(), a.ID, &pe);
  // A purge error fails the operation, possibly after the engine storage is already gone.
  if (pe) return failure(Key("common:errors.account_purge_failed", {{"error", errText(pe)}}));
  tdl::consoleLine("[DeleteAccount] account " + std::to_string(a.ID) + " (" + ns + ") purged: tasks=" +
                   std::to_string(counts.Tasks) + " items=" + std::to_string(counts.Items) +
                   " monitorRules=" + std::to_string(counts.MonitorRules));
  // The counts of deleted tasks, items and monitor rules go back to the caller as JSON.
  json purged;
  to_json(purged, counts);
  return success({{"purged", purged}});
}

FERRY_OPERATION(CancelLogin) {
  // The namespace comes from the first positional argument, not a map, and is not validated. The
  // QR session is cancelled before the engine's own login, and the answer is always success.
  std::string ns = gocompat::trimSpace(valueText(argAt(args, 0)));
  auto client = tdl::NewClient();
  cancelQRLoginSession(ns);
  client->CancelLogin(ns);
  return success();
}

FERRY_OPERATION(Logout) {
  std::string ns = argText(argMap(args), "namespace");
  if (gocompat::trimSpace(ns).empty()) return failure(Key("common:errors.namespace_required"));
  // The account row is deleted only after the engine logout succeeded; a missing database skips
  // the deletion.
  if (Err e = tdl::NewClient()->Logout(ns)) return failure(errText(e));
  if (auto db = database::handle()) db->exec("DELETE FROM accounts WHERE namespace = ?", {ns});
  return success();
}

FERRY_OPERATION(TestCurrentUsers) {
  std::string ns = argText(argMap(args), "namespace");
  if (gocompat::trimSpace(ns).empty()) return failure(Key("common:errors.namespace_required"));
  if (!tdl::isPlainNamespace(ns)) return failure(Key(tdl::kNamespaceInvalidKey));
  tdl::consoleLine("[TestCurrentUsers] namespace=" + ns);
  // Runs the engine's chat listing for the namespace with its output echoed. Only success or the
  // error comes back, not the chats.
  tdl::Output o = tdl::NewClient()->Run({"chat", "ls", "-n", ns}, echoEngineLine);
  if (o.err) {
    tdl::consoleLine("[TestCurrentUsers] failed: " + errText(o.err));
    return failure(errText(o.err));
  }
  return success();
}

FERRY_OPERATION(GetChats) {
  std::string ns = argText(argMap(args), "namespace");
  if (ns.empty()) return failure(Key("common:errors.namespace_required"));
  std::vector<tdl::ChatListItem> chats;
  if (Err e = tdl::NewClient()->GetChats(ns, &chats)) return failure(errText(e));
  auto db = database::handle();
  json out = json::array();
  static const std::string byChatID = database::Chat::table().selectAll() + " WHERE chat_id = ?";
  // Each engine chat is saved by chat_id. New chats are inserted as received; stored ones take the
  // engine's non-empty name and type, a non-zero member count and always its UpdatedAt. Example:
  // engine name "" and 0 members against stored "News" and 12 answer "News" and 12.
  for (const auto& c : chats) {
    database::Chat row;
    row.ChatID = c.ChatID;
    row.Name = c.Name;
    row.Type = c.Type;
    row.MembersCount = c.MembersCount;
    row.UpdatedAt = c.UpdatedAt;
    if (db) {
      std::vector<database::Row> rows;
      if (!db->query(byChatID, {c.ChatID}, rows)) {
        if (rows.empty()) {
          database::insertRecord(*db, row);  // storage failures are ignored
        } else {
          database::Chat stored = database::Chat::fromRow(rows.front());
          if (!c.Name.empty()) stored.Name = c.Name;
          if (!c.Type.empty()) stored.Type = c.Type;
          if (c.MembersCount != 0) stored.MembersCount = c.MembersCount;
          stored.UpdatedAt = c.UpdatedAt;
          // The merged row is answered only when the update succeeded. Otherwise, and on any query
          // failure or missing database, the engine's values are answered.
          if (!database::updateRecord(*db, stored)) row = stored;
        }
      }
    }
    out.push_back(row.toJson());
  }
  return success({{"chats", out}});
}

}  // namespace ferry

// Account records: storing by namespace, the current account, background session checks and the
// removal of an account's engine storage.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "accounts/accounts.h"
#include "platform/threads.h"
#include "core/registry.h"
#include "core/db/accounts_queries.h"
#include "core/db/db.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "tdl/login.h"
#include "platform/folders.h"

namespace ferry {

using database::Account;

// Returns true only when the lookup succeeds and finds a row, and `out` is written only then. With
// no row, `err` receives the lookup's empty Err, so a false return with a clear `err` means "no
// such account".
bool findAccountByNamespace(const std::string& ns, Account* out, Err* err) {
  auto db = database::handle();
  if (!db) {
    if (err) *err = database::notInitialized();
    return false;
  }
  std::optional<Account> found;
  Err e = database::findAccountRecord(*db, ns, found);
  if (err) *err = e;
  if (e || !found) return false;
  if (out) *out = std::move(*found);
  return true;
}

// An existing row keeps any field whose listed value is empty, so a call listing only Status
// leaves Name, SessionPath and Username as stored. A new row copies all four values, empty ones
// included.
Err storeAccountByNamespace(const std::string& ns, const AccountValues& v, Account* stored) {
  auto db = database::handle();
  if (!db) return database::notInitialized();
  Account a;
  Err e;
  // A lookup error is returned at once rather than treated as "no row", which keeps a failed
  // lookup from inserting a second row for the namespace.
  if (!findAccountByNamespace(ns, &a, &e)) {
    if (e) return e;
    a = Account{};
    a.Namespace = ns;
    a.Status = v.Status;
    a.Name = v.Name;
    a.SessionPath = v.SessionPath;
    a.Username = v.Username;
    e = database::insertRecord(*db, a);
  } else {
    if (!v.Status.empty()) a.Status = v.Status;
    if (!v.Name.empty()) a.Name = v.Name;
    if (!v.SessionPath.empty()) a.SessionPath = v.SessionPath;
    if (!v.Username.empty()) a.Username = v.Username;
    e = database::updateRecord(*db, a);
  }
  // `stored` is written only when the insert or update succeeded.
  if (!e && stored) *stored = a;
  return e;
}

int64_t countAccounts() {
  auto db = database::handle();
  if (!db) return 0;
  int64_t n = 0;
  // A failed count reads as 0, the same as an empty table.
  if (database::countAccountRecords(*db, n)) return 0;
  return n;
}

Err setCurrentAccount(const std::string& ns) {
  auto db = database::handle();
  if (!db) return database::notInitialized();
  return database::markCurrentAccount(*db, ns);
}

// The caller takes `countBefore` before this store, so 0 means the account being stored is the
// first one.
void storeSignedInAccount(const std::string& ns, const AccountValues& v, int64_t countBefore) {
  ignoreErr(storeAccountByNamespace(ns, v), "the sign-in has succeeded; the record is written again at the next one");
  if (countBefore == 0)
    ignoreErr(setCurrentAccount(ns), "the first account is taken as the current one when none is marked");
}

void startAccountCheck(std::shared_ptr<tdl::Client> client, const std::string& ns, uint64_t accountId) {
  // The thread holds its own copies of the client pointer, the namespace and the id, so it may
  // outlive the caller.
  if (Err e = platform::startThread([client, ns, accountId] {
        std::string status = client->VerifyLogin(ns) ? "inactive" : "active";
        if (auto db = database::handle()) {
          Err e = accountId > 0 ? database::setAccountStatusById(*db, accountId, status)
                                : database::setAccountStatusByNamespace(*db, ns, status);
          ignoreErr(e, "the page learns the status from the event below; the next check stores it again");
        }
        // The event is emitted even when no database is open and nothing was stored.
        emitEvent("account:status", {{"namespace", ns}, {"status", status}});
      }))
    log::warn("account %s: no thread for its check (%s); the status stays until the next one", ns.c_str(),
              errText(e).c_str());
}

void echoEngineLine(const std::string& line) {
  std::string t = gocompat::trimSpace(line);
  if (!t.empty()) log::print(t);
}

std::string removeEngineStorage(const std::string& ns, Err* err) {
  if (err) *err = nullptr;
  std::string home = platform::homeDir();
  // For home "/home/u" and ns "main" the target is "/home/u/.tdl/data/main".
  if (home.empty() || !tdl::isPlainNamespace(ns)) return "";
  std::filesystem::path dir = std::filesystem::path(home) / ".tdl" / "data" / ns;
  struct stat st;
  // lstat rather than stat, so a dangling link still counts as present and is removed.
  if (::lstat(dir.c_str(), &st) != 0) return "";  // nothing there
  std::error_code ec;
  // remove_all never follows links: a link is removed itself, its target stays.
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    if (err) *err = makeError(ec.message());
    return "";
  }
  return dir.string();
}

}  // namespace ferry

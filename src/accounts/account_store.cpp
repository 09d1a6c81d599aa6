// Account records: storing by namespace, the current account, background session checks and the
// removal of an account's engine storage.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "accounts/accounts.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "tdl/login.h"
#include "platform/folders.h"

namespace ferry {

using database::Account;

bool findAccountByNamespace(const std::string& ns, Account* out, Err* err) {
  auto db = database::handle();
  if (!db) {
    if (err) *err = database::notInitialized();
    return false;
  }
  std::vector<database::Row> rows;
  static const std::string sql = Account::table().selectAll() + " WHERE namespace = ? ORDER BY id LIMIT 1";
  Err e = db->query(sql, {ns}, rows);
  if (err) *err = e;
  if (e || rows.empty()) return false;
  if (out) *out = Account::fromRow(rows.front());
  return true;
}

Err storeAccountByNamespace(const std::string& ns, const AccountValues& v, Account* stored) {
  auto db = database::handle();
  if (!db) return database::notInitialized();
  Account a;
  Err e;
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
  if (!e && stored) *stored = a;
  return e;
}

int64_t countAccounts() {
  auto db = database::handle();
  if (!db) return 0;
  std::vector<database::Row> rows;
  if (db->query("SELECT COUNT(*) AS n FROM accounts", {}, rows) || rows.empty()) return 0;
  return rows.front().integer("n");
}

Err setCurrentAccount(const std::string& ns) {
  auto db = database::handle();
  if (!db) return database::notInitialized();
  std::string now = database::dbTime(database::now());
  return db->transaction([&]() -> Err {
    if (Err e = db->exec("UPDATE accounts SET is_current = 0, updated_at = ?", {now})) return e;
    return db->exec("UPDATE accounts SET is_current = 1, updated_at = ? WHERE namespace = ?", {now, ns});
  });
}

void storeSignedInAccount(const std::string& ns, const AccountValues& v, int64_t countBefore) {
  storeAccountByNamespace(ns, v);  // a failure to store is not reported
  if (countBefore == 0) setCurrentAccount(ns);
}

void startAccountCheck(std::shared_ptr<tdl::Client> client, const std::string& ns, uint64_t accountId) {
  std::thread([client, ns, accountId] {
    std::string status = client->VerifyLogin(ns) ? "inactive" : "active";
    if (auto db = database::handle()) {
      std::string now = database::dbTime(database::now());
      if (accountId > 0)
        db->exec("UPDATE accounts SET status = ?, updated_at = ? WHERE id = ?",
                 {status, now, static_cast<int64_t>(accountId)});
      else
        db->exec("UPDATE accounts SET status = ?, updated_at = ? WHERE namespace = ?", {status, now, ns});
    }
    emitEvent("account:status", {{"namespace", ns}, {"status", status}});
  }).detach();
}

void echoEngineLine(const std::string& line) {
  std::string t = gocompat::trimSpace(line);
  if (!t.empty()) log::print(t);
}

std::string removeEngineStorage(const std::string& ns, Err* err) {
  if (err) *err = nullptr;
  std::string home = platform::homeDir();
  if (home.empty() || !tdl::isPlainNamespace(ns)) return "";
  std::filesystem::path dir = std::filesystem::path(home) / ".tdl" / "data" / ns;
  struct stat st;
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

/*
 * Runs fixed statements on the accounts table through an open Db, each returning the handle's Err,
 * null on success. Look-ups go through findOne, which turns only the first returned row into an
 * Account. Updates stamp updated_at with dbTime(now()), taken once per call.
 */
#include "core/db/accounts_queries.h"

#include <vector>

namespace ferry::database {

namespace {
// out is cleared first, so a failed query or an empty result both leave it empty.
Err findOne(Db& db, const std::string& sql, const std::vector<Value>& params, std::optional<Account>& out) {
  out.reset();
  std::vector<Row> rows;
  if (Err e = db.query(sql, params, rows)) return e;
  if (!rows.empty()) out = Account::fromRow(rows.front());
  return nullptr;
}
}  // namespace

Err findAccountRecord(Db& db, const std::string& ns, std::optional<Account>& out) {
  // Built once, on the first call, from the table's select list; ORDER BY id makes the lowest id
  // win when a namespace has several rows.
  static const std::string sql = Account::table().selectAll() + " WHERE namespace = ? ORDER BY id LIMIT 1";
  return findOne(db, sql, {ns}, out);
}

Err findAccountRecordById(Db& db, uint64_t id, std::optional<Account>& out) {
  static const std::string sql = Account::table().selectAll() + " WHERE id = ?";
  return findOne(db, sql, {static_cast<int64_t>(id)}, out);
}

Err countAccountRecords(Db& db, int64_t& n) {
  n = 0;
  std::vector<Row> rows;
  if (Err e = db.query("SELECT COUNT(*) AS n FROM accounts", {}, rows)) return e;
  // n stays 0 when the count returns no row.
  if (!rows.empty()) n = rows.front().integer("n");
  return nullptr;
}

Err markCurrentAccount(Db& db, const std::string& ns) {
  // One time for both updates, so cleared and newly current rows carry the same updated_at.
  std::string at = dbTime(now());
  // Inside one transaction a failure of either update rolls back both; an unknown namespace leaves
  // every record not current.
  return db.transaction([&]() -> Err {
    if (Err e = db.exec("UPDATE accounts SET is_current = 0, updated_at = ?", {at})) return e;
    return db.exec("UPDATE accounts SET is_current = 1, updated_at = ? WHERE namespace = ?", {at, ns});
  });
}

Err setAccountStatusById(Db& db, uint64_t id, const std::string& status) {
  return db.exec("UPDATE accounts SET status = ?, updated_at = ? WHERE id = ?",
                 {status, dbTime(now()), static_cast<int64_t>(id)});
}

Err setAccountStatusByNamespace(Db& db, const std::string& ns, const std::string& status) {
  return db.exec("UPDATE accounts SET status = ?, updated_at = ? WHERE namespace = ?", {status, dbTime(now()), ns});
}

Err deleteAccountRecords(Db& db, const std::string& ns) {
  return db.exec("DELETE FROM accounts WHERE namespace = ?", {ns});
}

Err deleteAccountById(Db& db, int64_t id, int64_t* removed) {
  return db.exec("DELETE FROM accounts WHERE id = ?", {id}, removed);
}

}  // namespace ferry::database

// The statements on the accounts table: finding a record by namespace or id, counting, marking the
// current account, setting an account's status and removing a record. Each works on an open handle
// and returns the database's error.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/db/db.h"
#include "core/db/models.h"

namespace ferry::database {

// The first record (lowest id) of the namespace; `out` is empty when there is none.
Err findAccountRecord(Db& db, const std::string& ns, std::optional<Account>& out);
// The record of an id; `out` is empty when there is none.
Err findAccountRecordById(Db& db, uint64_t id, std::optional<Account>& out);
Err countAccountRecords(Db& db, int64_t& n);
// The namespace's records become the current ones, every other record stops being current, in one
// transaction.
Err markCurrentAccount(Db& db, const std::string& ns);
Err setAccountStatusById(Db& db, uint64_t id, const std::string& status);
Err setAccountStatusByNamespace(Db& db, const std::string& ns, const std::string& status);
Err deleteAccountRecords(Db& db, const std::string& ns);

// The account row with the id (removed is 0 when there was none).
Err deleteAccountById(Db& db, int64_t id, int64_t* removed);

}  // namespace ferry::database

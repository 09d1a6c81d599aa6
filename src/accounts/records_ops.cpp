// Account records as the page sees them: the list, the current account, session checks, removal
// with the account's data, sign-out, the session probe of every account and chat lists.
#include "accounts/accounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "core/args.h"
#include "core/purge.h"
#include "core/registry.h"
#include "core/db/accounts_queries.h"
#include "core/db/journal.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "core/i18nmsg/i18nmsg.h"
#include "tdl/nslock.h"
#include "tdl/login.h"
#include "tdl/pty_session.h"

namespace ferry {

using database::Account;
using i18nmsg::Key;

FERRY_OPERATION(GetAccounts) {
  auto db = database::handle();
  if (!db) return failure(errText(database::notInitialized()));
  json list = json::array();
  static const std::string sql = Account::table().selectAll() + " ORDER BY created_at DESC";
  if (Err e = db->each(sql, {}, [&](const database::Row& r) { list.push_back(Account::fromRow(r).toJson()); }))
    return failure(errText(e));
  return success({{"accounts", list}});
}

FERRY_OPERATION(SetCurrentAccount) {
  std::string ns = argText(argMap(args), "namespace");
  if (ns.empty()) return failure("namespace required");
  if (Err e = setCurrentAccount(ns)) return failure(errText(e));
  return success();
}

FERRY_OPERATION(VerifyAccountStatus) {
  const json& m = argMap(args);
  Account a;
  auto db = database::handle();
  if (argNumber(m, "accountId") > 0) {
    std::optional<Account> found;
    if (!db || database::findAccountRecordById(*db, argId(m, "accountId"), found) || !found)
      return failure(Key("common:errors.account_missing"));
    a = std::move(*found);
  } else {
    std::string ns = argText(m, "namespace");
    if (gocompat::isBlank(ns)) return failure(Key("common:errors.account_id_required"));
    if (!findAccountByNamespace(ns, &a)) return failure(Key("common:errors.account_missing"));
  }
  if (db)
    ignoreErr(database::setAccountStatusById(*db, a.ID, "checking"),
              "the check goes on and stores the status it finds");
  emitEvent("account:status", {{"namespace", a.Namespace}, {"status", "checking"}});
  startAccountCheck(tdl::NewClient(), a.Namespace, a.ID);
  return success();
}

FERRY_OPERATION(DeleteAccount) {
  std::string ns = argText(argMap(args), "namespace");
  if (ns.empty()) return failure(Key("common:errors.namespace_required"));
  if (!database::handle()) return failure(Key("common:errors.database_not_initialized"));
  Account a;
  if (!findAccountByNamespace(ns, &a)) return failure(Key("common:errors.account_row_not_found"));
  if (nslock::IsBusy(ns)) return failure(Key("common:errors.namespace_busy"));
  auto client = tdl::NewClient();
  log::print("[DeleteAccount] namespace=" + ns);
  if (tdl::isPlainNamespace(ns)) {
    ignoreErr(client->Logout(ns), "the account's engine storage is removed next, signed out or not");
    Err re;
    std::string removed = removeEngineStorage(ns, &re);
    if (re)
      log::print("[DeleteAccount] storage removal failed: " + errText(re));
    else if (!removed.empty())
      log::print("[DeleteAccount] removed " + removed);
  }
  Err pe;
  purgeCounts counts = purgeAccountData(database::handle(), a.ID, &pe);
  if (pe) return failure(Key("common:errors.account_purge_failed", {{"error", errText(pe)}}));
  log::print("[DeleteAccount] account " + std::to_string(a.ID) + " (" + ns +
             ") purged: tasks=" + std::to_string(counts.Tasks) + " items=" + std::to_string(counts.Items) +
             " monitorRules=" + std::to_string(counts.MonitorRules));
  json purged;
  to_json(purged, counts);
  return success({{"purged", purged}});
}

FERRY_OPERATION(Logout) {
  std::string ns = argText(argMap(args), "namespace");
  if (gocompat::isBlank(ns)) return failure(Key("common:errors.namespace_required"));
  if (Err e = tdl::NewClient()->Logout(ns)) return failure(errText(e));
  if (auto db = database::handle())
    if (Err e = database::deleteAccountRecords(*db, ns)) return failure(errText(e));
  return success();
}

FERRY_OPERATION(TestCurrentUsers) {
  std::string ns = argText(argMap(args), "namespace");
  if (gocompat::isBlank(ns)) return failure(Key("common:errors.namespace_required"));
  if (!tdl::isPlainNamespace(ns)) return failure(Key(tdl::kNamespaceInvalidKey));
  log::print("[TestCurrentUsers] namespace=" + ns);
  tdl::Output o = tdl::NewClient()->Run({"chat", "ls", "-n", ns}, echoEngineLine);
  if (o.err) {
    log::print("[TestCurrentUsers] failed: " + errText(o.err));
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
          ignoreErr(database::insertRecord(*db, row),
                    "the chat list is shown from the engine's answer; the stored copy "
                    "is written again at the next refresh");
        } else {
          database::Chat stored = database::Chat::fromRow(rows.front());
          if (!c.Name.empty()) stored.Name = c.Name;
          if (!c.Type.empty()) stored.Type = c.Type;
          if (c.MembersCount != 0) stored.MembersCount = c.MembersCount;
          stored.UpdatedAt = c.UpdatedAt;
          if (!database::updateRecord(*db, stored)) row = stored;
        }
      }
    }
    out.push_back(row.toJson());
  }
  return success({{"chats", out}});
}

}  // namespace ferry

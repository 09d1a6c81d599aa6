/*
 * Reads and writes the monitoring rules in monitor_configs, plus lookups in accounts and chats,
 * each as one statement through Db's query, exec or each. Failures come back as the Err from Db,
 * and nullptr means success. readRule and readRules return rules without their account, so a
 * caller that needs it calls readRuleAccount afterwards. The statements in readRules and
 * deleteOrphanRules are built once, on the first call, and kept in function statics.
 */
#include "core/db/rules_queries.h"

#include "core/db/statuses.h"

namespace ferry::database {

Err readRule(Db& db, uint64_t id, MonitorConfig* out) {
  std::vector<Row> rows;
  if (Err e = db.query(MonitorConfig::table().selectAll() + " WHERE id = ?", {int64_t(id)}, rows)) return e;
  // A missing rule is an error here, while storedChatNameType treats a missing chat as success.
  if (rows.empty()) return makeError("record not found");
  *out = MonitorConfig::fromRow(rows[0]);
  return nullptr;
}

Err readRules(Db& db, bool enabledOnly, std::vector<MonitorConfig>* out) {
  // There is no ORDER BY here, so enabled rules come back in whatever order the database returns
  // them.
  static const std::string kEnabled = MonitorConfig::table().selectAll() + " WHERE enabled = 1";
  static const std::string kAll = MonitorConfig::table().selectAll() + " ORDER BY created_at DESC";
  // Rows are appended to *out without clearing it first, so anything already in the vector stays
  // in front of them.
  return db.each(enabledOnly ? kEnabled : kAll, {}, [&](const Row& r) { out->push_back(MonitorConfig::fromRow(r)); });
}

void readRuleAccount(Db& db, MonitorConfig& rule) {
  // Account id 0 means the rule has no account: no query runs and rule.account is left as it is.
  if (rule.AccountID == 0) return;
  std::vector<Row> rows;
  // An account that cannot be read counts as none: the job then reports the rule without one.
  if (db.query(Account::table().selectAll() + " WHERE id = ?", {int64_t(rule.AccountID)}, rows) || rows.empty()) return;
  rule.account = Account::fromRow(rows[0]);
}

Err setRuleStatus(Db& db, uint64_t id, std::string_view status) {
  return db.exec("UPDATE monitor_configs SET status = ? WHERE id = ?", {std::string(status), int64_t(id)});
}

Err setRuleEnabled(Db& db, uint64_t id, bool enabled) {
  return db.exec("UPDATE monitor_configs SET enabled = ? WHERE id = ?", {int64_t(enabled), int64_t(id)});
}

Err stopRule(Db& db, uint64_t id) {
  // Both columns change in one statement, so no reader sees the rule disabled but not yet idle.
  return db.exec("UPDATE monitor_configs SET enabled = 0, status = 'idle' WHERE id = ?", {int64_t(id)});
}

Err deleteRule(Db& db, uint64_t id) { return db.exec("DELETE FROM monitor_configs WHERE id = ?", {int64_t(id)}); }

Err setRuleCheckedAt(Db& db, uint64_t id, const std::string& at) {
  return db.exec("UPDATE monitor_configs SET last_check_at = ? WHERE id = ?", {at, int64_t(id)});
}

Err advanceRuleBaseline(Db& db, uint64_t id, const std::string& at, const std::string& latestId) {
  return db.exec("UPDATE monitor_configs SET last_check_at = ?, latest_message_id = ?, status = 'idle' WHERE id = ?",
                 {at, latestId, int64_t(id)});
}

Err setRuleChat(Db& db, uint64_t id, const std::string& chatNumericId, const std::string& latestId,
                const std::string& at) {
  return db.exec(
      "UPDATE monitor_configs SET chat_numeric_id = ?, latest_message_id = ?, last_check_at = ? WHERE id = ?",
      {chatNumericId, latestId, at, int64_t(id)});
}

Err refreshRuleChat(Db& db, uint64_t id, const std::string& at, const std::string& chatNumericId,
                    const std::string& latestId) {
  // Each CASE checks its bound text and keeps the stored column when that text is empty, which is
  // why each of the two values is bound twice. For example, chatNumericId "" with latestId "57"
  // leaves chat_numeric_id as it is, sets latest_message_id to "57", and always writes
  // last_check_at.
  return db.exec(
      "UPDATE monitor_configs SET last_check_at = ?, "
      "chat_numeric_id = CASE WHEN ? <> '' THEN ? ELSE chat_numeric_id END, "
      "latest_message_id = CASE WHEN ? <> '' THEN ? ELSE latest_message_id END WHERE id = ?",
      {at, chatNumericId, chatNumericId, latestId, latestId, int64_t(id)});
}

Err countSavedRules(Db& db, uint64_t accountId, uint64_t exceptId, int64_t* n) {
  std::vector<Row> rows;
  // The chat_id '__saved__' marks a Saved Messages rule, and the `id <> ?` test leaves out the
  // rule being saved.
  if (Err e = db.query("SELECT COUNT(*) AS n FROM monitor_configs WHERE account_id = ? AND chat_id = '__saved__' "
                       "AND id <> ?",
                       {int64_t(accountId), int64_t(exceptId)}, rows))
    return e;
  *n = rows.empty() ? 0 : rows[0].integer("n");
  return nullptr;
}

Err accountExists(Db& db, uint64_t id, bool* exists) {
  std::vector<Row> rows;
  *exists = false;
  // An id of 0 answers false without a query.
  if (id == 0) return nullptr;
  if (Err e = db.query("SELECT id FROM accounts WHERE id = ?", {int64_t(id)}, rows)) return e;
  *exists = !rows.empty();
  return nullptr;
}

Err storedChatNameType(Db& db, const std::string& chatId, std::string* name, std::string* type) {
  std::vector<Row> rows;
  if (Err e = db.query("SELECT name, type FROM chats WHERE chat_id = ? LIMIT 1", {chatId}, rows)) return e;
  // When no chat row matches, *name and *type are left untouched and no error is returned.
  if (rows.empty()) return nullptr;
  *name = rows[0].text("name");
  *type = rows[0].text("type");
  return nullptr;
}

Err updateRuleSettings(Db& db, const MonitorConfig& cfg, uint64_t id, const std::string& at, bool moved,
                       int64_t* changed) {
  // moved is bound to both CASEs: when it is true, the learnt chat id and baseline are blanked,
  // and otherwise they are kept. *changed is 0 when no rule has the id.
  return db.exec(
      "UPDATE monitor_configs SET account_id = ?, chat_id = ?, chat_name = ?, chat_type = ?, enabled = ?, "
      "file_types = ?, max_file_size = ?, skip_duplicate = ?, download_replies = ?, updated_at = ?, "
      "chat_numeric_id = CASE WHEN ? THEN '' ELSE chat_numeric_id END, "
      "latest_message_id = CASE WHEN ? THEN '' ELSE latest_message_id END WHERE id = ?",
      {int64_t(cfg.AccountID), cfg.ChatID, cfg.ChatName, cfg.ChatType, int64_t(cfg.Enabled), cfg.FileTypes,
       cfg.MaxFileSize, int64_t(cfg.SkipDuplicate), int64_t(cfg.DownloadReplies), at, int64_t(moved), int64_t(moved),
       int64_t(id)},
      changed);
}

// ---- account removal, start-up purge and start-up ----

Err deleteOrphanRules(Db& db, int64_t* deleted) {
  // This removes rules whose account id is null, 0 or not found in accounts.
  static const std::string kSql = "DELETE FROM monitor_configs WHERE " + noAccountSql("monitor_configs");
  return db.exec(kSql, {}, deleted);
}

Err deleteAccountRules(Db& db, int64_t accountId, int64_t* deleted) {
  return db.exec("DELETE FROM monitor_configs WHERE account_id = ?", {accountId}, deleted);
}

Err setEveryRuleIdle(Db& db, const std::string& at) {
  // `IS NOT` also matches a NULL status, so such rows become idle as well.
  return db.exec("UPDATE monitor_configs SET status = 'idle', updated_at = ? WHERE status IS NOT 'idle'", {at});
}

Err clearEnabledRuleBaselines(Db& db, const std::string& at) {
  // Disabled rules keep their latest_message_id.
  return db.exec("UPDATE monitor_configs SET latest_message_id = '', updated_at = ? WHERE enabled = 1", {at});
}

}  // namespace ferry::database

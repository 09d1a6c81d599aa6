// The statements over monitor_configs (the monitoring rules) that the monitor runs: status,
// enabled flag, the chat's baseline and the time of the last check, the checks a save makes, the
// save itself and the removal.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/db.h"
#include "core/db/models.h"

namespace ferry::database {

// One rule ("record not found" when no rule has the id); every rule, newest first by creation, or
// only the enabled ones in the order the database returns them. Rules come without their account.
Err readRule(Db& db, uint64_t id, MonitorConfig* out);
Err readRules(Db& db, bool enabledOnly, std::vector<MonitorConfig>* out);
// The rule's account (left as it is when there is none with the rule's account id).
void readRuleAccount(Db& db, MonitorConfig& rule);

Err setRuleStatus(Db& db, uint64_t id, std::string_view status);
Err setRuleEnabled(Db& db, uint64_t id, bool enabled);
// Disabled and idle: the rule's chat is gone.
Err stopRule(Db& db, uint64_t id);
Err deleteRule(Db& db, uint64_t id);
// The time of the last check (a database time text).
Err setRuleCheckedAt(Db& db, uint64_t id, const std::string& at);
// The baseline moved to latestId after a job, the rule idle.
Err advanceRuleBaseline(Db& db, uint64_t id, const std::string& at, const std::string& latestId);
// The first reading of the chat: its numeric id and latest message id.
Err setRuleChat(Db& db, uint64_t id, const std::string& chatNumericId, const std::string& latestId,
                const std::string& at);
// A later reading: each of the two kept as it is when the reading has none.
Err refreshRuleChat(Db& db, uint64_t id, const std::string& at, const std::string& chatNumericId,
                    const std::string& latestId);
// The number of the account's Saved Messages rules other than `exceptId`.
Err countSavedRules(Db& db, uint64_t accountId, uint64_t exceptId, int64_t* n);
// Whether an account has the id.
Err accountExists(Db& db, uint64_t id, bool* exists);
// The chat's stored name and type (left as they are when the chat is not stored).
Err storedChatNameType(Db& db, const std::string& chatId, std::string* name, std::string* type);
// Writes the rule's settings; moved: the chat or account changed, so the learnt chat id and
// baseline are cleared. `changed` gets the number of rows written.
Err updateRuleSettings(Db& db, const MonitorConfig& cfg, uint64_t id, const std::string& at, bool moved,
                       int64_t* changed);

// ---- account removal, start-up purge and start-up ----

Err deleteOrphanRules(Db& db, int64_t* deleted);
Err deleteAccountRules(Db& db, int64_t accountId, int64_t* deleted);
// At start: every rule not idle becomes idle, and the baselines of the enabled rules are cleared.
Err setEveryRuleIdle(Db& db, const std::string& at);
Err clearEnabledRuleBaselines(Db& db, const std::string& at);

}  // namespace ferry::database

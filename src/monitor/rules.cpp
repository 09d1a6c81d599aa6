// Monitor rule operations of the page (list, save, delete, switch on and off, cancel) and the
// start-up and shut-down steps of the monitor service.
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/app.h"
#include "core/args.h"
#include "monitor/rules.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/journal.h"
#include "core/db/models.h"
#include "core/db/rules_queries.h"
#include "core/db/settings.h"
#include "platform/threads.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "core/i18nmsg/i18nmsg.h"
#include "monitor/monitor.h"
#include "tdl/client.h"
#include "tdl/login.h"
#include "tdl/saved_messages.h"
#include "platform/folders.h"
#include "platform/loopback.h"

namespace ferry {

using database::AppendLogI18n;
using i18nmsg::Key;

namespace {

namespace fs = std::filesystem;

// Every entry is filed under "monitor"; a failure to store it is dropped rather than returned, so
// callers never fail because of the journal.
void journal(const std::string& level, const std::string& key, const json& args) {
  ignoreErr(AppendLogI18n(level, key, args, "monitor"), "a journal entry that cannot be stored has nowhere else to go");
}

// Each byte goes through unsigned char before std::tolower, which keeps bytes above 127 out of the
// negative range that tolower must not receive.
std::string lowerTrim(const std::string& s) {
  std::string t = gocompat::trimSpace(s);
  for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// The rule as the page sees it: the chat reference normalised, Saved Messages named as such.
json ruleJson(database::MonitorConfig cfg) {
  // The rule arrives by value, so normalising here and overriding the Saved Messages fields never
  // change the caller's copy.
  cfg.ChatID = tdl::NormalizeChatID(cfg.ChatID);
  if (cfg.ChatID == "__saved__") {
    cfg.ChatName = "Saved Messages";
    cfg.ChatType = "saved";
    cfg.DownloadReplies = false;
  }
  return cfg.toJson();
}

// A real directory, a missing entry (false, no error) or a refusal for anything else.
Err plainDirectory(const fs::path& p, bool* exists) {
  // lstat rather than stat, so a symbolic link is reported as a link and its target is never
  // examined.
  struct stat st {};
  *exists = false;
  // Any lstat failure, not only a missing entry, leaves exists false with no error, so the caller
  // stops quietly.
  if (::lstat(p.c_str(), &st) != 0) return nullptr;
  if (S_ISLNK(st.st_mode)) return makeError(p.string() + ": a symbolic link is not followed");
  if (!S_ISDIR(st.st_mode)) return makeError(p.string() + ": not a directory");
  *exists = true;
  return nullptr;
}

// Removes ~/.tdl/data/<element> with everything in it; links are removed, never followed.
Err removeRuleFolder(const fs::path& home, const std::string& element, fs::path* path) {
  // Both ancestors are checked before anything is removed, so a linked .tdl or data folder never
  // leads removal outside the home folder.
  fs::path tdlDir = home / ".tdl", dataDir = tdlDir / "data";
  *path = dataDir / element;
  bool exists = false;
  // A missing .tdl or data folder returns no error with *path already set, so the caller journals
  // success for a folder that was never there.
  if (Err e = plainDirectory(tdlDir, &exists); e || !exists) return e;
  if (Err e = plainDirectory(dataDir, &exists); e || !exists) return e;
  std::error_code ec;
  // remove_all on a missing path removes nothing and sets no error.
  fs::remove_all(*path, ec);  // a link itself is removed, not its target
  if (ec) return makeError("remove " + path->string() + ": " + ec.message());
  return nullptr;
}

// After switching a rule on: the chat's newest message becomes its baseline.
void probeAfterEnable(uint64_t id) {
  database::MonitorConfig cfg;
  // A rule that cannot be loaded, or has no account or chat, gets no probe; its baseline waits for
  // the loop.
  if (monitor::loadRule(id, &cfg) || cfg.AccountID == 0 || cfg.ChatID.empty()) return;
  auto db = database::handle();
  tdl::LatestChatInfo info =
      tdl::NewClient()->GetLatestChatInfo(cfg.account.Namespace, cfg.ChatID, 5, database::GetConfig("proxy"));
  // With a failed probe or no database nothing is stored or sent.
  if (info.err || !db) return;
  // One timestamp serves both the stored check time and the event, so the page and the database
  // agree.
  database::Time now = database::now();
  ignoreErr(database::refreshRuleChat(*db, id, database::dbTime(now), info.chatID, info.latestID),
            "the first check of the rule reads the chat again");
  emitEvent("monitor:config:update", {{"id", id},
                                      {"chatNumericId", info.chatID},
                                      {"latestMessageId", info.latestID},
                                      {"lastCheckAt", database::jsonTime(now)}});
  journal("info", "monitor_init", {{"chatNum", info.chatID}, {"latest", info.latestID}, {"chat", cfg.ChatName}});
}

}  // namespace

// Nothing is sent while the application has no shell context.
void emitMonitorEvent(const std::string& name, const json& payload) {
  if (auto shell = app().ctx()) shell->emit(name, payload);
}

// The variable's value is trimmed first; a value that does not parse, or parses to zero or less,
// keeps the fallback.
std::chrono::nanoseconds monitorIntervalFromEnvironment(std::chrono::nanoseconds fallback) {
  const char* v = std::getenv("FERRY_MONITOR_INTERVAL");
  if (!v) return fallback;
  auto d = gocompat::parseDuration(gocompat::trimSpace(v));
  if (!d || d->count() <= 0) return fallback;
  return *d;
}

FERRY_OPERATION(GetMonitorConfigs) {
  std::vector<database::MonitorConfig> rules;
  // With enabledOnly false every rule is listed, not just enabled ones.
  if (Err e = monitor::loadRules(false, &rules)) return failure(errText(e));
  json configs = json::array();
  for (const auto& r : rules) configs.push_back(ruleJson(r));
  return success({{"configs", configs}});
}

FERRY_OPERATION(SaveMonitorConfig) {
  const json& m = argMap(args);
  // A key only counts when present and of the expected JSON kind; a number sent as text fails the
  // check.
  auto has = [&](const char* k, auto test) { return m.contains(k) && test(m[k]); };
  auto isNumber = [](const json& v) { return v.is_number(); };
  auto isText = [](const json& v) { return v.is_string(); };
  auto isBool = [](const json& v) { return v.is_boolean(); };
  // Every required argument with its kind, else nothing is written.
  if (!has("accountId", isNumber) || !has("maxFileSize", isNumber) || !has("chatId", isText) ||
      !has("fileTypes", isText) || !has("enabled", isBool))
    return failure(Key("common:errors.invalid_parameters"));
  auto db = database::handle();
  if (!db) return failure(Key("common:errors.database_not_initialized"));

  // An id of 0 means a new rule (inserted below); any other id updates that rule.
  uint64_t id = argId(m, "id");
  database::MonitorConfig cfg;
  cfg.AccountID = argId(m, "accountId");
  // Normalising before the empty check refuses a reference that normalises to nothing.
  cfg.ChatID = tdl::NormalizeChatID(m["chatId"].get<std::string>());
  if (cfg.ChatID.empty()) return failure(Key("common:errors.invalid_parameters"));
  bool accountKnown = false;
  if (Err e = database::accountExists(*db, cfg.AccountID, &accountKnown)) return failure(errText(e));
  if (!accountKnown) return failure(Key("common:errors.account_missing"));
  if (has("chatName", isText)) cfg.ChatName = m["chatName"].get<std::string>();
  if (has("chatType", isText)) cfg.ChatType = m["chatType"].get<std::string>();
  // Decided after normalisation, so every form that normalises to "__saved__" is treated as Saved
  // Messages.
  bool saved = cfg.ChatID == "__saved__";
  cfg.Enabled = m["enabled"].get<bool>();
  cfg.FileTypes = m["fileTypes"].get<std::string>();
  cfg.MaxFileSize = argInt(m, "maxFileSize");
  if (has("skipDuplicate", isBool)) cfg.SkipDuplicate = m["skipDuplicate"].get<bool>();
  if (has("downloadReplies", isBool)) cfg.DownloadReplies = m["downloadReplies"].get<bool>();
  // Saved Messages always gets a fixed name and type and no replies, whatever the page sent.
  if (saved) {
    cfg.ChatName = "Saved Messages";
    cfg.ChatType = "saved";
    cfg.DownloadReplies = false;
    int64_t others = 0;
    if (Err e = database::countSavedRules(*db, cfg.AccountID, id, &others))
      return failure(Key("common:errors.monitor_count_check_failed", {{"error", errText(e)}}));
    // Any count above zero refuses the save, keeping one Saved Messages rule per account.
    if (others > 0) return failure(Key("common:errors.saved_messages_monitor_exists"));
  }
  // Blank name or type are filled from the stored chat data; a name still blank falls back to the
  // chat reference itself.
  if (gocompat::isBlank(cfg.ChatName) || gocompat::isBlank(cfg.ChatType)) {
    std::string name, type;
    if (Err e = database::storedChatNameType(*db, cfg.ChatID, &name, &type)) return failure(errText(e));
    if (gocompat::isBlank(cfg.ChatName)) cfg.ChatName = name;
    if (gocompat::isBlank(cfg.ChatType)) cfg.ChatType = type;
    if (gocompat::isBlank(cfg.ChatName)) cfg.ChatName = cfg.ChatID;
  }

  if (id > 0) {
    database::MonitorConfig old;
    if (monitor::loadRule(id, &old)) return failure(Key("common:errors.config_not_found"));
    // Another chat or account: what was learnt about the old chat no longer applies.
    bool moved = tdl::NormalizeChatID(old.ChatID) != cfg.ChatID || old.AccountID != cfg.AccountID;
    std::string now = database::dbTime(database::now());
    int64_t changed = 0;
    Err e = database::updateRuleSettings(*db, cfg, id, now, moved, &changed);
    if (e) return failure(errText(e));
    // Zero changed rows means the rule vanished between the load and the update.
    if (changed == 0) return failure(Key("common:errors.config_not_found"));
    // Set so the reload below reads the updated row.
    cfg.ID = id;
  } else {
    // New rules always start idle, whatever status the arguments implied.
    cfg.Status = "idle";
    if (Err e = database::insertRecord(*db, cfg)) return failure(errText(e));
  }
  journal("info", "monitor_config_saved", {{"chat", cfg.ChatName}, {"type", cfg.ChatType}});
  database::MonitorConfig stored;
  // When the reload fails the reply carries the values just saved instead.
  if (monitor::loadRule(cfg.ID, &stored)) stored = cfg;
  return success({{"message", Key("common:status.save_success")}, {"config", stored.toJson()}});
}

FERRY_OPERATION(DeleteMonitorConfig) {
  uint64_t id = argId(argMap(args), "id");
  if (id == 0) return failure(Key("common:errors.config_id_invalid"));
  database::MonitorConfig cfg;
  if (Err e = monitor::loadRule(id, &cfg))
    return failure(Key("common:errors.config_not_found_detail", {{"error", errText(e)}}));
  // Trimmed and lower-cased, so " Downloading " also blocks the delete.
  if (lowerTrim(cfg.Status) == "downloading") return failure(Key("common:errors.monitor_downloading_delete"));

  // The rule's storage folder: one plain element under ~/.tdl/data, only for a checked namespace.
  std::string home = platform::homeDir();
  std::string ns = gocompat::trimSpace(cfg.account.Namespace);
  // Example: rule 7 of namespace "work" removes ~/.tdl/data/monitor_work_7; an empty namespace
  // gives monitor__7. Any other namespace leaves the folder alone.
  if (!home.empty() && (ns.empty() || tdl::isPlainNamespace(ns))) {
    fs::path path;
    Err e = removeRuleFolder(home, "monitor_" + ns + "_" + std::to_string(id), &path);
    // A failed removal is only journalled; the rule is still deleted.
    if (e)
      journal("warning", "monitor_clean_storage_failed", {{"path", path.string()}, {"error", errText(e)}});
    else
      journal("info", "monitor_clean_storage_success", {{"path", path.string()}});
  }
  // Checked after the folder step, so with no database the folder may already be gone while the
  // rule stays.
  auto db = database::handle();
  if (!db) return failure(Key("common:errors.database_not_initialized"));
  if (Err e = database::deleteRule(*db, id)) return failure(errText(e));
  journal("info", "monitor_config_deleted", {{"id", id}});
  return success({{"message", Key("common:status.delete_success")}});
}

FERRY_OPERATION(ToggleMonitor) {
  const json& m = argMap(args);
  uint64_t id = argId(m, "id");
  if (id == 0) return failure(Key("common:errors.config_id_invalid"));
  bool enabled = argBool(m, "enabled");
  auto db = database::handle();
  if (!db) return failure(Key("common:errors.database_not_initialized"));
  if (Err e = database::setRuleEnabled(*db, id, enabled)) return failure(errText(e));
  // The probe runs on its own thread so the operation answers without waiting for the chat
  // request.
  if (enabled)
    if (Err e = platform::startThread([id] { probeAfterEnable(id); }))
      log::warn("monitor %llu: no probe thread (%s): the next check takes the baseline", (unsigned long long)id,
                errText(e).c_str());
  journal("info", enabled ? "monitor_enabled" : "monitor_disabled", {{"id", id}});
  return success({{"message", Key(enabled ? "common:status.monitor_enabled" : "common:status.monitor_disabled")}});
}

FERRY_OPERATION(CancelMonitorDownload) {
  const json& m = argMap(args);
  // Ids are cut toward zero; a negative one names no rule.
  double raw = argNumber(m, "id");
  // Example: 3.7 becomes 3; 0.4 truncates to 0 and is refused as invalid; a missing or non-number
  // id is refused too.
  if (!m.contains("id") || !m["id"].is_number() || std::trunc(raw) == 0)
    return failure(Key("common:errors.config_id_invalid"));
  // A negative id maps to UINT64_MAX.
  uint64_t id = raw < 0 ? UINT64_MAX : uint64_t(std::trunc(raw));
  database::MonitorConfig cfg;
  // The rule must exist before the service is asked to cancel it.
  if (monitor::loadRule(id, &cfg)) return failure(Key("common:errors.config_not_found"));
  if (Err e = monitor::NewService()->CancelMonitor(id)) return failure(errText(e));
  // Disabling keeps the next pass from queuing the rule again; a failure here is only logged and
  // the cancel still succeeds.
  if (auto db = database::handle())
    if (Err e = database::setRuleEnabled(*db, id, false))
      log::warn("monitor %llu: cancelled but not disabled: %s", (unsigned long long)id, errText(e).c_str());
  // Sent even when disabling failed, so the page may show disabled while the stored rule stays
  // enabled.
  emitEvent("monitor:config:update", {{"id", id}, {"enabled", false}, {"status", "idle"}});
  return success();
}

// Routes monitor job events to the shell emitter; before this runs, jobs emit nothing.
FERRY_STARTUP_STEP(80, monitorEventHook) { monitor::setEmitEvent(emitMonitorEvent); }

FERRY_STARTUP_STEP(90, startMonitorService) {
  // Browser tests on the loopback transport may shorten the interval; the window keeps the default.
  if (std::dynamic_pointer_cast<platform::LoopbackShell>(app().ctx())) {
    auto t = monitor::timings();
    t.interval = monitorIntervalFromEnvironment(t.interval);
    monitor::setTimings(t);
  }
  // NewService makes the process-wide service on first use; Start does nothing if the loop already
  // runs.
  monitor::NewService()->Start();
}

// Stops the check loop at shut-down through the same process-wide service.
FERRY_SHUTDOWN_STEP(20, stopMonitorService) { monitor::NewService()->Stop(); }

}  // namespace ferry

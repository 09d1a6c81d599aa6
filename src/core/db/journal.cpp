/*
 * Stores log entries: AppendLog drops debug entries unless the debug setting is "true", inserts
 * the entry, then counts rows and deletes the oldest surplus beyond kKeep. AppendLogI18n wraps a
 * key and its arguments as JSON text and sends it down the same path.
 */
#include "core/db/journal.h"

#include <cctype>

#include "core/db/db.h"
#include "core/db/models.h"
#include "core/db/settings.h"
#include "support/gocompat.h"
#include "core/i18nmsg/i18nmsg.h"

namespace ferry::database {

namespace {
// Rows kept after each append: a count of 5003 deletes the 3 oldest by created_at, with ties
// broken by id.
constexpr int64_t kKeep = 5000;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

Err AppendLog(const std::string& level, const std::string& message, const std::string& source) {
  // The level is trimmed and lower-cased, so " DEBUG " is dropped too.
  if (lower(gocompat::trimSpace(level)) == "debug" && gocompat::trimSpace(GetConfig("debug")) != "true") return nullptr;
  auto db = handle();
  if (!db) return notInitialized();
  LogEntry e{0, level, message, source, now()};
  if (Err err = insertRecord(*db, e)) return err;
  std::vector<Row> rows;
  if (Err err = db->query("SELECT COUNT(*) AS n FROM log_entries", {}, rows)) return err;
  // An empty result counts as zero rows, so nothing is deleted.
  int64_t count = rows.empty() ? 0 : rows[0].integer("n");
  if (count <= kKeep) return nullptr;
  // The oldest surplus goes in one statement; the ids never travel as bound values.
  return db->exec(
      "DELETE FROM log_entries WHERE id IN "
      "(SELECT id FROM log_entries ORDER BY created_at ASC, id ASC LIMIT ?)",
      {count - kKeep});
}

Err AppendLogI18n(const std::string& level, const std::string& key, const nlohmann::json& args,
                  const std::string& source) {
  // Arguments that are not an object become an empty object.
  nlohmann::json obj = {{"key", key}, {"args", args.is_object() ? args : nlohmann::json::object()}};
  std::string message;
  // If the JSON cannot be written, the bare key is stored.
  if (!gocompat::tryMarshal(obj, message)) message = key;
  return AppendLog(level, message, source);
}

}  // namespace ferry::database

// Journal operations of the page: the newest entries, and the page's own log lines (not kept).
#include "core/args.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "core/db/models.h"
#include "core/i18nmsg/i18nmsg.h"

namespace ferry {

FERRY_OPERATION(GetLogs) {
  auto db = database::handle();
  if (!db) return failure(i18nmsg::Key("common:errors.database_not_initialized"));
  json logs = json::array();
  static const std::string sql = database::LogEntry::table().selectAll() + " ORDER BY id DESC LIMIT 1000";
  Err err = db->each(sql, {}, [&](const database::Row& r) { logs.push_back(database::LogEntry::fromRow(r).toJson()); });
  if (err) return failure(errText(err));
  return success({{"logs", logs}});
}

FERRY_OPERATION(WriteLog) {
  const json& m = argMap(args);
  auto it = m.find("message");
  if (it == m.end() || !it->is_string() || it->get<std::string>().empty())
    return failure(i18nmsg::Key("common:errors.log_message_required"));
  return success();
}

}  // namespace ferry

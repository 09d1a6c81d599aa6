// Start-up data maintenance: tasks left running by a crash are paused, rows of removed accounts are
// purged; and the purge of one account's rows when it is removed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace ferry::database {
class Db;
}

namespace ferry {

using json = nlohmann::json;

// Start-up step 63: tasks left downloading, preparing or checking comments become "paused" with the
// restart message; their downloading items "paused".
Err recoverInterruptedDownloads(const std::shared_ptr<database::Db>& db);

struct purgeCounts {
  int64_t Tasks = 0;
  int64_t Items = 0;
  int64_t MonitorRules = 0;
};
void to_json(json& j, const purgeCounts& c);
purgeCounts purgeOrphanedData(const std::shared_ptr<database::Db>& db, Err* err);
// Deletes the account and every row of it in one transaction; "record not found" (and nothing
// deleted) when no account has that id.
purgeCounts purgeAccountData(const std::shared_ptr<database::Db>& db, uint64_t accountId, Err* err);
// A batch keeps its temporary export file (its path in stats_json) while a resume may read it. This
// removes the files of batch tasks in a status no resume starts from (completed,
// completed_with_failures, failed, cancelled, superseded), of the one task or of all when taskId is
// empty, and clears their record. The purges remove the files of the tasks they delete.
void removeSpentExportFiles(const std::shared_ptr<database::Db>& db, const std::string& taskId = "");
// Removes a recorded export file: only a regular file of this user named "FRY-export-*".
void removeExportFile(const std::string& recorded);
// Start-up: removes from the program's own temporary folder (platform::programTempDir) what runs
// of an earlier process left there when it ended without removing them (a crash): its export files
// ("FRY-*.json") that no task records, the folders of its comment exports ("FRY-replies-*",
// "FRY-monitor-replies-*"), and comment exports written straight into the folder
// ("tdl-reply-*.json"). Only files and folders of this user, never through a link; the shared
// temporary folder is never looked at. The database is read only when the folder holds such files.
void removeLeftTemporaryFiles(const std::shared_ptr<database::Db>& db);
// The error of purgeAccountData for a missing account: one fixed value, text "record not found".
Err ErrRecordNotFound();

}  // namespace ferry

// Opening the database at start-up: data folder, one-time copy of the legacy database, open,
// additive migration and the default settings.
#pragma once
#include <memory>
#include <string>

#include "core/db/db.h"

namespace ferry::database {

// Opens ~/.ferry/ferry.db into the shared handle. Errors: "创建数据目录失败: ...",
// "连接数据库失败: ..." (handle stays empty) and "迁移表结构失败: ..." (handle set).
Err InitDB();

// Creates missing tables, adds missing columns and indexes; never drops anything.
Err migrate(Db& db);

// Copies the legacy database into `dbPath` through SQLite's backup API: into a temporary file beside
// it, renamed into place only when the copy is complete. A failed copy leaves no file at `dbPath`.
Err copyLegacyDatabase(const std::string& legacyPath, const std::string& dbPath);

// The index (task_id, message_id) that the progress records' item lookups use; created once per
// database handle.
void ensureItemLookupIndex(const std::shared_ptr<Db>& db);

}  // namespace ferry::database

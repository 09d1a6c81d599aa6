// A database that cannot be used, as the start-up found it: said on standard error, given to the
// page by GetStartupProblem, and no download runs meanwhile (the repairs of the previous run's
// downloads and the monitor service are skipped, the operations that start an engine run answer
// the problem's message key).
#include "core/startup_problem.h"

#include "core/args.h"
#include "core/registry.h"
#include "core/db/init.h"
#include "support/log.h"

namespace ferry {
namespace {

// The failure that the refused operations answer while the database cannot be used.
json databaseRefusal() {
  database::StartupProblem p = database::startupProblem();
  if (!p) return nullptr;
  return failure(p.message());
}

const RefusalRegistrar refuseDownloads({"Download", "StartBatchDownload", "ResumeBatchDownload", "ResumeAllDownloads",
                                        "ResumeDownloadItem"},
                                       {"monitorRulesIdle", "monitorBaselinesCleared", "recoverInterruptedDownloads",
                                        "purgeOrphanedData", "startMonitorService"},
                                       databaseRefusal);

}  // namespace

void reportDatabaseProblem() {
  if (database::StartupProblem p = database::startupProblem()) log::err("[ERROR] %s", p.text().c_str());
}

FERRY_STARTUP_STEP(21, reportDatabaseProblem) { reportDatabaseProblem(); }

// {"success": true, "problem": message key text of what is wrong with the database, "" when nothing}
FERRY_OPERATION(GetStartupProblem) { return success({{"problem", database::startupProblem().message()}}); }

}  // namespace ferry

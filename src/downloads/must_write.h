// Writes a download run must make: the completions the engine reported and the end of a task's run
// (its final or paused status with what goes with it). One that the database does not take now (a
// full disk, a write refused, the database locked past its busy time-out) is kept and written again
// until it lands or the program stops. Each task's kept writes land in the order they were made, and
// no later write of that task overtakes them; other tasks' writes go on meanwhile.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/registry.h"
#include "downloads/items.h"
#include "support/error.h"

namespace ferry::database {
class Db;
}

namespace ferry {

// An item's completion as it is written again (applyItemChange / applyItemChangeForKey).
struct KeptCompletion {
  std::string taskId;
  int64_t rowId = 0;   // the item's row, or 0: the item msgKey names
  std::string msgKey;  // "chat:message"
  int64_t messageId = 0;
  ItemChange change;
  EventEmit emit;  // where its event goes (empty: emitEvent)
};

// Keeps completions that could not be written (why: the database's error), behind what their task
// already keeps.
void keepCompletions(std::vector<KeptCompletion> completions, const Err& why = nullptr);
// The statuses the task's kept completions write, each with its count.
std::map<std::string, int64_t> keptCompletionStatuses(const std::string& taskId);
// Whether a write of taskId must wait behind kept ones (cheap while nothing is kept).
bool writesWaitFor(const std::string& taskId);

// The writes of a task's run other than its completions, each kept when the database does not take
// it now: a change of the task's status within the run (its start, a pass), rows the run adds (its
// comment files), the end of one item's run (an item resumed alone, a recovery run's marks), and
// the end of the task's run.
enum class RunWrite { Change, Rows, ItemEnd, End };
// Written now when the task keeps nothing, else after what it keeps. write() returns an error when
// it did not land; it is then tried again (it must be safe to repeat), until it returns none.
// status: the task's status once it lands (what every call shows meanwhile, shownTaskStatus); ""
// when it writes none. True when it was written now.
bool mustWrite(const std::string& taskId, RunWrite what, std::function<Err()> write, const std::string& status = "");

// Whether the run of taskId is over while its end still waits for the database: the task's stored
// status does not tell (it is the one the run started with).
bool taskEndsLater(const std::string& taskId);
// The status the waiting writes of taskId leave, whether one of them ends its run, and the
// database's last error for them ("" when not known); an empty status when none waits that names one.
struct WaitingStatus {
  std::string status;
  std::string lastError;
  bool ends = false;
};
WaitingStatus waitingStatusOf(const std::string& taskId);
// The same for every task that has such writes waiting.
std::map<std::string, WaitingStatus> waitingStatuses();
// The one status of a task that every call and screen shows: the stored one, or the one its waiting
// writes leave once they land (a stored "cancelled" or "superseded" stands: no run's write changes it).
std::string shownTaskStatus(const std::string& taskId, const std::string& stored);
// How many tasks show `status`, from the number stored with it (storedCount) in db; the database's
// error when a waiting task's stored status cannot be read.
Err shownStatusCount(database::Db& db, const std::string& status, int64_t storedCount, int64_t* shown);

// Tests: waits until nothing is kept; false when something still is after limit.
bool waitForKeptWrites(std::chrono::nanoseconds limit);

}  // namespace ferry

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

// The end of a run of taskId: written now when its task keeps nothing, else after what it keeps.
// write() returns an error when its status did not land; it is then tried again (it must be safe to
// repeat), until it returns none. status: the status the end writes, when known before it runs
// (shown meanwhile by taskEndStatus).
void mustWrite(const std::string& taskId, std::function<Err()> write, const std::string& status = "");
// The same for the end of a run of one of the task's items (the task's own run is not over).
void mustWriteItemEnd(const std::string& taskId, std::function<Err()> write);

// Whether the run of taskId is over while its end still waits for the database: the task's stored
// status does not tell (it is the one the run started with), and no engine works for it.
bool taskEndsLater(const std::string& taskId);
// The tasks whose end waits for the database.
std::vector<std::string> tasksEndingLater();
// How many of them are stored as "downloading" in db.
int64_t downloadingTasksEndingLater(database::Db& db);
// The status the waiting end of taskId writes, and the database's last error for the task's kept
// writes ("" when not known or nothing waits).
struct WaitingEnd {
  std::string status;
  std::string lastError;
};
WaitingEnd taskEndStatus(const std::string& taskId);

// Tests: waits until nothing is kept; false when something still is after limit.
bool waitForKeptWrites(std::chrono::nanoseconds limit);

}  // namespace ferry

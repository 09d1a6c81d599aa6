// How every download run changes its task, in one place: the run's start and the start of each pass
// (changeRunStatus), the rows and item marks it adds (addRunItems, markRunItems), the end that what
// happened decides (endRun: a control's word, the folder, a fault, a stop the user asked for) and
// the end after the last pass, from the task's items (closeRun); and the end of one item's run
// (endItemRun). A worker says what happened; these decide what follows and write it through the one
// write path that keeps a refused write until it lands (must_write.h). Every call then shows the
// status the task will have (shownTaskStatus).
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/db/task_queries.h"
#include "downloads/items.h"
#include "downloads/task_helpers.h"
#include "support/error.h"

namespace ferry {

// The kinds of runs: a manual download (its links, then its comment pass), a batch (its export,
// then its comment pass), a batch resume, a recovery ("resume all": one worker per account), a
// monitor job (its range, then its comment pass).
enum class RunKind { Manual, Batch, BatchResume, Recovery, Monitor };

// The task of a run and how its changes are told.
struct RunTask {
  RunTask(RunKind k, std::string id, std::string account = "", std::string chatName = "", EventHook h = nullptr)
      : kind(k), taskId(std::move(id)), ns(std::move(account)), chat(std::move(chatName)), hook(h) {}
  RunKind kind;
  std::string taskId;
  std::string ns;    // manual: the account its failure kinds name
  std::string chat;  // monitor: the chat its journal entries name
  EventHook hook;    // where the task's events go (null: emitEvent)
};

// What happened to a run (or to its worker before the run).
struct RunOutcome {
  RunOutcome(Err e = nullptr, const FolderWatch* w = nullptr) : err(std::move(e)), watch(w) {}
  // A fault the worker met itself.
  static RunOutcome of(RunFault f) {
    RunOutcome o;
    o.fault = std::move(f);
    return o;
  }
  Err err;                   // the engine's exit or start error, or a write the worker needed
  const FolderWatch* watch;  // the run's folder watch: a folder that stopped it, the files in flight
  RunFault fault;            // a fault the worker met itself (its account's lock not obtained in time)
};

// How a run ended, decided in this order: the task cancelled or superseded meanwhile (Stopped: a
// control's word stands; a cancel's items lose the partial files the run left); the folder watch
// stopped the run, or a fault, or an error ended it (Paused: the task pauses with the reason, its
// files left open for one resume; a stop the user asked for has none); otherwise the run finished
// (Next: the worker goes on to its next pass or to closeRun). What ends the task is written until
// it lands.
enum class RunEnd { Stopped, Paused, Next };
RunEnd endRun(const RunTask& t, const RunOutcome& o, const std::string& completedAt);

// The end after the worker's last pass, from the task's items: the items the run still owed fail
// (manual, monitor; a batch resume: those it left downloading), a task with files left open pauses
// (batch, resume, recovery: with `fault`, the last fault of its runs, as the reason), else its
// tally (completed, completed_with_failures, failed), counters, event and journal entry. A task a
// control cancelled, superseded (or, for a recovery, paused) meanwhile keeps that word.
void closeRun(const RunTask& t, const std::string& completedAt, const RunFault& fault = {});

// A change of the task's status within its run (the start of the run or of a pass), with the columns
// given, only while no control cancelled or superseded the task (fromPreparing: only while it is
// "preparing", a manual task its worker takes), and its download:task:update; onChanged runs once
// it has changed the row. Kept until it lands. Whether the run goes on: the row changed, or the
// change is kept and the task's status allows it.
bool changeRunStatus(const RunTask& t, const std::string& status, database::TaskColumns columns = {},
                     bool fromPreparing = false, std::function<void()> onChanged = nullptr);
// Item rows a run adds to its task (its comment files), in one transaction, kept until they land:
// the records of their files wait behind them.
void addRunItems(const std::string& taskId, std::vector<NewItem> items);
// The open items among ids take status (a run's outcome for its files) and, when given, that reason
// (message-key text), kept until it lands.
void markRunItems(const std::string& taskId, std::vector<int64_t> ids, const std::string& status,
                  const std::optional<std::string>& reason = std::nullopt);

// A run whose worker could not be started (startDownloadWorker's error): it ends through endRun,
// paused with that reason, and the operation's answer (a failure with the reason and the task).
json workerRefused(const RunTask& t, const Err& e);

// The cancel of a task that its worker learned of before a control wrote it (a monitor job's cancel
// flag): the task and the items its run owes "cancelled", kept until it lands.
void cancelRunTask(const std::string& taskId);

// The end of one item's run (an item resumed alone): an item its run left open pauses after a run
// that ended early or met a fault (with the reason on the console, and in the journal for a run's
// error) and fails after one that ended without its file; what the records or a control wrote stays.
struct ItemRun {
  int64_t itemId = 0;
  int64_t messageId = 0;
  std::string taskId;
};
void endItemRun(const ItemRun& r, const RunOutcome& o);

// The partial files of the task's cancelled items (".<name>.part" of their files in the task's
// folder), unless an open item still expects a file of that name; with the files a stopped run had
// in flight.
void removeCancelledPartials(const std::string& taskId, const FolderWatch* watch = nullptr);

}  // namespace ferry

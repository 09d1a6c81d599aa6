// How every download run changes its task: its starts, the rows and marks it adds, the end that what
// happened decides and the end from its items; and the end of one item's run. Each end is written in
// one transaction (it lands whole or is tried again whole), its events follow the commit and its
// journal entries follow the events.
#include "downloads/run_end.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "core/args.h"
#include "core/db/item_queries.h"
#include "core/db/statuses.h"
#include "core/db/task_queries.h"
#include "core/i18nmsg/i18nmsg.h"
#include "core/purge.h"
#include "core/registry.h"
#include "downloads/batch.h"
#include "downloads/controls.h"
#include "downloads/manual.h"
#include "downloads/must_write.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "tdl/engine_reason.h"

namespace ferry {

using database::Db;

namespace {

// A journal entry an end writes once it has landed: a journal that cannot be stored never holds the
// end back.
struct Entry {
  std::string level, key;
  json args;
  std::string source;
};
struct Landing {
  std::vector<Entry> journal;
};

// Writes one change of a task: its statements in one transaction, the events they send after the
// commit, the task's spent export file removed, then its journal entries. An error when it did not land.
Err land(const std::string& taskId, const std::function<Err(Db& db, Landing& l)>& writes) {
  auto db = database::handle();
  if (!db) return database::notInitialized();
  Landing l;
  if (Err e = runHoldingEvents(db, [&] { return writes(*db, l); })) return e;
  removeSpentExportFiles(db, taskId);  // only when the task has ended
  for (auto& j : l.journal) journalRun(j.level, j.key, j.args, j.source);
  return nullptr;
}

void taskEvent(const RunTask& t, const std::string& status, const std::string& message = "") {
  json ev = {{"taskId", t.taskId}, {"status", status}};
  if (!message.empty()) ev["message"] = message;
  emitAfterCommit("download:task:update", std::move(ev), t.hook);
}

const char* sourceOf(RunKind k) {
  switch (k) {
    case RunKind::Manual:
    case RunKind::Recovery: return "download";
    case RunKind::Batch:
    case RunKind::BatchResume: return "batch";
    case RunKind::Monitor: return "monitor";
  }
  return "download";
}

// ---- the pause of a run that ended early ----

// The task "paused" with the fault's message as its error (none for a stop the user asked for), its
// counters taken from its items, its downloading items paused, its event; the fault on the console
// and, with a journal source, as a warning there. Nothing when a control cancelled or superseded it.
Err writePause(const RunTask& t, const RunFault& f, const std::string& completedAt, const std::string& source,
               const std::function<void(Landing&)>& userStop) {
  return land(t.taskId, [&](Db& db, Landing& l) -> Err {
    database::TaskColumns cols = {{"status", std::string("paused")}, {"completed_at", completedAt}};
    if (!f.empty()) cols.emplace_back("error", f.message);
    int64_t changed = 0;
    if (Err e = database::updateTaskUnlessStopped(db, t.taskId, cols, &changed)) return e;
    if (changed == 0) return nullptr;  // a control's word stands
    // The engine counted the files it could not write among those it finished: the counters say
    // what the items hold, so a resume starts from there.
    int64_t total = 0, finished = 0;
    if (Err e = database::countTaskItemsFinished(db, t.taskId, &total, &finished)) return e;
    double progress = total > 0 ? std::clamp(double(finished) / double(total) * 100.0, 0.0, 100.0) : 0.0;
    if (Err e = database::setTaskCounters(db, t.taskId, total, finished, progress)) return e;
    // Each file the run had in hand pauses with the run's reason; what the records ended keeps its own.
    std::optional<std::string> why;
    if (!f.empty()) why = f.message;
    if (Err e = database::markDownloadingItems(db, t.taskId, "paused", std::nullopt, why)) return e;
    taskEvent(t, "paused", f.message);
    if (f.empty()) {
      if (userStop) userStop(l);
      return nullptr;
    }
    log::warn("task %s paused, its files left open for a resume: %s", t.taskId.c_str(), f.words.c_str());
    if (!source.empty()) {
      json args = f.args;
      args["taskId"] = t.taskId;
      l.journal.push_back({"warning", f.key, args, source});
    }
    return nullptr;
  });
}

void pauseRun(const RunTask& t, const RunFault& f, const std::string& completedAt, const std::string& source,
              std::function<void(Landing&)> userStop = nullptr) {
  mustWrite(
      t.taskId, RunWrite::End, [=] { return writePause(t, f, completedAt, source, userStop); }, "paused");
}

// The journal entries of a run that ended on an error (before its pause is written: they tell what
// happened, whatever the database does with the pause), and the entry of a stop the user asked for
// (written with the pause). The journal source of the fault's own entry, "" when these tell it.
std::string journalRunError(const RunTask& t, const RunFault& f, const Err& err,
                            std::function<void(Landing&)>* userStop) {
  switch (t.kind) {
    case RunKind::Manual: {
      std::string words = maskedArgText(err);
      if (f.key == "common:status.interrupted_by_restart") {
        // The program's end stopped it: a pause, as the user's own, with the reason on the task.
        journalRun("info", "download_manual_paused", {{"taskId", t.taskId}, {"error", words}}, "download");
        return "";
      }
      if (f.empty()) {
        std::string id = t.taskId;
        *userStop = [id, words](Landing& l) {
          l.journal.push_back({"info", "download_manual_paused", {{"taskId", id}, {"error", words}}, "download"});
        };
        return "";
      }
      FailureKind kind = classifyManualFailure(f.words, t.ns, t.taskId);
      journalRun("error", kind.key, kind.args, "download");
      return "";
    }
    case RunKind::Batch:
    case RunKind::BatchResume:
      *userStop = [](Landing& l) { l.journal.push_back({"info", "batch_paused", json::object(), "batch"}); };
      return "batch";
    case RunKind::Monitor:
      if (!f.empty())
        journalRun("error", "monitoring_download_failed", {{"chat", t.chat}, {"error", maskedArgText(err)}}, "monitor");
      return "";
    case RunKind::Recovery: return "download";
  }
  return "";
}

// ---- the end from the items ----

// What the end after the last pass writes, from the task's items: the items it fails first (SQL list,
// or none), whether the task pauses (files left open) with the number pending, or its final status.
struct Plan {
  const char* failFirst = nullptr;
  std::string status;
  int64_t pending = 0;
  bool pauses() const { return status == "paused"; }
};

std::string finalOf(int64_t good, int64_t bad) {
  return bad == 0 ? "completed" : good > 0 ? "completed_with_failures" : "failed";
}

// t: the tally as stored (or as it will be once the kept completions land); the plan changes it to
// what the plan's marks make of it.
Plan planFor(RunKind kind, database::ItemTally& t) {
  Plan p;
  switch (kind) {
    case RunKind::Manual:
    case RunKind::Monitor:
      // Items the engine never reported on did not download: they count as failures.
      p.failFirst = database::kRunItemSql;
      t.unsuccessful += t.running, t.failed += t.running, t.open -= t.running, t.running = 0;
      p.status = finalOf(t.succeeded, t.unsuccessful);
      return p;
    case RunKind::Batch:
      p.pending = t.running;
      p.status = t.running > 0 ? "paused" : finalOf(t.succeeded, t.unsuccessful);
      return p;
    case RunKind::BatchResume:
      // After a run that reported success, what it left downloading failed; what is still open
      // (waiting, paused) keeps the task paused.
      p.failFirst = database::sqlList<database::kDownloadingItem>();
      t.unsuccessful += t.downloading, t.failed += t.downloading, t.open -= t.downloading, t.running -= t.downloading,
          t.downloading = 0;
      p.pending = t.open;
      p.status = t.open > 0 ? "paused" : finalOf(t.succeeded, t.unsuccessful);
      return p;
    case RunKind::Recovery:
      p.pending = t.open;
      p.status = t.open > 0 ? "paused" : t.failed > 0 ? "completed_with_failures" : "completed";
      return p;
  }
  return p;
}

// The tally of the task's items with its kept completions counted as written.
bool expectedTally(const std::string& taskId, database::ItemTally* t) {
  auto db = database::handle();
  if (!db || database::tallyTaskItems(*db, taskId, t)) return false;
  for (const auto& [status, n] : keptCompletionStatuses(taskId)) {
    int64_t k = std::min(n, t->running);
    t->running -= k, t->open -= k, t->downloading = std::max<int64_t>(0, t->downloading - k);
    if (database::isSucceededItemStatus(status)) t->succeeded += k;
    if (database::isUnsuccessfulItemStatus(status)) t->unsuccessful += k;
    if (status == "failed") t->failed += k;
  }
  return true;
}

// Why the task's files did not all download, from the items' own reasons: the one failed item's
// reason, or how many failed for one reason, or for different ones.
Err endReasonOf(Db& db, const std::string& taskId, int64_t bad, std::string* reason) {
  std::vector<database::ReasonKind> kinds;
  if (Err e = database::unsuccessfulItemReasons(db, taskId, 2, &kinds)) return e;
  std::string first =
      kinds.empty() || gocompat::isBlank(kinds[0].error) ? itemReason("common:errors.file_failed") : kinds[0].error;
  if (kinds.size() > 1)
    *reason = i18nmsg::Key("common:errors.files_failed_mixed", {{"count", bad}});
  else if (bad > 1)
    *reason = i18nmsg::Key("common:errors.files_failed", {{"count", bad}, {"reason", first}});
  else
    *reason = first;
  return nullptr;
}

// The journal entry of a task's end: its key says the end status (completed, completed with
// failures, failed), its error the reason of the files that failed.
void journalFinal(const RunTask& t, const std::string& status, const std::string& reason, Landing& l) {
  const std::string& id = t.taskId;
  bool done = status == "completed", partly = status == "completed_with_failures";
  const char* level = done ? "info" : partly ? "warning" : "error";
  switch (t.kind) {
    case RunKind::Manual:
      if (done)
        l.journal.push_back({level, "download_completed_task", {{"taskId", id}}, "download"});
      else
        l.journal.push_back({level,
                             partly ? "download_completed_with_failures_task" : "download_failed_task",
                             {{"taskId", id}, {"error", reason}},
                             "download"});
      return;
    case RunKind::Batch:
    case RunKind::BatchResume:
      if (done)
        l.journal.push_back({level, "batch_completed", json::object(), "batch"});
      else
        l.journal.push_back(
            {level, partly ? "batch_completed_with_failures" : "batch_failed", {{"error", reason}}, "batch"});
      return;
    case RunKind::Monitor:
      if (done)
        l.journal.push_back({level, "monitoring_download_completed", {{"chat", t.chat}}, "monitor"});
      else
        l.journal.push_back({level,
                             partly ? "monitoring_download_completed_with_failures" : "monitoring_download_failed",
                             {{"chat", t.chat}, {"error", reason}},
                             "monitor"});
      return;
    case RunKind::Recovery: return;
  }
}

Err writeClose(const RunTask& t, const std::string& completedAt, const RunFault& fault) {
  auto db = database::handle();
  if (!db) return database::notInitialized();
  // As stored: the writes kept before this one have landed.
  std::string stored;
  if (Err e = database::storedTaskStatus(*db, t.taskId, &stored)) return e;  // kept, and written again
  stored = lowerTrim(stored);
  if (t.kind == RunKind::Recovery && stored == "paused") {
    // A control paused the recovery: its word stands, and its counters say what the items hold.
    recalcDownloadTaskCounters(db, t.taskId);
    return nullptr;
  }
  if (database::kDroppedTask.contains(stored)) return nullptr;
  if (t.kind == RunKind::Recovery && !fault.empty()) {
    // Files left open by a run that ended early: the task pauses with that run's reason.
    database::ItemTally tally;
    if (Err e = database::tallyTaskItems(*db, t.taskId, &tally)) return e;
    if (tally.open > 0) return writePause(t, fault, completedAt, "download", nullptr);
  }
  return land(t.taskId, [&](Db& db, Landing& l) -> Err {
    database::ItemTally tally;
    if (Err e = database::tallyTaskItems(db, t.taskId, &tally)) return e;
    Plan p = planFor(t.kind, tally);
    int64_t marked = 0;
    if (p.failFirst) {
      // Files the engine finished without a word about them.
      if (Err e = database::markTaskItems(db, t.taskId, p.failFirst, "failed", completedAt, &marked,
                                          itemReason("common:errors.file_not_reported")))
        return e;
    }
    database::TaskColumns cols = {{"status", p.status}};
    int64_t good = tally.succeeded, bad = tally.unsuccessful, total = tally.total;
    if (!p.pauses() && t.kind != RunKind::Recovery) {
      double progress = total > 0 ? std::clamp(double(good + bad) / double(total) * 100.0, 0.0, 100.0) : 100.0;
      cols.emplace_back("progress", progress);
      cols.emplace_back("downloaded_files", good);
      cols.emplace_back("total_files", total);
    }
    if (t.kind != RunKind::Monitor || p.pauses()) cols.emplace_back("completed_at", completedAt);
    // The task's reason is its failed files' own (deleted, not allowed, a file error, a refused chat).
    std::string reason;
    if (!p.pauses() && bad > 0) {
      if (Err e = endReasonOf(db, t.taskId, bad, &reason)) return e;
      cols.emplace_back("error", reason);
    }
    int64_t changed = 0;
    if (Err e = database::updateTaskUnlessStopped(db, t.taskId, cols, &changed)) return e;
    if (changed == 0) return nullptr;  // a control's word stands
    if (p.pauses()) {
      if (Err e = database::markDownloadingItems(db, t.taskId, "paused")) return e;
    }
    if (t.kind == RunKind::Recovery) {
      // A recovery counts its files as they end; its end counts them again from the items.
      int64_t all = 0, finished = 0;
      if (Err e = database::countTaskItemsFinished(db, t.taskId, &all, &finished)) return e;
      double progress = all > 0 ? std::clamp(double(finished) / double(all) * 100.0, 0.0, 100.0) : 0.0;
      if (Err e = database::setTaskCounters(db, t.taskId, all, finished, progress)) return e;
    }
    // A monitor job announces no final status of its own, only the bulk mark of its items.
    if (t.kind != RunKind::Monitor || marked > 0) taskEvent(t, p.status);
    if (!p.pauses())
      journalFinal(t, p.status, reason, l);
    else if (t.kind != RunKind::Recovery)
      l.journal.push_back({"info", "batch_paused", {{"pending", p.pending}}, "batch"});
    return nullptr;
  });
}

// ---- a cancel's partial files ----

void removePartialAt(const std::string& path) {
  std::filesystem::path p(path);
  std::string name = p.filename().string();
  if (name.empty()) return;
  std::string partial = (p.parent_path() / ("." + name + ".part")).string();
  struct stat st {};
  if (::lstat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(partial.c_str());
}

// A task a control cancelled or superseded: its word stands. What the run still owed is cancelled
// with a cancelled task, and leaves no partial file (watch: the files the run had in flight).
bool stoppedByControl(const RunTask& t, const std::string& status, const FolderWatch* watch) {
  if (!database::kDroppedTask.contains(status)) return false;
  if (status != "cancelled") return true;
  // A manual or monitor cancel leaves the files an earlier run paused to the cancel's own rule.
  const char* owed =
      t.kind == RunKind::Manual || t.kind == RunKind::Monitor ? database::kRunItemSql : database::kOpenItemSql;
  std::string id = t.taskId;
  mustWrite(id, RunWrite::ItemEnd, [id, owed] {
    auto db = database::handle();
    return db ? database::markTaskItems(*db, id, owed, "cancelled") : database::notInitialized();
  });
  removeCancelledPartials(t.taskId, watch);
  return true;
}

// A run the engine refused for its chat (the account may never read it): a resume would meet the
// same refusal, so the files the task still owes fail with that reason, and the worker goes on to
// the task's end (a batch of that chat ends "failed"). The journal tells the reason, the engine's
// words its detail.
void failRefusedRun(const RunTask& t, const tdl::EngineReason& why, const std::string& completedAt) {
  std::string id = t.taskId, reason = why.message();
  std::string words = why.args.value("detail", std::string());
  log::warn("task %s: the engine refused the chat, its open files fail: %s", id.c_str(), words.c_str());
  mustWrite(id, RunWrite::ItemEnd, [id, reason, completedAt]() -> Err {
    auto db = database::handle();
    if (!db) return database::notInitialized();
    return db->transaction([&]() -> Err {
      int64_t changed = 0;
      if (Err e = database::updateTaskUnlessStopped(*db, id, {{"error", reason}}, &changed)) return e;
      if (changed == 0) return nullptr;  // a control's word stands
      return database::markTaskItems(*db, id, database::kOpenItemSql, "failed", completedAt, nullptr, reason);
    });
  });
  switch (t.kind) {
    case RunKind::Manual: {
      FailureKind kind = classifyManualFailure(words, t.ns, id);
      journalRun("error", kind.key, kind.args, "download");
      return;
    }
    // A batch's or a monitor job's end tells the reason with its status (closeRun).
    case RunKind::Batch:
    case RunKind::BatchResume:
    case RunKind::Monitor:
    case RunKind::Recovery: return;
  }
}

// The task's status for the run's end; "" when it cannot be read (the end's writes keep a control's
// word all the same: they change no cancelled or superseded task).
std::string statusForEnd(const std::string& taskId) {
  std::string status;
  if (Err e = taskStatusOf(database::handle(), taskId, &status))
    log::warn("task %s: its status cannot be read at the run's end: %s", taskId.c_str(), errText(e).c_str());
  return status;
}

}  // namespace

RunEnd endRun(const RunTask& t, const RunOutcome& o, const std::string& completedAt) {
  if (stoppedByControl(t, statusForEnd(t.taskId), o.watch)) return RunEnd::Stopped;
  std::optional<FolderFault> folder = o.watch ? o.watch->fault() : std::nullopt;
  if (folder) {
    pauseRun(t, folderFault(*folder), completedAt, sourceOf(t.kind));
    return RunEnd::Paused;
  }
  if (!o.fault.empty()) {
    pauseRun(t, o.fault, completedAt, "");  // the lock journals its own time-out
    return RunEnd::Paused;
  }
  if (!o.err) return RunEnd::Next;
  if (t.kind != RunKind::Recovery) {
    tdl::EngineReason why = engineReasonOf(o.err);
    if (why.chatRefused()) {
      failRefusedRun(t, why, completedAt);
      return RunEnd::Next;
    }
  }
  // A run that ended early (the engine's own error, a signal from elsewhere, busy storage, an engine
  // that did not start, a write the worker needed) is no failure of its files: they wait for a
  // resume. A stop the engine client made itself (pause, cancel, shut-down) is the user's word.
  RunFault f = runFaultOf(o.err);
  std::function<void(Landing&)> userStop;
  std::string source = journalRunError(t, f, o.err, &userStop);
  pauseRun(t, f, completedAt, source, std::move(userStop));
  return RunEnd::Paused;
}

void closeRun(const RunTask& t, const std::string& completedAt, const RunFault& fault) {
  if (stoppedByControl(t, statusForEnd(t.taskId), nullptr)) return;
  // What every call shows meanwhile: the status the end will write once its completions are in.
  std::string status;
  database::ItemTally tally;
  if (expectedTally(t.taskId, &tally)) {
    status = planFor(t.kind, tally).status;
  }
  mustWrite(
      t.taskId, RunWrite::End, [=] { return writeClose(t, completedAt, fault); }, status);
}

bool changeRunStatus(const RunTask& t, const std::string& status, database::TaskColumns columns, bool fromPreparing,
                     std::function<void()> onChanged) {
  columns.emplace_back("status", status);
  auto changedNow = std::make_shared<int64_t>(-1);
  auto write = [t, status, columns, fromPreparing, onChanged, changedNow]() -> Err {
    auto db = database::handle();
    if (!db) return database::notInitialized();
    int64_t changed = 0;
    if (Err e = fromPreparing ? database::startPreparedTask(*db, t.taskId, &changed)
                              : database::updateTaskUnlessStopped(*db, t.taskId, columns, &changed))
      return e;
    *changedNow = changed;
    if (changed == 0) return nullptr;
    taskEvent(t, status);
    if (onChanged) onChanged();
    return nullptr;
  };
  if (mustWrite(t.taskId, RunWrite::Change, write, status)) {
    // Inside a read group the change is in the group's transaction: a group that does not commit
    // keeps it.
    keepWithReadGroup(t.taskId, status, write);
    return *changedNow > 0;
  }
  // Kept: the run goes on while the task's status allows the change (or shows that it has landed
  // meanwhile: nothing else takes a task from "preparing" to "downloading").
  std::string stored;
  // Unread, the run goes on: its change is kept, and every write of the run keeps a control's word.
  if (database::storedTaskStatus(*database::handle(), t.taskId, &stored)) return true;
  stored = lowerTrim(stored);
  if (fromPreparing) return stored == "preparing" || stored == "downloading";
  return !stored.empty() && !database::kDroppedTask.contains(stored);
}

void addRunItems(const std::string& taskId, std::vector<NewItem> items) {
  if (items.empty()) return;
  auto rows = std::make_shared<std::vector<NewItem>>(std::move(items));
  mustWrite(taskId, RunWrite::Rows, [rows] { return insertItems(database::handle(), *rows); });
}

void markRunItems(const std::string& taskId, std::vector<int64_t> ids, const std::string& status,
                  const std::optional<std::string>& reason) {
  if (ids.empty()) return;
  auto marked = std::make_shared<std::vector<int64_t>>(std::move(ids));
  mustWrite(taskId, RunWrite::ItemEnd, [marked, status, reason] {
    auto db = database::handle();
    return db ? database::markOpenItemsById(*db, *marked, status, dbNow(), reason) : database::notInitialized();
  });
}

json workerRefused(const RunTask& t, const Err& e) {
  endRun(t, {e}, dbNow());
  json r = failure(errText(e));
  r["taskId"] = t.taskId;
  return r;
}

void cancelRunTask(const std::string& taskId) {
  mustWrite(
      taskId, RunWrite::Change,
      [taskId]() -> Err {
        auto db = database::handle();
        if (!db) return database::notInitialized();
        return db->transaction([&]() -> Err {
          int64_t changed = 0;
          if (Err e = database::updateTaskUnlessStopped(
                  *db, taskId, {{"status", std::string("cancelled")}, {"completed_at", dbNow()}}, &changed))
            return e;
          if (changed == 0) return nullptr;
          return database::markTaskItems(*db, taskId, database::kRunItemSql, "cancelled");
        });
      },
      "cancelled");
}

void endItemRun(const ItemRun& r, const RunOutcome& o) {
  RunFault f = !o.fault.empty() ? o.fault : runFaultOf(o.err);
  bool early = !o.fault.empty() || o.err;
  // A chat the engine refuses fails the item: a resume would meet the same refusal.
  bool refused = o.fault.empty() && engineReasonOf(o.err).chatRefused();
  mustWrite(r.taskId, RunWrite::ItemEnd, [r, f, early, refused, journaled = o.fault.empty()]() -> Err {
    return land(r.taskId, [&](Db& db, Landing& l) -> Err {
      std::optional<database::DownloadItem> item;
      if (Err e = database::readItem(db, r.itemId, &item)) return e;
      if (!item) return nullptr;
      std::string st = lowerTrim(item->Status);
      // What the records or another operation wrote stays; an item the run left open gets its outcome.
      if (st != "waiting" && st != "downloading" && !st.empty()) return nullptr;
      // Without an error: the run ended without this file.
      std::string status = early && !refused ? "paused" : "failed";
      std::string why = !early ? itemReason("common:errors.file_not_reported") : f.message;
      if (Err e = database::markOpenItemsById(db, {r.itemId}, status, dbNow(), why)) return e;
      emitAfterCommit("download:item:update",
                      {{"taskId", r.taskId}, {"messageId", r.messageId}, {"status", status}, {"error", why}});
      if (f.empty()) return nullptr;
      log::warn("item %lld %s: %s", (long long)r.itemId, refused ? "failed" : "paused, left open for a resume",
                f.words.c_str());
      if (journaled) {
        json args = f.args;
        args["taskId"] = r.taskId;
        l.journal.push_back({"warning", f.key, args, "download"});
      }
      return nullptr;
    });
  });
}

void removeCancelledPartials(const std::string& taskId, const FolderWatch* watch) {
  if (watch)
    for (const auto& path : watch->inFlight()) removePartialAt(path);
  auto db = database::handle();
  if (!db) return;
  // The partial files of the cancelled items, by folder: ".<name>.part" of an item whose file name
  // is known, and the engine's ".<chat>_<message>_<name>.part" of an item whose chat is known (a file
  // the engine began before it reported it).
  struct Wanted {
    std::set<std::string> names;            // partial file names
    std::set<std::string> prefixes;         // ".<chat>_<message>_"
    std::map<std::string, int64_t> itemOf;  // a name or prefix -> its item
  };
  std::map<std::string, Wanted> byFolder;
  ignoreErr(database::eachCancelledItemFile(
                *db, taskId,
                [&](const database::CancelledItemFile& f) {
                  std::string folder = gocompat::trimSpace(f.folder);
                  folder = folder.empty() ? configuredDownloadFolder() : resolveDownloadFolder(folder);
                  Wanted& w = byFolder[folder];
                  std::string n = gocompat::trimSpace(f.name);
                  if (!n.empty() && n.find('/') == std::string::npos) {
                    w.names.insert("." + n + ".part");
                    w.itemOf["." + n + ".part"] = f.id;
                  }
                  if (f.dialogId != 0 && f.messageId != 0) {
                    std::string prefix = "." + std::to_string(f.dialogId) + "_" + std::to_string(f.messageId) + "_";
                    w.prefixes.insert(prefix);
                    w.itemOf[prefix] = f.id;
                  }
                }),
            "partial files that cannot be listed stay on disk until their items are cleared");
  constexpr std::string_view kPart = ".part";
  for (const auto& [folder, w] : byFolder) {
    std::vector<std::pair<int64_t, std::string>> found;  // the item, its partial file's name
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.size() <= kPart.size() + 1 || name.compare(name.size() - kPart.size(), kPart.size(), kPart) != 0)
        continue;
      auto at = w.names.count(name) ? w.itemOf.find(name) : w.itemOf.end();
      if (at == w.itemOf.end()) {
        size_t second = name.find('_', name.find('_') + 1);
        if (second != std::string::npos && w.prefixes.count(name.substr(0, second + 1)))
          at = w.itemOf.find(name.substr(0, second + 1));
      }
      if (at != w.itemOf.end()) found.emplace_back(at->second, name);
    }
    for (const auto& [id, name] : found) {
      auto path = joinInside(folder, name);
      struct stat st {};
      if (!path || ::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Another open item that expects a file of that name may still write or resume it.
      int64_t others = 0;
      std::string expected = name.substr(1, name.size() - 1 - kPart.size());
      if (database::countOtherOpenItemsNamed(*db, id, expected, &others) || others > 0) continue;
      ::unlink(path->c_str());
    }
  }
}

}  // namespace ferry

// Progress callbacks of batch-mode runs: task counters, item statuses and the events that follow
// them. Every write is conditional, so a task or item that a control cancelled or superseded stays
// as the control wrote it.
#include <algorithm>

#include "downloads/task_helpers.h"
#include "downloads/items.h"
#include "downloads/batch.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "support/gocompat.h"
#include "tdl/parser.h"

namespace ferry {

namespace {

// Item changes of one record; replyPass: the comment pass leaves errors and invalid files alone.
ItemChange batchItemChange(const tdl::ProgressInfo& p, bool replyPass) {
  ItemChange c;
  const std::string& e = p.Event;
  bool hasPath = !gocompat::isBlank(p.FullPath);
  if (e == "file.progress") {
    c.status = "downloading";
    if (p.Progress > 0) c.progress = std::clamp(p.Progress, 0.0, 100.0);
    if (p.TotalBytes > 0) c.size = p.TotalBytes;
  } else if (e == "file.done" || e.rfind("file.skip", 0) == 0) {
    c.status = e == "file.done" ? "completed" : e == "file.skip.deleted" ? "deleted" : "exists";
    c.progress = 100.0;
    if (p.TotalBytes > 0) c.size = p.TotalBytes;
    if (hasPath) c.savedPath = p.FullPath;
    c.completed = true;
    // A file finished before a crash, which the program never heard of; a recorded one stays as it is.
    c.onlyOpen = e == "file.skip.finished";
  } else if (!replyPass && (e == "file.invalid" || e == "file.error")) {
    c.status = e == "file.invalid" ? "no_permission" : "failed";
    c.progress = 100.0;
    c.completed = true;
  }
  return c;
}

// Writes the collected task columns and sends download:task:progress; false when a control has
// stopped the task (nothing more is written for this record then).
bool writeTaskProgress(const std::shared_ptr<database::Db>& db, const std::string& taskId, const TaskColumns& cols,
                       json ev, const tdl::ProgressInfo& p) {
  if (cols.empty()) return true;
  if (updateTaskColumnsUnlessStopped(db, taskId, cols) == 0) return false;
  if (p.Bps > 0) ev["bps"] = p.Bps;
  if (!p.MsgKey.empty()) ev["msgKey"] = p.MsgKey;
  emitAfterCommit("download:task:progress", std::move(ev));
  return true;
}

// The counters of one record: the expected total, the files finished so far and the progress
// they make of the total, the current file and the speed.
void addCounters(TaskColumns& cols, json& ev, int total, int downloaded, bool writeDownloaded, bool writeProgress,
                 const tdl::ProgressInfo& p) {
  if (total > 0) cols.emplace_back("total_files", int64_t(total)), ev["totalFiles"] = total;
  if (writeDownloaded) cols.emplace_back("downloaded_files", int64_t(downloaded)), ev["downloadedFiles"] = downloaded;
  if (writeProgress && total > 0) {
    double progress = std::clamp(double(downloaded) / double(total) * 100.0, 0.0, 100.0);
    cols.emplace_back("progress", progress), ev["progress"] = progress;
  }
  if (!gocompat::isBlank(p.Filename)) cols.emplace_back("current_file", p.Filename);
  if (p.Bps > 0) cols.emplace_back("speed", p.Speed), ev["speed"] = p.Speed;
}

// The task's download:task:progress event, begun; cols get room for every counter.
json progressEvent(const std::string& taskId, TaskColumns& cols) {
  cols.reserve(5);
  json ev = json::object();
  ev["taskId"] = taskId;
  return ev;
}

void applyRecordToItem(const std::shared_ptr<database::Db>& db, const std::string& taskId, const tdl::ProgressInfo& p,
                       bool replyPass) {
  ItemChange c = batchItemChange(p, replyPass);
  if (!c.empty()) applyItemChangeForKey(db, taskId, p.MsgKey, c, emitAfterCommit);
}

}  // namespace

void onBatchProgress(const std::string& taskId, int expected, const tdl::ProgressInfo& p) {
  auto db = database::handle();
  if (!db) return;
  if (p.Event == "reply.export.start") {
    if (updateTaskUnlessStopped(db, taskId, {{"status", "checking_comments"}}) > 0)
      emitAfterCommit("download:task:update", {{"taskId", taskId}, {"status", "checking_comments"}});
    return;
  }
  TaskColumns cols;
  json ev = progressEvent(taskId, cols);
  addCounters(cols, ev, expected, p.CurrentFile, p.CurrentFile > 0, true, p);
  if (!writeTaskProgress(db, taskId, cols, std::move(ev), p)) return;
  applyRecordToItem(db, taskId, p, false);
}

void onReplyProgress(const std::string& taskId, int expectedTotal, int finishedBefore, const tdl::ProgressInfo& p) {
  auto db = database::handle();
  if (!db) return;
  TaskColumns cols;
  json ev = progressEvent(taskId, cols);
  int b = expectedTotal, c = finishedBefore;
  int d = std::max(0, c + p.CurrentFile);
  if (b > 0 && d > b) d = b;
  bool counted = p.CurrentFile > 0 || c > 0;
  addCounters(cols, ev, b, d, counted, counted, p);
  if (!writeTaskProgress(db, taskId, cols, std::move(ev), p)) return;
  applyRecordToItem(db, taskId, p, false);  // errors and invalid files count here as in the main run
}

void emitOverallSpeed(const std::string& taskId, const tdl::OverallProgressInfo& o,
                      const EventEmit& emit) {
  json ev = {{"done", o.Done},         {"total", o.Total},           {"pct", o.Pct},
             {"speed", o.Speed},       {"speedHR", o.SpeedHR},       {"speedAvg", o.SpeedAvg},
             {"speedAvgHR", o.SpeedAvgHR}, {"elapsed", o.Elapsed}};
  if (!taskId.empty()) ev["taskId"] = taskId;
  if (emit) emit("download:overall:speed", std::move(ev));
  else emitEvent("download:overall:speed", ev);
}

}  // namespace ferry

// Progress callbacks of batch-mode runs: task counters, item statuses and the events that follow
// them. Every write is conditional, so a task or item that a control cancelled or superseded stays
// as the control wrote it.
#include <algorithm>
#include <optional>

#include "downloads/task_helpers.h"
#include "downloads/items.h"
#include "downloads/batch.h"
#include "downloads/run_end.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "platform/json_text.h"
#include "support/gocompat.h"
#include "tdl/parser.h"

namespace ferry {

namespace {

// Item changes of one record.
ItemChange batchItemChange(const tdl::ProgressInfo& p) {
  if (p.Event != "file.progress") return fileEndChange(p);
  ItemChange c;
  c.status = "downloading";
  if (p.Progress > 0) c.progress = std::clamp(p.Progress, 0.0, 100.0);
  if (p.TotalBytes > 0) c.size = p.TotalBytes;
  return c;
}

// The counters of one record (the expected total, the files finished so far and the progress
// they make of the total, the current file, the speed): the task's columns, and the members of its
// download:task:progress event.
struct Counters {
  TaskColumns cols;
  std::optional<int64_t> total, downloaded;
  std::optional<double> progress;
};

Counters countersOf(int total, int downloaded, bool writeDownloaded, bool writeProgress, const tdl::ProgressInfo& p) {
  Counters c;
  c.cols.reserve(5);
  if (total > 0) c.cols.emplace_back("total_files", int64_t(total)), c.total = total;
  if (writeDownloaded) c.cols.emplace_back("downloaded_files", int64_t(downloaded)), c.downloaded = downloaded;
  if (writeProgress && total > 0) {
    double progress = std::clamp(double(downloaded) / double(total) * 100.0, 0.0, 100.0);
    c.cols.emplace_back("progress", progress), c.progress = progress;
  }
  if (!gocompat::isBlank(p.Filename)) c.cols.emplace_back("current_file", p.Filename);
  if (p.Bps > 0) c.cols.emplace_back("speed", p.Speed);
  return c;
}

// Writes the task's columns and sends download:task:progress; false when a control has stopped the
// task (nothing more is written for this record then). Counters the database does not take are
// written by a later record: the record's file is not held back for them.
bool writeTaskProgress(const std::shared_ptr<database::Db>& db, const std::string& taskId, const Counters& c,
                       const tdl::ProgressInfo& p) {
  if (c.cols.empty()) return true;
  int64_t changed = 0;
  if (writeTaskColumnsUnlessStopped(db, taskId, c.cols, &changed)) return true;
  if (changed == 0) return false;
  platform::JsonObjectText ev;  // members in key order
  if (p.Bps > 0) ev.add("bps", p.Bps);
  if (c.downloaded) ev.add("downloadedFiles", *c.downloaded);
  if (!p.MsgKey.empty()) ev.add("msgKey", p.MsgKey);
  if (c.progress) ev.add("progress", *c.progress);
  if (p.Bps > 0) ev.add("speed", p.Speed);
  ev.add("taskId", taskId);
  if (c.total) ev.add("totalFiles", *c.total);
  emitAfterCommit("download:task:progress", platform::rawJson(ev.take()));
  return true;
}

void applyRecordToItem(const std::shared_ptr<database::Db>& db, const std::string& taskId, const tdl::ProgressInfo& p) {
  ItemChange c = batchItemChange(p);
  if (!c.empty()) applyItemChangeForKey(db, taskId, p.MsgKey, c);  // held with the read
}

}  // namespace

void onBatchProgress(const std::string& taskId, int expected, const tdl::ProgressInfo& p) {
  auto db = database::handle();
  if (!db) return;
  if (p.Event == "reply.export.start") {
    changeRunStatus({RunKind::Batch, taskId}, "checking_comments");
    return;
  }
  if (!writeTaskProgress(db, taskId, countersOf(expected, p.CurrentFile, p.CurrentFile > 0, true, p), p)) return;
  applyRecordToItem(db, taskId, p);
}

void onReplyProgress(const std::string& taskId, int expectedTotal, int finishedBefore, const tdl::ProgressInfo& p) {
  auto db = database::handle();
  if (!db) return;
  int b = expectedTotal, c = finishedBefore;
  int d = std::max(0, c + p.CurrentFile);
  if (b > 0 && d > b) d = b;
  bool counted = p.CurrentFile > 0 || c > 0;
  if (!writeTaskProgress(db, taskId, countersOf(b, d, counted, counted, p), p)) return;
  applyRecordToItem(db, taskId, p);  // errors and invalid files count here as in the main run
}

void onResumeProgress(const std::string& taskId, int total, int downloadedBefore, const tdl::ProgressInfo& p) {
  auto db = database::handle();
  if (!db) return;
  // The engine counts again the files an earlier run finished (it reports them as skipped), so the
  // count is the larger of its count and the count before, never their sum, and never above the total.
  int d = std::max(downloadedBefore, p.CurrentFile);
  if (total > 0 && d > total) d = total;
  bool counted = d > 0;
  if (!writeTaskProgress(db, taskId, countersOf(total, d, counted, counted, p), p)) return;
  applyRecordToItem(db, taskId, p);
}

void emitOverallSpeed(const std::string& taskId, const tdl::OverallProgressInfo& o, const EventEmit& emit) {
  json ev = {{"done", o.Done},
             {"total", o.Total},
             {"pct", o.Pct},
             {"speed", o.Speed},
             {"speedHR", o.SpeedHR},
             {"speedAvg", o.SpeedAvg},
             {"speedAvgHR", o.SpeedAvgHR},
             {"elapsed", o.Elapsed}};
  if (!taskId.empty()) ev["taskId"] = taskId;
  // Inside a read group it follows the task and item events of the same read, in line order.
  if (emit)
    emit("download:overall:speed", std::move(ev));
  else
    emitAfterCommit("download:overall:speed", std::move(ev));
}

}  // namespace ferry

// Progress of manual downloads: the per-file and overall records of a manual task's runs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "downloads/task_helpers.h"
#include "downloads/item_plan.h"
#include "downloads/items.h"
#include "downloads/manual.h"
#include "downloads/must_write.h"
#include "downloads/run_end.h"
#include "core/registry.h"
#include "core/db/db.h"
#include "support/gocompat.h"
#include "tdl/parser.h"

namespace ferry {

using database::Db;
using database::Value;

// ---- manual callbacks ----

void onManualProgress(ManualProgressState& st, const tdl::ProgressInfo& p) {
  auto db = database::handle();
  if (p.Event == "reply.export.start" && st.downloadReplies) {
    changeRunStatus({RunKind::Manual, st.taskId}, "checking_comments");
    return;
  }
  json cols = {{"total_files", st.totalFiles}};
  json ev = {{"taskId", st.taskId}, {"totalFiles", st.totalFiles}};
  if (st.totalFiles < 1) {
    if (p.Progress >= 0) cols["progress"] = p.Progress, ev["progress"] = p.Progress;
  } else {
    if (p.CurrentFile > 0) {
      st.doneFiles += p.CurrentFile < st.lastCurrentFile ? p.CurrentFile : p.CurrentFile - st.lastCurrentFile;
      st.lastCurrentFile = p.CurrentFile;
    }
    st.doneFiles = std::clamp(st.doneFiles, 0, st.totalFiles);
    double progress = double(st.doneFiles) / double(st.totalFiles) * 100.0;
    cols["progress"] = progress, ev["progress"] = progress;
    cols["downloaded_files"] = st.doneFiles, ev["downloadedFiles"] = st.doneFiles;
  }
  if (!gocompat::isBlank(p.Filename)) cols["current_file"] = p.Filename, ev["currentFile"] = p.Filename;
  if (!gocompat::isBlank(p.Speed)) cols["speed"] = p.Speed, ev["speed"] = p.Speed;
  if (!gocompat::isBlank(p.ETA)) cols["eta"] = p.ETA, ev["eta"] = p.ETA;
  if (p.Bps > 0) ev["bps"] = p.Bps;
  if (!gocompat::isBlank(p.MsgKey)) ev["msgKey"] = p.MsgKey;
  // Counters the database does not take are written by a later record; the record's file goes on.
  int64_t changed = 0;
  Err counters = writeTaskUnlessStopped(db, st.taskId, cols, &changed);
  if (!counters && changed == 0) return;  // a control stopped the task
  if (!counters) emitAfterCommit("download:task:progress", ev);

  // The main runs' items by the plan (their chats learned from these records), the comment pass's by
  // their rows.
  std::optional<ItemRef> item;
  if (!st.plan) item = findItemForKey(db, st.taskId, p.MsgKey);
  ItemChange c;
  const std::string& e = p.Event;
  if (e == "file.add") {
    if (!gocompat::isBlank(p.FullPath)) {
      std::string base = p.FullPath.substr(p.FullPath.rfind('/') == std::string::npos ? 0 : p.FullPath.rfind('/') + 1);
      if (std::string ext = fileExtension(base); !ext.empty()) c.ext = ext;
    }
    if (p.TotalBytes >= 1) c.size = p.TotalBytes;
  } else if (e == "file.progress") {
    c.status = "downloading";
    if (p.Progress > 0) c.progress = std::clamp(p.Progress, 0.0, 100.0);
    if (p.TotalBytes >= 1) c.size = p.TotalBytes;
  } else if (e.rfind("file.skip", 0) != 0 || isNamedSkip(e)) {
    c = fileEndChange(p);
    c.onlyOpen = false;
    if (c.status == "exists" && !c.savedPath && item) {
      std::string name = gocompat::trimSpace(item->expectedName);
      std::string folder = gocompat::trimSpace(st.downloadPath);
      if (folder.empty()) folder = configuredDownloadFolder();
      // Only a name that stays inside the download folder.
      if (auto joined = joinInside(folder, name)) c.savedPath = *joined;
    }
  }
  if (st.plan)
    applyPlanRecord(*st.plan, st.taskId, p, c);
  else if (item)
    applyItemChange(db, st.taskId, item->rowId, item->messageId, c);
  else if (writesWaitFor(st.taskId))
    applyItemChangeForKey(db, st.taskId, p.MsgKey, c);  // its row is still waiting to be stored: kept behind it
}

void onManualOverallProgress(const std::string& taskId, const tdl::OverallProgressInfo& o) {
  emitAfterCommit("download:overall:speed", {{"taskId", taskId},
                                             {"done", o.Done},
                                             {"total", o.Total},
                                             {"pct", o.Pct},
                                             {"speed", o.Speed},
                                             {"speedHR", o.SpeedHR},
                                             {"speedAvg", o.SpeedAvg},
                                             {"speedAvgHR", o.SpeedAvgHR},
                                             {"elapsed", o.Elapsed}});
  bool hasHR = !gocompat::isBlank(o.SpeedHR);
  if (!hasHR && !(o.Speed > 0)) return;
  auto db = database::handle();
  int64_t changed = 1;
  // A speed the database does not take is overtaken by the next one.
  if (hasHR && !writeTaskUnlessStopped(db, taskId, {{"speed", o.SpeedHR}}, &changed) && changed == 0) return;
  json ev = {{"taskId", taskId}};
  if (hasHR) ev["speed"] = o.SpeedHR;
  if (o.Speed > 0) ev["bps"] = o.Speed;
  emitAfterCommit("download:task:progress", ev);
}

}  // namespace ferry

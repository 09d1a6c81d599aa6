// Progress of manual downloads (per-file and overall records), the reading of reply export files
// into comment items, and the item lookups and writes that every download callback shares.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "app_downloads.h"
#include "app_registry.h"
#include "internal/database/db.h"
#include "internal/gocompat/gocompat.h"
#include "internal/tdl/parser.h"

namespace ferry {

using database::Db;
using database::Value;

// ---- conversion functions ----

std::string cleanFileName(std::string_view name) {
  // Example: "a/b\c.txt " gives "a_b_c.txt". NUL bytes are dropped and a lone "/" becomes "_".
  std::string s;
  s.reserve(name.size());
  for (char c : name) {
    if (c == '\0') continue;
    s += (c == '/' || c == '\\') ? '_' : c;
  }
  return gocompat::trimSpace(s);
}

namespace {

// Digits accumulate in 128 bits, and accumulation stops once the value passes 2^63, so it cannot
// overflow; the remaining characters must still be digits. Examples: "-9223372036854775808" gives
// the minimum, "9223372036854775808" the maximum, and "12a", "+" and "-" give 0.
int64_t parseInt64Clamped(std::string_view s) {
  // Decimal with an optional sign; out of range gives the nearest limit, anything else 0.
  if (s.empty()) return 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return 0;
  unsigned __int128 v = 0;
  bool over = false;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return 0;
    if (!over) {
      v = v * 10 + unsigned(s[i] - '0');
      // 2^63 is the magnitude of the minimum, the largest a negative number may reach.
      if (v > (unsigned __int128)std::numeric_limits<int64_t>::max() + 1) over = true;
    }
  }
  if (neg) {
    if (over || v > (unsigned __int128)std::numeric_limits<int64_t>::max() + 1) return std::numeric_limits<int64_t>::min();
    // Negating in 128 bits lets a magnitude of exactly 2^63 become the minimum without overflow.
    return int64_t(-(__int128)v);
  }
  if (over || v > (unsigned __int128)std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return int64_t(v);
}

}  // namespace

int64_t toInt64(const json& v) {
  if (v.is_string()) return parseInt64Clamped(gocompat::trimSpace(v.get_ref<const std::string&>()));
  // Unsigned numbers are tested before signed ones because the JSON library also reports them as
  // integers. Reading a value above the maximum as int64 would wrap.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return 0;
    // The literal rounds to 2^63 as a double, so every double below it converts in range. Example:
    // 3.9 gives 3, -3.9 gives -3 and 1e19 gives the maximum.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return int64_t(std::trunc(d));
  }
  // Booleans, null, arrays and objects give 0.
  return 0;
}

std::pair<std::string, std::string> firstStringField(const json& obj, const std::vector<std::string>& names) {
  if (!obj.is_object()) return {};
  // names is a priority order. Members that are missing, not texts or blank are passed over, and
  // the matching member's name is returned with its text.
  for (const auto& n : names) {
    auto it = obj.find(n);
    if (it == obj.end() || !it->is_string()) continue;
    std::string t = gocompat::trimSpace(it->get_ref<const std::string&>());
    if (!t.empty()) return {n, t};
  }
  return {};
}

int64_t firstIntField(const json& obj, const std::vector<std::string>& names) {
  if (!obj.is_object()) return 0;
  for (const auto& n : names) {
    auto it = obj.find(n);
    if (it == obj.end()) continue;
    // A member that is present but reads as 0 (for example "0" or "abc") lets a later name win.
    if (int64_t v = toInt64(*it); v != 0) return v;
  }
  return 0;
}

void collectReplyFiles(const json& v, int depth, std::vector<ReplyFile>& found, std::set<std::string>& seen) {
  // Objects and arrays more than five levels below the starting value are not visited.
  if (depth > 5) return;
  if (v.is_object()) {
    static const std::vector<std::string> kNames = {"file", "path", "name"};
    static const std::vector<std::string> kSizes = {"size", "bytes", "total", "total_bytes"};
    auto [key, name] = firstStringField(v, kNames);
    int64_t size = firstIntField(v, kSizes);
    // An object is taken as a file when its name came from "file", it has a positive size, or the
    // name holds a dot or slash. Example: {"name":"Alice"} is not one, but {"name":"a.jpg"} and
    // {"file":"x"} are.
    bool isFile = !name.empty() && (key == "file" || size > 0 || name.find('.') != std::string::npos ||
                                    name.find('/') != std::string::npos || name.find('\\') != std::string::npos);
    if (isFile) {
      // The last element of the name taken as a slash-separated path.
      std::string base = name;
      while (base.size() > 1 && base.back() == '/') base.pop_back();
      // Only "/" splits the path; backslashes stay and become "_" in cleanFileName. So
      // "C:\x\a.mp4" gives "C:_x_a.mp4" while "d/s/a.mp4" gives "a.mp4".
      if (size_t slash = base.rfind('/'); slash != std::string::npos && base.size() > 1) base = base.substr(slash + 1);
      std::string fileName = cleanFileName(gocompat::trimSpace(base));
      if (!fileName.empty()) {
        // The name:size key lists a repeated file once per message, while the same name with a
        // different size is kept as another file.
        std::string k = fileName + ":" + std::to_string(size);
        if (seen.insert(k).second) found.push_back({fileName, size});
      }
    }
    // Every member is searched further, whether or not this object was a file.
    for (const auto& member : v) collectReplyFiles(member, depth + 1, found, seen);
  } else if (v.is_array()) {
    for (const auto& e : v) collectReplyFiles(e, depth + 1, found, seen);
  }
}

// ---- reply export files ----

namespace {

std::optional<json> readJsonObject(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // Parsing without exceptions marks bad text as discarded. Unreadable files, bad JSON and
  // non-object documents all give nullopt.
  json j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

ReplyItems readReplyExportFiles(const std::vector<std::string>& paths, const std::string& taskId, uint64_t accountId,
                                bool skipWithoutChat, bool withLinks) {
  ReplyItems out;
  // One timestamp is shared by every item of this read.
  std::string createdAt = dbNow();
  // The set holds distinct chat and message pairs, so a message present in two files is counted
  // once.
  std::set<std::pair<int64_t, int64_t>> messages;
  for (const auto& raw : paths) {
    std::string path = gocompat::trimSpace(raw);
    if (path.empty()) continue;
    auto doc = readJsonObject(path);
    if (!doc) continue;
    int64_t chatId = 0;
    // The chat id is the first of these members with a non-zero value, or 0 when none has one.
    for (const char* k : {"id", "chat_id", "chat", "dialog_id"}) {
      auto it = doc->find(k);
      if (it != doc->end() && (chatId = toInt64(*it)) != 0) break;
    }
    if (chatId == 0 && skipWithoutChat) continue;
    auto msgs = doc->find("messages");
    if (msgs == doc->end() || !msgs->is_array()) continue;
    json kept = json::array();
    for (const auto& m : *msgs) {
      if (!m.is_object()) continue;
      // Messages without a positive id are skipped.
      int64_t msgId = toInt64(m.contains("id") ? m["id"] : json());
      if (msgId <= 0) continue;
      std::string text = m.contains("text") && m["text"].is_string() ? m["text"].get<std::string>() : "";
      std::vector<ReplyFile> found;
      std::set<std::string> seen;
      collectReplyFiles(m, 0, found, seen);
      bool gave = false;
      for (const auto& f : found) {
        std::string name = cleanFileName(f.Filename);
        if (name.empty()) continue;
        NewItem it;
        it.TaskID = taskId;
        it.AccountID = accountId;
        it.DialogID = chatId;
        it.MessageID = msgId;
        it.ExpectedName = std::to_string(chatId) + "_" + std::to_string(msgId) + "_" + name;
        it.Ext = fileExtension(name);
        it.Size = f.Size;
        it.Text = text;
        if (withLinks && chatId > 0)
          it.URL = std::string("https://") + kTelegramLinkHost + "/c/" + std::to_string(chatId) + "/" +
                   std::to_string(msgId);
        it.CreatedAt = createdAt;
        // Only positive sizes count towards sizeSum.
        if (f.Size > 0) out.sizeSum += f.Size;
        out.items.push_back(std::move(it));
        gave = true;
      }
      if (gave) {
        kept.push_back(m);
        messages.insert({chatId, msgId});
      }
    }
    if (kept.empty()) continue;
    // The comment run downloads only the messages that gave items.
    json copy = *doc;
    copy["messages"] = std::move(kept);
    // When the temporary copy cannot be written, the original file, with all its messages, is run
    // instead.
    std::string runFile = createTempFile("FRY-replies-", copy.dump(), nullptr);
    out.runFiles.push_back(runFile.empty() ? path : runFile);
  }
  out.messages = int(messages.size());
  return out;
}

void ensureItemLookupIndex(const std::shared_ptr<Db>& db) {
  // The mutex and weak pointer remember the last database whose index creation succeeded; the weak
  // pointer does not keep it alive. A failed creation is tried again on the next call, and another
  // handle runs the statement again, which IF NOT EXISTS keeps harmless.
  static std::mutex mu;
  static std::weak_ptr<Db> done;
  if (!db) return;
  std::lock_guard lk(mu);
  if (done.lock() == db) return;
  if (!db->exec("CREATE INDEX IF NOT EXISTS idx_download_items_task_message ON download_items(task_id, message_id)"))
    done = db;
}

Err insertItems(const std::shared_ptr<Db>& db, const std::vector<NewItem>& items) {
  if (!db) return database::notInitialized();
  // An empty list returns without opening a transaction.
  if (items.empty()) return nullptr;
  return db->transaction([&]() -> Err { return insertItemRows(db, items); });
}

Err insertItemRows(const std::shared_ptr<Db>& db, const std::vector<NewItem>& items) {
  if (!db) return database::notInitialized();
  if (items.empty()) return nullptr;
  ensureItemLookupIndex(db);
  static const std::string kHead =
      "INSERT INTO download_items (task_id, source_task_id, account_id, dialog_id, message_id, expected_name, ext, "
      "size, text, progress, status, saved_path, url, created_at) VALUES ";
  // Each row binds 11 values; source_task_id, progress and saved_path are fixed as '', 0 and ''.
  static const std::string kRow = "(?, '', ?, ?, ?, ?, ?, ?, ?, 0, ?, '', ?, ?)";
  auto sqlFor = [](size_t rows) {
    std::string sql = kHead;
    for (size_t i = 0; i < rows; i++) sql += (i ? ", " : "") + kRow;
    return sql;
  };
  // The 50-row statement is built once, and a shorter last batch builds its own. Example: 120
  // items run as statements of 50, 50 and 20 rows.
  static const std::string kFull = sqlFor(50);
  std::vector<Value> params;
  for (size_t start = 0; start < items.size(); start += 50) {
    size_t n = std::min<size_t>(50, items.size() - start);
    params.clear();
    for (size_t i = start; i < start + n; i++) {
      const NewItem& it = items[i];
      params.insert(params.end(), {Value(it.TaskID), Value(int64_t(it.AccountID)), Value(it.DialogID),
                                   Value(it.MessageID), Value(it.ExpectedName), Value(it.Ext), Value(it.Size),
                                   Value(it.Text), Value(it.Status), Value(it.URL), Value(it.CreatedAt)});
    }
    // The first failing statement ends the loop; earlier batches have already been executed.
    if (Err e = db->exec(n == 50 ? kFull : sqlFor(n), params)) return e;
  }
  return nullptr;
}

// ---- item lookups and writes ----

std::optional<ItemRef> findItemForKey(const std::shared_ptr<Db>& db, const std::string& taskId,
                                      const std::string& msgKey) {
  if (!db) return std::nullopt;
  std::string key = gocompat::trimSpace(msgKey);
  if (key.empty()) return std::nullopt;
  size_t colon = key.find(':');
  if (colon == std::string::npos) return std::nullopt;
  size_t next = key.find(':', colon + 1);
  std::string chatPart = gocompat::trimSpace(key.substr(0, colon));
  // Parts after a second colon are ignored: "123:45:x" gives chat 123 and message 45. A part that
  // is not a number reads as 0.
  std::string msgPart = key.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
  int64_t chat = gocompat::atoi(chatPart).value_or(0);
  int64_t msg = gocompat::atoi(msgPart).value_or(0);
  std::vector<database::Row> rows;
  // Ordering by dialog_id = 0 puts an item of the key's own chat ahead of a chatless one. Query
  // errors leave rows empty and give nullopt.
  if (chat != 0)
    db->query("SELECT id, expected_name FROM download_items WHERE task_id = ? AND message_id = ? "
              "AND dialog_id IN (?, 0) ORDER BY dialog_id = 0, id LIMIT 1",
              {taskId, msg, chat}, rows);
  else
    db->query("SELECT id, expected_name FROM download_items WHERE task_id = ? AND message_id = ? ORDER BY id LIMIT 1",
              {taskId, msg}, rows);
  if (rows.empty()) return std::nullopt;
  return ItemRef{rows[0].integer("id"), msg, rows[0].text("expected_name")};
}

bool applyItemChange(const std::shared_ptr<Db>& db, const std::string& taskId, int64_t itemRowId, int64_t messageId,
                     const ItemChange& c, const std::function<void(const std::string&, const json&)>& emit) {
  if (!db || c.empty()) return false;
  std::string sql = "UPDATE download_items SET ";
  std::vector<Value> params;
  json payload = {{"taskId", taskId}, {"messageId", messageId}};
  // Each set field appends "column = ?" to the SET list and, except for completed_at, a member of
  // the event payload.
  auto add = [&](const char* col, Value v) {
    if (!params.empty()) sql += ", ";
    sql += col;
    sql += " = ?";
    params.push_back(std::move(v));
  };
  if (c.status) add("status", *c.status), payload["status"] = *c.status;
  if (c.progress) add("progress", *c.progress), payload["progress"] = *c.progress;
  if (c.size) add("size", *c.size), payload["size"] = *c.size;
  if (c.savedPath) add("saved_path", *c.savedPath), payload["savedPath"] = *c.savedPath;
  if (c.ext) add("ext", *c.ext), payload["ext"] = *c.ext;
  if (c.completed) add("completed_at", dbNow());
  // A control's "cancelled" stands.
  sql += " WHERE id = ? AND status <> 'cancelled'";
  params.emplace_back(itemRowId);
  int64_t changed = 0;
  db->exec(sql, params, &changed);
  // When no row changed, the item is cancelled or missing, or the write failed, and no event is
  // sent.
  if (changed == 0) return false;
  if (emit) emit("download:item:update", payload);
  else emitEvent("download:item:update", payload);
  return true;
}

// ---- manual callbacks ----

void onManualProgress(ManualProgressState& st, const tdl::ProgressInfo& p) {
  auto db = database::handle();
  // With replies enabled, the start of the reply export only marks the task checking_comments. No
  // counters or items are touched.
  if (p.Event == "reply.export.start" && st.downloadReplies) {
    if (updateTaskUnlessStopped(db, st.taskId, {{"status", "checking_comments"}}) > 0)
      emitEvent("download:task:update", {{"taskId", st.taskId}, {"status", "checking_comments"}});
    return;
  }
  json cols = {{"total_files", st.totalFiles}};
  json ev = {{"taskId", st.taskId}, {"totalFiles", st.totalFiles}};
  // Without a known file total, the engine's own progress is used when it is not negative.
  if (st.totalFiles < 1) {
    if (p.Progress >= 0) cols["progress"] = p.Progress, ev["progress"] = p.Progress;
  } else {
    if (p.CurrentFile > 0) {
      // CurrentFile is a running count within one run. Growth since the last record is added, and
      // a drop (a new run starting over) adds the whole new value. Example: last 3, now 5 adds 2;
      // a later 1 adds 1.
      st.doneFiles += p.CurrentFile < st.lastCurrentFile ? p.CurrentFile : p.CurrentFile - st.lastCurrentFile;
      st.lastCurrentFile = p.CurrentFile;
    }
    st.doneFiles = std::clamp(st.doneFiles, 0, st.totalFiles);
    // Example: 3 of 8 files gives 37.5.
    double progress = double(st.doneFiles) / double(st.totalFiles) * 100.0;
    cols["progress"] = progress, ev["progress"] = progress;
    cols["downloaded_files"] = st.doneFiles, ev["downloadedFiles"] = st.doneFiles;
  }
  if (!gocompat::trimSpace(p.Filename).empty()) cols["current_file"] = p.Filename, ev["currentFile"] = p.Filename;
  if (!gocompat::trimSpace(p.Speed).empty()) cols["speed"] = p.Speed, ev["speed"] = p.Speed;
  if (!gocompat::trimSpace(p.ETA).empty()) cols["eta"] = p.ETA, ev["eta"] = p.ETA;
  if (p.Bps > 0) ev["bps"] = p.Bps;
  if (!gocompat::trimSpace(p.MsgKey).empty()) ev["msgKey"] = p.MsgKey;
  // When the task update changes no row, because a control stopped the task or it is gone, neither
  // the event nor any item write follows.
  if (updateTaskUnlessStopped(db, st.taskId, cols) == 0) return;
  emitEvent("download:task:progress", ev);

  auto item = findItemForKey(db, st.taskId, p.MsgKey);
  if (!item) return;
  ItemChange c;
  const std::string& e = p.Event;
  auto savedFromPath = [&] {
    if (!gocompat::trimSpace(p.FullPath).empty()) c.savedPath = p.FullPath;
  };
  // Events not listed below leave the change empty, so applyItemChange writes nothing.
  if (e == "file.add") {
    if (!gocompat::trimSpace(p.FullPath).empty()) {
      // The extension comes from the last path element of FullPath.
      std::string base = p.FullPath.substr(p.FullPath.rfind('/') == std::string::npos ? 0 : p.FullPath.rfind('/') + 1);
      if (std::string ext = fileExtension(base); !ext.empty()) c.ext = ext;
    }
    if (p.TotalBytes >= 1) c.size = p.TotalBytes;
  } else if (e == "file.progress") {
    c.status = "downloading";
    // A record with zero progress keeps the stored progress.
    if (p.Progress > 0) c.progress = std::clamp(p.Progress, 0.0, 100.0);
    if (p.TotalBytes >= 1) c.size = p.TotalBytes;
  } else if (e == "file.done") {
    c.status = "completed", c.progress = 100.0, c.completed = true;
    if (p.TotalBytes > 0) c.size = p.TotalBytes;
    savedFromPath();
  } else if (e == "file.error") {
    c.status = "failed", c.progress = 100.0, c.completed = true;
  } else if (e == "file.invalid") {
    c.status = "no_permission", c.progress = 100.0, c.completed = true;
  } else if (e == "file.skip.deleted") {
    c.status = "deleted", c.progress = 100.0, c.completed = true;
    if (p.TotalBytes > 0) c.size = p.TotalBytes;
    savedFromPath();
  } else if (e == "file.skip" || e == "file.skip.finished" || e == "file.skip.no_media" ||
             e == "file.skip.duplicate") {
    c.status = "exists", c.progress = 100.0, c.completed = true;
    if (p.TotalBytes > 0) c.size = p.TotalBytes;
    savedFromPath();
    // A skipped file without a reported path is taken to be under its expected name. The folder is
    // the task's own, or the configured one when the task names none.
    if (!c.savedPath) {
      std::string name = gocompat::trimSpace(item->expectedName);
      std::string folder = gocompat::trimSpace(st.downloadPath);
      if (folder.empty()) folder = configuredDownloadFolder();
      // Only a name that stays inside the download folder.
      if (auto joined = joinInside(folder, name)) c.savedPath = *joined;
    }
  }
  applyItemChange(db, st.taskId, item->rowId, item->messageId, c);
}

void onManualOverallProgress(const std::string& taskId, const tdl::OverallProgressInfo& o) {
  // The overall figures are always sent first, whatever happens to the task row.
  emitEvent("download:overall:speed", {{"taskId", taskId},
                                       {"done", o.Done},
                                       {"total", o.Total},
                                       {"pct", o.Pct},
                                       {"speed", o.Speed},
                                       {"speedHR", o.SpeedHR},
                                       {"speedAvg", o.SpeedAvg},
                                       {"speedAvgHR", o.SpeedAvgHR},
                                       {"elapsed", o.Elapsed}});
  bool hasHR = !gocompat::trimSpace(o.SpeedHR).empty();
  // Nothing more happens when neither a readable nor a numeric speed is given.
  if (!hasHR && !(o.Speed > 0)) return;
  auto db = database::handle();
  // Only the readable speed is stored; when the task row refuses it (stopped or gone), no progress
  // event follows. A numeric speed alone sends the event without a database write.
  if (hasHR && updateTaskUnlessStopped(db, taskId, {{"speed", o.SpeedHR}}) == 0) return;
  json ev = {{"taskId", taskId}};
  if (hasHR) ev["speed"] = o.SpeedHR;
  if (o.Speed > 0) ev["bps"] = o.Speed;
  emitEvent("download:task:progress", ev);
}

}  // namespace ferry

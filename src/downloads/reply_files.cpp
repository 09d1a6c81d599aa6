// Reply export files of comment threads read into comment items, and the value readers they use.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "downloads/reply_files.h"
#include "platform/folders.h"
#include "downloads/task_helpers.h"
#include "support/gocompat.h"

namespace ferry {

// ---- conversion functions ----

std::string cleanFileName(std::string_view name) {
  std::string s;
  s.reserve(name.size());
  for (char c : name) {
    if (c == '\0') continue;
    s += (c == '/' || c == '\\') ? '_' : c;
  }
  // Trimming comes after the replacements, so " a/b " gives "a_b", and a name of only white space
  // or NULs gives "".
  return gocompat::trimSpace(s);
}

namespace {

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
  // The 128-bit sum has room for 2^63, the size of the int64 minimum. Once over is set, later
  // digits are still checked but no longer added, so the sum cannot wrap.
  unsigned __int128 v = 0;
  bool over = false;
  for (; i < s.size(); i++) {
    // A non-digit anywhere gives 0, even after an overflow, so "1e5" and "99999999999999999999x"
    // both give 0.
    if (s[i] < '0' || s[i] > '9') return 0;
    if (!over) {
      v = v * 10 + unsigned(s[i] - '0');
      if (v > (unsigned __int128)std::numeric_limits<int64_t>::max() + 1) over = true;
    }
  }
  if (neg) {
    if (over || v > (unsigned __int128)std::numeric_limits<int64_t>::max() + 1)
      return std::numeric_limits<int64_t>::min();
    // Negating through __int128 turns 2^63 into the int64 minimum without a signed overflow.
    return int64_t(-(__int128)v);
  }
  // 2^63 is accepted above for a negative value but is clamped here, so "9223372036854775808"
  // gives the int64 maximum.
  if (over || v > (unsigned __int128)std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return int64_t(v);
}

}  // namespace

int64_t toInt64(const json& v) {
  // The text is trimmed first, so " 42 " gives 42, while "4.2" gives 0.
  if (v.is_string()) return parseInt64Clamped(gocompat::trimSpace(v.get_ref<const std::string&>()));
  // nlohmann's is_number_integer is also true for unsigned values, so this test must come first.
  // Values above the int64 maximum clamp to it.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return 0;
    // As a double this constant rounds to 2^63, so every value not representable as int64 is
    // caught here. Truncation goes toward zero: -2.7 gives -2.
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return int64_t(std::trunc(d));
  }
  // Booleans, null, objects and arrays give 0.
  return 0;
}

std::pair<std::string, std::string> firstStringField(const json& obj, const std::vector<std::string>& names) {
  if (!obj.is_object()) return {};
  for (const auto& n : names) {
    auto it = obj.find(n);
    // Only text members count, and a blank text passes on to the next name: {"file":"
    // ","path":"a.txt"} gives {"path","a.txt"}.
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
    // A member that reads as 0 (null, "0", "abc") passes on, so {"size":0,"bytes":"12"} gives 12.
    if (int64_t v = toInt64(*it); v != 0) return v;
  }
  return 0;
}

void collectReplyFiles(const json& v, int depth, std::vector<ReplyFile>& found, std::set<std::string>& seen) {
  // Depth 0 is the message itself. Each object down to depth 5 is tested as a file, and its
  // members are walked whether or not it was one.
  if (depth > 5) return;
  if (v.is_object()) {
    static const std::vector<std::string> kNames = {"file", "path", "name"};
    static const std::vector<std::string> kSizes = {"size", "bytes", "total", "total_bytes"};
    auto [key, name] = firstStringField(v, kNames);
    int64_t size = firstIntField(v, kSizes);
    // A "file" key is enough on its own. A "path" or "name" text counts only with a positive size,
    // a dot or a separator, so {"name":"Alice"} is no file but {"name":"a.pdf"} is.
    bool isFile = !name.empty() && (key == "file" || size > 0 || name.find('.') != std::string::npos ||
                                    name.find('/') != std::string::npos || name.find('\\') != std::string::npos);
    if (isFile) {
      // The last element of the name taken as a slash-separated path.
      std::string base = name;
      while (base.size() > 1 && base.back() == '/') base.pop_back();
      // "docs/a.pdf/" gives "a.pdf". Backslashes are not split here, and cleanFileName turns
      // "dir\a.txt" into "dir_a.txt".
      if (size_t slash = base.rfind('/'); slash != std::string::npos && base.size() > 1) base = base.substr(slash + 1);
      std::string fileName = cleanFileName(gocompat::trimSpace(base));
      if (!fileName.empty()) {
        // Name plus size is the key: the same file met twice in one message gives one entry, while
        // the same name with two sizes gives two.
        std::string k = fileName + ":" + std::to_string(size);
        if (seen.insert(k).second) found.push_back({fileName, size});
      }
    }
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
  // Parsing without exceptions marks bad JSON as discarded, so unreadable, malformed or non-object
  // files all give nullopt and are skipped.
  json j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

ReplyItems readReplyExportFiles(const std::vector<std::string>& paths, const std::string& taskId, uint64_t accountId,
                                bool skipWithoutChat, bool withLinks) {
  ReplyItems out;
  // One timestamp serves every item of the call.
  std::string createdAt = dbNow();
  // Messages are counted by (chat, message) pair, so a message found in two files counts once
  // here, while its items are added for each file.
  std::set<std::pair<int64_t, int64_t>> messages;
  for (const auto& raw : paths) {
    std::string path = gocompat::trimSpace(raw);
    if (path.empty()) continue;
    auto doc = readJsonObject(path);
    if (!doc) continue;
    int64_t chatId = 0;
    // The first key that reads non-zero wins. With none, chatId stays 0, and the items get names
    // like "0_7_a.pdf" and no link.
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
      int64_t msgId = toInt64(m.contains("id") ? m["id"] : json());
      if (msgId <= 0) continue;
      std::string text = m.contains("text") && m["text"].is_string() ? m["text"].get<std::string>() : "";
      std::vector<ReplyFile> found;
      std::set<std::string> seen;
      // found and seen are fresh for each message, so duplicates are dropped only within one
      // message.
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
        // Chat 12, message 34 and "a.pdf" give "12_34_a.pdf".
        it.ExpectedName = std::to_string(chatId) + "_" + std::to_string(msgId) + "_" + name;
        it.Ext = fileExtension(name);
        it.Size = f.Size;
        it.Text = text;
        if (withLinks && chatId > 0)
          it.URL = std::string("https://") + kTelegramLinkHost + "/c/" + std::to_string(chatId) + "/" +
                   std::to_string(msgId);
        it.CreatedAt = createdAt;
        // Unknown sizes (0) add nothing to the sum.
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
    std::string runFile;
    ignoreErr(createTempFile("FRY-replies-", copy.dump(), &runFile),
              "without the copy the pass runs over the whole export");
    // When the temporary copy cannot be written, runFile stays empty and the original path is run
    // instead.
    out.runFiles.push_back(runFile.empty() ? path : runFile);
  }
  out.messages = int(messages.size());
  return out;
}

ReplyFolder::ReplyFolder() {
  std::string parent = platform::programTempDir();
  std::string tmpl = parent + "/" + kReplyFolderPrefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp rewrites the XXXXXX of the NUL-ended buffer in place. With no parent folder it is
  // never called.
  own_ = !parent.empty() && ::mkdtemp(buf.data()) != nullptr;
  // When no folder of its own was made, the parent serves, which may be "".
  path_ = own_ ? std::string(buf.data()) : parent;
}

ReplyFolder::~ReplyFolder() {
  // The error_code keeps remove_all from throwing; a failed removal is silent.
  std::error_code ec;
  if (own_) {
    std::filesystem::remove_all(path_, ec);  // links inside are removed, not followed
    return;
  }
  // Only the files handed to forgetLater are unlinked, with errors ignored; the shared folder
  // itself stays.
  for (const auto& f : files_) ::unlink(f.c_str());
}

void ReplyFolder::forgetLater(const std::vector<std::string>& files) {
  // Files are appended, duplicates included. Only the destructor reads this list, and only when
  // the folder is not its own.
  files_.insert(files_.end(), files.begin(), files.end());
}

}  // namespace ferry

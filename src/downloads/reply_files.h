// Reply export files (comment threads) read into comment items, and the value readers they use.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloads/items.h"

namespace ferry {

using json = nlohmann::json;

// Removes NUL, replaces "/" and "\" by "_", trims white space.
std::string cleanFileName(std::string_view name);
// Texts (trimmed), integers and floats (truncated) to a 64-bit integer, clamped; anything else 0.
int64_t toInt64(const json& v);
// The first member (of names) holding a non-blank text: {name, trimmed text}, or two empty texts.
std::pair<std::string, std::string> firstStringField(const json& obj, const std::vector<std::string>& names);
// The first member (of names) whose toInt64 is not 0, else 0.
int64_t firstIntField(const json& obj, const std::vector<std::string>& names);

struct ReplyFile {
  std::string Filename;
  int64_t Size = 0;
};
void collectReplyFiles(const json& v, int depth, std::vector<ReplyFile>& found, std::set<std::string>& seen);

struct ReplyItems {
  std::vector<NewItem> items;
  int64_t sizeSum = 0;
  // Copies of the reply export files that hold only the messages that gave items (what the
  // comment run downloads) and the number of those messages (the files the run finishes).
  std::vector<std::string> runFiles;
  int messages = 0;
};
// Reads reply export files into comment items. skipWithoutChat: a file without a chat id is
// skipped (batch); withLinks: items of a known chat get their message link (manual).
ReplyItems readReplyExportFiles(const std::vector<std::string>& paths, const std::string& taskId, uint64_t accountId,
                                bool skipWithoutChat, bool withLinks);

// The folder of one worker's comment exports: a folder of its own in the program's temporary
// folder ("FRY-replies-XXXXXX"), removed with what is in it once the worker is done with them (the
// start-up clean-up removes those a crash left). Where none can be made, the program's temporary
// folder itself serves, and the files the worker names (forgetLater) are removed instead.
class ReplyFolder {
 public:
  ReplyFolder();
  ~ReplyFolder();
  ReplyFolder(const ReplyFolder&) = delete;
  ReplyFolder& operator=(const ReplyFolder&) = delete;
  const std::string& path() const { return path_; }
  // Export files written into the folder: removed with it.
  void forgetLater(const std::vector<std::string>& files);

 private:
  std::string path_;
  bool own_ = false;
  std::vector<std::string> files_;
};
inline constexpr const char* kReplyFolderPrefix = "FRY-replies-";

}  // namespace ferry

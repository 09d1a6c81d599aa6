// Manual downloads of message links: link parsing, the worker, its progress callbacks and the
// sorting of failed runs.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace ferry::tdl {
struct ProgressInfo;
struct OverallProgressInfo;
}  // namespace ferry::tdl

namespace ferry {

using json = nlohmann::json;

// Trims white space, then backticks and quotes; drops a final "?" of a link without a query.
std::string cleanLink(std::string_view link);
struct LinkParts {
  int64_t messageId = 0;
  std::string expectedName;
  std::string ext;
};
LinkParts parseMessageLink(const std::string& link);
// Whether a cleaned line is a message link the engine can fetch: a t.me (or telegram.me) link to a
// message of a chat (its username or "c/<id>"), of a forum topic, or a comment (?comment=n).
bool isMessageLink(const std::string& line);

// Sorts the engine's words of a manual run that ended early into its journal entry: {key, args}
// (with taskId).
struct FailureKind {
  std::string key;
  json args;
};
FailureKind classifyManualFailure(const std::string& errorText, const std::string& ns, const std::string& taskId);

struct ManualJob {
  std::string ns;
  std::vector<std::string> urls;  // the cleaned lines that are message links
  std::string fileTypes;
  std::string folder;
  std::string taskId;
  uint64_t accountId = 0;
  int totalFiles = 0;
  bool downloadReplies = false;
  bool skipDuplicate = false;
};
// The manual worker: lock, main run, comment pass, final tally. Blocks until done.
void runManualWorker(const ManualJob& job);

class ItemPlan;
// The per-file callbacks' shared state of one manual task.
struct ManualProgressState {
  std::string taskId;
  std::shared_ptr<ItemPlan> plan;  // the items of the main runs (null: the comment pass, by its rows)
  bool downloadReplies = false;
  int totalFiles = 0;
  std::string downloadPath;
  int doneFiles = 0;
  int lastCurrentFile = 0;
};
void onManualProgress(ManualProgressState& st, const tdl::ProgressInfo& p);
void onManualOverallProgress(const std::string& taskId, const tdl::OverallProgressInfo& o);

}  // namespace ferry

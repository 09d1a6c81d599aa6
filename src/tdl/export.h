// Message export requests and the export file that the engine writes.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"
#include "tdl/saved_messages.h"

namespace ferry::tdl {

struct ExportRequest {
  std::string Namespace;
  std::string Chat;    // "-c" (PeerChatID of it)
  std::string Output;  // "-o"
  std::string Type;    // "-T": last, time, id
  std::string Input;   // "-i"
  std::string Filter;  // "-f"
  std::string Topic;   // "--topic"
  std::string Reply;   // "--reply"
  bool All = false;
  bool WithContent = false;
  bool Raw = false;
  // The export of a batch being started: PauseBatch, CancelBatch and CancelBatchExport end it too.
  bool BatchStart = false;
  // For such an export: true once its start was cancelled. An export that begins after the cancel
  // (which found nothing to end) is ended as soon as it runs.
  std::function<bool()> StartCancelled;
};

struct ExportFileResult {
  std::string path;
  Err err;
};

struct LatestChatInfo {
  std::string chatID;    // "" when the file's id is 0
  std::string latestID;  // "" without messages
  std::string path;      // the export file (callers remove it); "" when none was made
  Err err;
};

// One message of an export file as the program reads it. `raw` keeps every member.
struct ExportMessage {
  int64_t id = 0;
  std::string type;
  std::string file;
  int64_t size = 0;
  std::string text;
  nlohmann::json raw;
};

struct ExportFile {
  int64_t id = 0;
  std::vector<ExportMessage> messages;
};

// Engine command words of a general export (without the global flags).
std::vector<std::string> exportArgs(const ExportRequest& req);

// Reads an export file's text. Wrongly typed members read as zero or empty; a "messages" member
// that is not a list reads as none. Error only when the text is not a JSON object.
std::optional<ExportFile> parseExportFile(std::string_view text, std::string* error = nullptr);
std::optional<ExportFile> readExportFile(const std::string& path, Err* err = nullptr);
// The number of messages of a message-list file (0 when it cannot be read or parsed).
int countExportMessages(const std::string& path);

// Creates an empty "FRY-export-*.json" (mode 0600) in the program's own temporary folder; its path.
std::string createTempExportFile(Err* err);

}  // namespace ferry::tdl

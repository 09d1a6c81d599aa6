// Engine output: progress records, the per-run line handler and the text helpers of the bridge.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace ferry::platform {
class ProcessHandle;
}

namespace ferry::tdl {

struct EventLine;

class Client;
class Signal;
using LineCallback = std::function<void(const std::string& line)>;

// Per-file progress.
struct ProgressInfo {
  std::string Filename;
  double Progress = 0;  // 0..100; -1 for a text line without a percentage
  std::string Speed;
  double Bps = 0;
  int CurrentFile = 0;
  int TotalFiles = 0;
  std::string ETA;
  std::string MsgKey;  // "chat:msg"
  int64_t TotalBytes = 0;
  std::string Event;  // file.add, file.progress, file.done, file.error, file.invalid, file.skip*, ...
  std::string FullPath;
  std::string Err;     // the engine's own words of a file that failed ("err"), "" when none
  std::string Reason;  // the engine's word for why it skipped or refused a file ("reason": "deleted"...)
};

// Whole-run progress.
struct OverallProgressInfo {
  int64_t Done = 0;
  int64_t Total = 0;
  double Pct = 0;
  double Speed = 0;
  std::string SpeedHR;
  double SpeedAvg = 0;
  std::string SpeedAvgHR;
  int64_t Elapsed = 0;
};

void to_json(nlohmann::json& j, const ProgressInfo& p);
void to_json(nlohmann::json& j, const OverallProgressInfo& p);

// One download run's options (see Client::Download).
struct DownloadOptions {
  std::string Namespace;
  std::vector<std::string> URLs;
  std::vector<std::string> JSONFiles;
  std::string Chat;
  std::vector<std::string> Chats;
  std::vector<std::string> MsgExprs;
  std::string Dir;
  std::string Include;
  std::string Exclude;
  int BufferSize = 0;
  bool Takeout = false;
  std::string Proxy;
  std::function<void(const ProgressInfo&)> ProgressCallback;
  std::string TaskID;
  bool IsBatch = false;
  std::string LogFormat;
  std::string ProgressInterval;
  int Threads = 0;
  int Concurrent = 0;
  bool SkipSame = false;
  bool StopAfterFiles = false;
  int ExpectedFiles = 0;
  bool Debug = false;
  bool Continue = false;
  bool Reply = false;
  int ReplyMax = 0;
  std::string ReplyDir;
  std::vector<std::string> ReplyJSONFiles;
  std::function<void(const OverallProgressInfo&)> OverallProgressCallback;
  // Called around the records of each read of the engine's output (batch mode) or of each line (single
  // mode). It must call `records` once, on its own thread; every callback of those records runs inside,
  // in order. Empty: the records are handled one by one.
  std::function<void(const std::function<void()>& records)> EachRead;
  // The number of messages in JSONFiles[0] when the caller has read that file already (-1: the
  // run reads the file to count them).
  int ExportMessages = -1;
};
void to_json(nlohmann::json& j, const DownloadOptions& o);

// Trimmed; longer than 4000 bytes: the first 4000 bytes and "...(truncated)".
std::string compactForLog(const std::string& text);

// The line handler of one download run: fed one output line at a time by the run's LineWriter.
class LineHandler {
 public:
  // client: owner of the shared console table (may be null: no table). stop: closed once the
  // expected files are finished (may be null). batch: kill the batch process after the stop.
  LineHandler(Client* client, DownloadOptions* opts, int total, std::shared_ptr<Signal> stop, bool batch);
  void handle(const std::string& line);
  // The batch-mode process that a stop after files kills, while its run keeps it (the handler
  // does not own it: the process owns the handler through its output callback).
  void setProcess(const std::shared_ptr<platform::ProcessHandle>& p);
  bool stopped() const { return stopped_->load(); }
  // A count that grows whenever the run gets somewhere: new bytes of a file (a higher percentage of
  // a text progress line), more bytes of the whole run, a file that ends, a report of the comment
  // pass. What the stall watchdog reads, from its own thread.
  std::shared_ptr<const std::atomic<int64_t>> progressCount() const { return progress_; }
  int finished() const { return finished_; }
  // Writes the echoed lines held so far to the console in one piece. A batch run's reader calls it
  // after each read of the output; other runs echo line by line.
  void flushEcho();

 private:
  // A read event line; false when it is to be handled as text (a member of the wrong type, or
  // a type the handler does not take).
  bool handleEvent(const std::string& s, EventLine& ev);
  void overallProgress(const std::string& s, EventLine& ev);
  void fileEvent(const std::string& s, EventLine& ev, const std::string& type);
  void handleText(const std::string& s, const std::string& raw);
  void deliver(ProgressInfo& info, bool finishing);
  void echo(const std::string& s);
  void advance() { progress_->fetch_add(1, std::memory_order_relaxed); }
  // A file's bytes (or percentage) so far rose to mark: progress. Its entry goes when it ends.
  void fileMark(const std::string& key, double mark);

  std::string echoed_;  // echoed lines not yet written
  Client* client_;
  DownloadOptions* opts_;
  std::string lastLogged_;
  std::unordered_set<std::string> counted_;
  int finished_ = 0;
  std::string lastFile_;
  int total_;
  int expected_;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int64_t>> progress_ = std::make_shared<std::atomic<int64_t>>(0);
  std::unordered_map<std::string, double> marks_;  // files in flight: their bytes (or percentage) so far
  int64_t overallDone_ = 0;
  std::shared_ptr<Signal> stop_;
  bool batch_;
  std::shared_ptr<std::mutex> procMu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::weak_ptr<platform::ProcessHandle>> proc_ =
      std::make_shared<std::weak_ptr<platform::ProcessHandle>>();
};

// Text-line progress ("name (chat):msg -> 45.0% ... 1.5 MB/s ~ETA: 3s"), or none.
std::optional<ProgressInfo> parseProgress(const std::string& line);
bool isRelevantDownloadLine(const std::string& s);
std::string extractMsgKey(const std::string& s);
double extractPercent(const std::string& s);
std::string parseMsgKeyFromID(const std::string& id);
std::string humanRate(double bps);
std::string formatDurationSeconds(int64_t seconds);
// Deletes escape sequences and control characters (line feeds included).
std::string removeANSI(std::string_view text);
// Bytes per second of the first "<number> <unit>/s" in text; 0 without one or for an unknown unit.
double parseSpeedText(const std::string& text);
// The telling line of a failed run's output ("" when none).
std::string extractErrorSummary(const std::string& output);
// The engine's own report of why a command failed: the text of the last line of its output that
// begins with "Error:" (a failing engine command ends with one such line), trimmed and cut to
// 300 bytes; "" when there is none.
std::string engineErrorLine(std::string_view output);

}  // namespace ferry::tdl

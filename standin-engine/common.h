// Small helpers shared by the engine's commands: durations, rates, times, text, JSON lines,
// buffered output, deterministic file contents and file-system utilities.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tdlsim {

// A failure that ends the command: "Error: <text>" and the exit status.
struct Failure : std::runtime_error {
  int status;
  bool toStdout;  // an error report printed on standard output (exit status 0 reports)
  explicit Failure(const std::string& text, int st = 1, bool out = false)
      : std::runtime_error(text), status(st), toStdout(out) {}
};

// Go-style duration ("500ms", "1m30s", "2h"); nullopt when malformed. Result in milliseconds.
std::optional<int64_t> parseDurationMs(std::string_view text);

// "1.50 MB/s" for bytes per second (1024-based); empty for 0 or less.
std::string humanRate(double bps);
// Speed text ("4MB/s", "512KB/s", "100B/s", "unlimited") to bytes per second; nullopt when malformed.
std::optional<double> parseSpeed(std::string_view text);

// RFC 3339 with milliseconds, UTC, of the current time.
std::string nowStamp();
// Unix seconds from an RFC 3339 text ("2026-08-03T09:00:00Z", offsets and fractions allowed).
std::optional<int64_t> parseRFC3339(std::string_view text);
int64_t monoMs();
void sleepMs(int64_t ms);  // returns early when a signal arrives

std::string trim(std::string_view s);
std::string lower(std::string_view s);
bool startsWith(std::string_view s, std::string_view p);
bool endsWith(std::string_view s, std::string_view p);
std::vector<std::string> split(std::string_view s, char sep);
std::optional<int64_t> parseInt(std::string_view s);  // whole text, optional sign
std::string digitsOnly(std::string_view s);

// JSON string literal (quotes included); invalid UTF-8 becomes U+FFFD.
void appendJsonString(std::string& out, std::string_view s);

// One JSON object built member by member, in order.
class JsonLine {
 public:
  explicit JsonLine(std::string_view type);
  JsonLine& str(std::string_view key, std::string_view value);
  JsonLine& num(std::string_view key, int64_t value);
  JsonLine& real(std::string_view key, double value);
  JsonLine& raw(std::string_view key, std::string_view json);
  const std::string& done();

 private:
  void keyOf(std::string_view key);
  std::string s_;
};

// Buffered standard output: whole lines, flushed when the buffer is large, when asked, and at exit.
class Out {
 public:
  static Out& get();
  void line(std::string_view text);  // appends text and "\n"
  void text(std::string_view text);  // appends text as is (prompts)
  void flush();
  void setEager(bool eager) { eager_ = eager; }  // flush after every line
  void maybeFlush(int64_t nowMs);                // flush when 50 ms passed since the last flush
  // Runs before each flush (state that must reach the disk before the lines that report it).
  void setBeforeFlush(std::function<void()> f) { beforeFlush_ = std::move(f); }

 private:
  std::function<void()> beforeFlush_;
  std::string buf_;
  bool eager_ = true;
  int64_t lastFlush_ = 0;
};
// Sets the stop flag that SIGINT and SIGTERM set (a failed write of the output calls it).
void requestStop();
// A line on standard error (standard output is flushed first, so both keep their order).
void errLine(std::string_view text);

// Deterministic file contents: byte i of the file of (chat, msg).
void fillContent(int64_t chat, int64_t msg, uint64_t offset, unsigned char* buf, size_t n);

std::string homeDir();
bool mkdirs(const std::string& path, unsigned mode = 0755);
bool fileExists(const std::string& path);
bool dirExists(const std::string& path);
int64_t fileSize(const std::string& path);  // -1 when missing
std::string readFile(const std::string& path, bool* ok);
bool writeFileAtomic(const std::string& path, const std::string& data);
std::string joinPath(const std::string& a, const std::string& b);
std::string absPath(const std::string& p);
std::string cleanPath(const std::string& p);
std::string expandHome(const std::string& p);
std::string tempDir();
uint64_t fnv1a(std::string_view s, uint64_t h = 1469598103934665603ULL);

}  // namespace tdlsim

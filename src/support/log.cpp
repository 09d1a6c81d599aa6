/*
 * Routes every log line either to an installed sink or to the console. The level, tagged, plain
 * and core functions build a prefix and the printf-style text, then pass one line to emit. The
 * sink lives in a shared_ptr swapped under a mutex, and an atomic flag lets the no-sink path skip
 * the lock. Callers take a copy of the pointer, so a sink replaced during a call stays alive until
 * that call returns.
 */
#include "support/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace ferry::log {
namespace {

std::mutex sinkMu;
std::shared_ptr<const Sink> sinkHolder;  // guarded by sinkMu
std::atomic<bool> hasSink{false};        // lets the console path skip the lock

// The acquire load pairs with the release store in setSink. The sink itself is called after the
// lock is released.
std::shared_ptr<const Sink> currentSink() {
  if (!hasSink.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> lk(sinkMu);
  return sinkHolder;
}

// Writes one line (without its newline) to the sink or the console.
void emit(Stream stream, std::string_view text, bool flushAfter) {
  // Sinks get the text without a newline and choose the stream themselves. No console output
  // happens while a sink is set.
  if (auto sink = currentSink()) {
    (*sink)(stream, text);
    return;
  }
  std::FILE* f = stream == Stream::Err ? stderr : stdout;
  // One call per line keeps lines from different threads whole.
  std::string buf;
  buf.reserve(text.size() + 1);
  buf.append(text);
  buf += '\n';
  std::fwrite(buf.data(), 1, buf.size(), f);
  if (flushAfter) std::fflush(f);
}

std::string vformat(std::string prefix, const char* format, va_list args) {
  // args can be walked only once, so the sizing call uses a copy and the original is kept for the
  // second pass.
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  // A formatting error yields the prefix alone.
  if (n < 0) return prefix;
  // Text shorter than 256 bytes is done in one pass. Longer text is formatted again straight into
  // the string.
  if (static_cast<size_t>(n) < sizeof small) return prefix.append(small, static_cast<size_t>(n));
  size_t at = prefix.size();
  // The extra byte holds vsnprintf's terminating NUL, which the following resize drops.
  prefix.resize(at + static_cast<size_t>(n) + 1);
  std::vsnprintf(prefix.data() + at, static_cast<size_t>(n) + 1, format, args);
  prefix.resize(at + static_cast<size_t>(n));
  return prefix;
}

const char* levelTag(Level level) {
  switch (level) {
    case Level::Debug: return "[DEBUG] ";
    case Level::Info: return "[INFO] ";
    case Level::Warn: return "[WARN] ";
    case Level::Error: return "[ERROR] ";
  }
  return "";
}

}  // namespace

void setSink(Sink sink) {
  std::lock_guard<std::mutex> lk(sinkMu);
  // An empty Sink removes the sink and sends lines back to the console.
  sinkHolder = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  hasSink.store(sinkHolder != nullptr, std::memory_order_release);
}

static void vline(Level level, const char* format, va_list args) {
  emit(Stream::Out, vformat(levelTag(level), format, args), true);
}

void line(Level level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vline(level, format, args);
  va_end(args);
}

#define FERRY_LOG_LEVEL(name, level)   \
  void name(const char* format, ...) { \
    va_list args;                      \
    va_start(args, format);            \
    vline(level, format, args);        \
    va_end(args);                      \
  }
FERRY_LOG_LEVEL(debug, Level::Debug)
FERRY_LOG_LEVEL(info, Level::Info)
FERRY_LOG_LEVEL(warn, Level::Warn)
FERRY_LOG_LEVEL(error, Level::Error)
#undef FERRY_LOG_LEVEL

void tagged(std::string_view tag, const char* format, ...) {
  std::string prefix = "[";
  prefix.append(tag);
  prefix += "] ";
  va_list args;
  va_start(args, format);
  std::string text = vformat(std::move(prefix), format, args);
  va_end(args);
  emit(Stream::Out, text, true);
}

void core(std::string_view level, std::string_view text) {
  std::string s = "[CORE:";
  s.append(level);
  s += "] ";
  s.append(text);
  // Core lines are not flushed after writing, unlike the level and tagged lines.
  emit(Stream::Out, s, false);
}

// Standard output is flushed after each plain line; standard error has no buffer.
#define FERRY_LOG_PLAIN(name, stream)             \
  void name(const char* format, ...) {            \
    va_list args;                                 \
    va_start(args, format);                       \
    std::string text = vformat({}, format, args); \
    va_end(args);                                 \
    emit(stream, text, stream == Stream::Out);    \
  }
FERRY_LOG_PLAIN(out, Stream::Out)
FERRY_LOG_PLAIN(err, Stream::Err)
#undef FERRY_LOG_PLAIN

void print(std::string_view line) { emit(Stream::Out, line, false); }

// Writes multi-line text. A sink gets one call per line, and a final newline adds no empty line.
void lines(std::string_view text) {
  if (text.empty()) return;
  if (auto sink = currentSink()) {
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view one = text.substr(0, nl);
      (*sink)(Stream::Out, one);
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
    return;
  }
  // The console gets the text as it is, in one write, with no newline added and no flush.
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// fflush(nullptr) flushes every open output stream.
void flush() { std::fflush(nullptr); }

}  // namespace ferry::log

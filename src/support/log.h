// The console seam: every diagnostic line the process prints goes through here. Lines are plain text
// on standard output ("[INFO] ...", "[CORE:debug] ...", "listening on ..."), a few usage and start-up
// failures on standard error; a test or a port can take them over with setSink.
#pragma once
#include <functional>
#include <string_view>

namespace ferry::log {

enum class Level { Debug, Info, Warn, Error };
enum class Stream { Out, Err };

// Receives each line without its newline. An empty sink restores the console. The sink is called on
// the thread that logs, possibly from several at once; it must not log itself.
using Sink = std::function<void(Stream stream, std::string_view line)>;
void setSink(Sink sink);

// "[DEBUG] ", "[INFO] ", "[WARN] " or "[ERROR] " and the formatted text on standard output, flushed.
void line(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "[TAG] " and the formatted text on standard output, flushed (start-up reports such as "[CLEANUP]").
void tagged(std::string_view tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The engine bridge's line "[CORE:level] text" on standard output, not flushed (a batch prints many).
void core(std::string_view level, std::string_view text);
// A plain formatted line on standard output, flushed.
void out(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A plain formatted line on standard error (unbuffered).
void err(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line composed by the caller, as it is, on standard output, not flushed (lines that many callers
// print in passing: the engine bridge, account steps).
void print(std::string_view line);
// Text that is already whole lines, each ended by '\n' (the engine's own output echoed), on
// standard output, not flushed. A sink gets it line by line.
void lines(std::string_view text);
// Flushes every output stream (before the process ends without its clean-up).
void flush();

}  // namespace ferry::log

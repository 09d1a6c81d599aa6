// Fuzz entry: engine output and export files are outside input. Any bytes must end in records or
// skipped lines, never a crash: the line handler, the text parser, the error summary and the
// export-file reader all see the same input. The direct scan of event lines must read every line as
// the JSON library's SAX pass reads it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tdl/client.h"
#include "tdl/event_line.h"

using namespace ferry::tdl;

namespace {

bool sameValue(const EventLine::Value& a, const EventLine::Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case EventLine::kInt: return a.i == b.i;
    case EventLine::kUint: return a.u == b.u;
    case EventLine::kFloat: return a.d == b.d || (a.d != a.d && b.d != b.d);
    case EventLine::kString: return a.s == b.s;
    default: return true;
  }
}

void checkEventReading(const std::string& line) {
  EventLine fast, library;
  bool a = readEventLine(line, fast), b = readEventLineWithLibrary(line, library);
  if (a != b || fast.replyPaths != library.replyPaths) std::abort();
  if (!a) return;
  for (int f = 0; f < EventLine::kCount; ++f)
    if (!sameValue(fast.v[f], library.v[f])) std::abort();
}

void quietStdout() {
  static bool done = false;
  if (done) return;
  done = true;
  int fd = ::open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::close(fd);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietStdout();  // the handler echoes lines to standard output
  std::string input(reinterpret_cast<const char*>(data), size);

  static Client client("");
  DownloadOptions opts;
  opts.ExpectedFiles = 2;
  opts.StopAfterFiles = true;
  opts.Debug = size % 2 == 0;
  size_t seen = 0;
  opts.ProgressCallback = [&](const ProgressInfo& p) { seen += p.Filename.size() + p.MsgKey.size(); };
  opts.OverallProgressCallback = [&](const OverallProgressInfo& o) { seen += static_cast<size_t>(o.Done & 1); };
  auto stop = std::make_shared<Signal>();
  LineHandler handler(&client, &opts, 3, stop, false);
  LineWriter writer([&](const std::string& line) {
    handler.handle(line);
    checkEventReading(line);
    (void)parseProgress(line);
    (void)isRelevantDownloadLine(line);
  });
  writer.Write(input);

  (void)extractErrorSummary(input);
  (void)parseSpeedText(input);
  if (auto f = parseExportFile(input)) seen += f->messages.size();
  return seen == static_cast<size_t>(-1);
}

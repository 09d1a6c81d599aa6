#include "support/log.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ferry::log {
namespace {

struct Captured {
  std::vector<std::pair<Stream, std::string>> lines;
  Captured() {
    setSink([this](Stream s, std::string_view line) { lines.emplace_back(s, std::string(line)); });
  }
  ~Captured() { setSink(nullptr); }
};

TEST(Log, LinesCarryTheirTagAndStream) {
  Captured c;
  info("hosted backend: %s", "https://x.example");
  warn("credential store: %s", "locked");
  error("database: %s", "disk full");
  debug("n=%d", 3);
  tagged("CLEANUP", "purged orphaned rows: tasks=%lld items=%lld", 1LL, 2LL);
  core("warning", "批量下载暂停");
  out("listening on %s", "http://127.0.0.1:1/");
  err("usage: ferryline [--listen 127.0.0.1:PORT]");
  std::vector<std::pair<Stream, std::string>> want = {
      {Stream::Out, "[INFO] hosted backend: https://x.example"},
      {Stream::Out, "[WARN] credential store: locked"},
      {Stream::Out, "[ERROR] database: disk full"},
      {Stream::Out, "[DEBUG] n=3"},
      {Stream::Out, "[CLEANUP] purged orphaned rows: tasks=1 items=2"},
      {Stream::Out, "[CORE:warning] 批量下载暂停"},
      {Stream::Out, "listening on http://127.0.0.1:1/"},
      {Stream::Err, "usage: ferryline [--listen 127.0.0.1:PORT]"},
  };
  EXPECT_EQ(c.lines, want);
}

TEST(Log, LongTextIsNotCut) {
  Captured c;
  std::string big(5000, 'x');
  info("%s|", big.c_str());
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0].second, "[INFO] " + big + "|");
}

TEST(Log, EchoedOutputReachesTheSinkLineByLine) {
  Captured c;
  lines("first\n\nthird\n");
  std::vector<std::pair<Stream, std::string>> want = {
      {Stream::Out, "first"}, {Stream::Out, ""}, {Stream::Out, "third"}};
  EXPECT_EQ(c.lines, want);
}

TEST(Log, ConsoleGetsTheSameBytes) {
  testing::internal::CaptureStdout();
  info("a %d", 1);
  core("debug", "b");
  lines("c\nd\n");
  out("e");
  print("[DeleteAccount] f");
  flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[INFO] a 1\n[CORE:debug] b\nc\nd\ne\n[DeleteAccount] f\n");
}

}  // namespace
}  // namespace ferry::log

// The pieces of a monitor job that need no engine: file names, the filtered engine input and the
// progress callbacks' writes.
#include <fstream>
#include <mutex>

#include "core/db/statuses.h"
#include "monitor/rules.h"
#include "monitor/monitor.h"
#include "tdl/parser.h"
#include "tests/downloads/fixture.h"
#include "tests/support/expect_ok.h"

namespace ferry::testing {
namespace {

using namespace std::chrono_literals;

// Builds n copies of one three-byte character, so han(40) is 40 characters but 120 bytes; the
// cases below count in characters, which only works if the shortening does not cut by bytes.
std::string han(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "\xE6\xB5\x8B";  // 测
  return s;
}

// The cases show that only the Han characters count toward the limit of 35: "abc" between the 34th
// and 35th does not count. Anything after the 35th is dropped and the space before the cut is
// trimmed, while the extension and a "_0012" suffix are kept. Names within the limit, with no Han,
// or made only of spaces come back unchanged.
TEST(MonitorNames, ShortenFileName) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {han(40) + ".mp4", han(35) + ".mp4"},
      {han(40) + "_0012.mp4", han(35) + "_0012.mp4"},
      {han(35) + ".mp4", han(35) + ".mp4"},
      {han(34) + "abc" + han(1) + ".jpg", han(34) + "abc" + han(1) + ".jpg"},   // 35 Han in all
      {han(34) + "abc" + han(1) + "x.jpg", han(34) + "abc" + han(1) + ".jpg"},  // cut after the 35th
      {"a " + han(35) + " tail.pdf", "a " + han(35) + ".pdf"},                  // cut text is trimmed
      {han(36), han(35)},                                                       // no extension
      {"plain_name.txt", "plain_name.txt"},
      {"   ", "   "},
  };
  // Every case runs even after a failure; the streamed input names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(monitor::shortenFileName(c.in), c.out) << c.in;
}

TEST(MonitorNames, Extensions) {
  // The list is lowercased, loses its dots and surrounding spaces, and the empty entry between
  // ",," is dropped, giving exactly {jpg, png, mp4}.
  auto set = monitor::extensionSet(" .JPG, png,, .mp4 ");
  EXPECT_EQ(set, (std::set<std::string>{"jpg", "png", "mp4"}));
  // Matching ignores case ("JpG" matches "jpg"), but the extension must follow a dot, so "ajpg"
  // fails even though it ends in jpg.
  EXPECT_TRUE(monitor::matchesExtensions("A.JpG", set));
  EXPECT_FALSE(monitor::matchesExtensions("ajpg", set));
  EXPECT_FALSE(monitor::matchesExtensions("a.pdf", set));
  // An empty set means no filter: "a.pdf" matches although pdf is in no set.
  EXPECT_TRUE(monitor::matchesExtensions("a.pdf", {}));
}

// The SQL list text and the C++ check come from the same words, so the tally's counts and its
// checks cannot drift apart.
TEST(MonitorStatusSets, SqlListsAndChecksAgree) {
  using namespace ferry::database;
  // The lists are exact strings, quoted and parenthesised ready for an SQL IN clause;
  // "no_permission" and "deleted" sit in both the finished and the unsuccessful list, while
  // "failed" is only unsuccessful.
  EXPECT_STREQ(kRunItemSql, "('waiting', 'downloading')");
  EXPECT_STREQ(kFinishedItemSql, "('completed', 'exists', 'deleted', 'no_permission')");
  EXPECT_STREQ(kUnsuccessfulItemSql, "('failed', 'no_permission', 'deleted')");
  // "failed" ended the item but did not finish it.
  EXPECT_FALSE(isFinishedItemStatus("failed"));
  EXPECT_TRUE(isUnsuccessfulItemStatus("failed"));
  // "paused" is open but not running: the run list holds only 'waiting' and 'downloading'.
  EXPECT_TRUE(isOpenItemStatus("paused"));
  EXPECT_FALSE(isRunItemStatus("paused"));
}

// The variable is read as a duration with surrounding spaces ignored; unset, zero, negative or
// unreadable values all give back the default passed in, here 60s.
TEST(MonitorInterval, FromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::chrono::nanoseconds want;
  } cases[] = {{nullptr, 60s}, {"2s", 2s}, {" 500ms ", 500ms}, {"0s", 60s}, {"-1s", 60s}, {"soon", 60s}};
  for (const auto& c : cases) {
    // setenv's last argument 1 overwrites the value left by the previous case.
    if (c.value)
      setenv("FERRY_MONITOR_INTERVAL", c.value, 1);
    else
      unsetenv("FERRY_MONITOR_INTERVAL");
    EXPECT_EQ(monitorIntervalFromEnvironment(60s), c.want) << (c.value ? c.value : "unset");
  }
  // Cleared at the end so later tests in the same process see the default again.
  unsetenv("FERRY_MONITOR_INTERVAL");
}

class MonitorFiles : public DbFixture {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    std::string p = home_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(p) << text;
    return p;
  }
  static json read(const std::string& p) {
    std::ifstream in(p);
    return json::parse(in);
  }
};

// The filter below keeps ids in (10, 14] that name a jpg: 10 is left out because the lower bound
// is exclusive, " 11 " is read through its spaces, b.JPG matches regardless of case, c.pdf fails
// the type, 13 has only a blank file, 14.7 counts as 14 and is kept, 15 is past the end, and the
// string entry is dropped.
TEST_F(MonitorFiles, FilterKeepsTheRangeAndMatchingFiles) {
  json doc = {{"id", 77},
              {"extra", "kept"},
              {"messages",
               {{{"id", 10}, {"file", "a.jpg"}},
                {{"id", " 11 "}, {"file", "b.JPG"}},
                {{"id", 12}, {"file", "c.pdf"}},
                {{"id", 13}, {"file", "  "}},
                {{"id", 14.7}, {"file", "d.jpg"}},
                {{"id", 15}, {"file", "e.jpg"}},
                "not an object"}}};
  std::string p = write("export.json", doc.dump());
  auto r = monitor::filterMonitorExportFile(p, 10, 14, "jpg");
  ASSERT_FALSE(r.err) << errText(r.err);
  // The result is a new file whose name carries the "FRY-" prefix that the service tests later
  // check is cleaned out of the temporary folder.
  EXPECT_NE(r.path.find("FRY-monitor-input-"), std::string::npos);
  json out = read(r.path);
  // Top-level fields other than messages pass through untouched.
  EXPECT_EQ(out["extra"], "kept");
  ASSERT_EQ(out["messages"].size(), 2u);
  // Kept messages keep their ids as written; the string " 11 " and the number 14.7 are not
  // rewritten.
  EXPECT_EQ(out["messages"][0]["id"], " 11 ");
  EXPECT_EQ(out["messages"][1]["id"], 14.7);
  std::set<int64_t> keep = {14};
  // With a keep set the range and type test still apply, but only ids in the set survive: of
  // 10..15 only the 14.7 entry counts as 14.
  auto r2 = monitor::filterMonitorExportFile(p, 0, 100, "", &keep);
  ASSERT_FALSE(r2.err);
  EXPECT_EQ(read(r2.path)["messages"].size(), 1u);

  // A messages field that is an object rather than an array is reported as missing; a missing file
  // and truncated JSON are errors too.
  auto bad = monitor::filterMonitorExportFile(write("bad.json", R"({"messages": {}})"), 0, 1, "");
  EXPECT_EQ(errText(bad.err), "messages field is missing");
  EXPECT_TRUE(monitor::filterMonitorExportFile(home_ + "/missing.json", 0, 1, "").err);
  EXPECT_TRUE(monitor::filterMonitorExportFile(write("junk.json", "{"), 0, 1, "").err);
}

// Each test collects emitted events in hooked and starts with the monitor task t1 in status
// downloading, which all items below belong to.
class MonitorCallbacks : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    // The hook captures this, so TearDown resets the emitter to nullptr before the fixture is
    // destroyed; otherwise a later emit would call into a dead object.
    monitor::setEmitEvent([this](const std::string& n, const json& p) {
      // The lock pairs with the one the tests take before reading hooked.
      std::lock_guard lk(mu);
      hooked.push_back({n, platform::expandRawJson(p)});  // as the page reads it
    });
    task("t1", 1, "downloading", "monitor");
  }
  void TearDown() override {
    monitor::setEmitEvent(nullptr);
    DbFixture::TearDown();
  }
  int64_t itemWith(int64_t dialog, int64_t msg, const std::string& ext, int64_t size) {
    // New items start as waiting; ext and size are set afterwards because the progress cases below
    // differ only in them.
    int64_t id = item("t1", 1, dialog, msg, "waiting");
    EXPECT_OK(db->exec("UPDATE download_items SET ext = ?, size = ? WHERE id = ?", {ext, size, id}));
    return id;
  }
  std::string col(int64_t id, const std::string& c) {
    // The column name is spliced into the SQL text, so pass only literal column names.
    return text("SELECT " + c + " FROM download_items WHERE id = ?", {id});
  }
  std::mutex mu;
  std::vector<Event> hooked;
};

namespace {
// A file of `size` bytes in the home folder, as the engine leaves a finished one.
std::string fileOf(int64_t msg, int64_t size) {
  // Named under dialog 500 to match the items that itemWith(500, ...) creates; HOME is the
  // fixture's home folder.
  std::string path = std::string(std::getenv("HOME")) + "/500_" + std::to_string(msg) + ".jpg";
  std::ofstream(path) << std::string(size_t(size), 'x');
  return path;
}
}  // namespace

// A 10 MiB jpg gets no progress write, while a 1000-byte mp4 and a 30 MiB jpg do. Each end event
// sets its own status (done to completed, duplicate to exists, deleted to deleted, invalid to
// no_permission, error to failed). "file.skip.other" and "file.add" change neither status nor
// progress.
TEST_F(MonitorCallbacks, ItemEvents) {
  struct Case {
    std::string event, ext;
    int64_t size;
    std::string status;  // "" = unchanged
    bool progressWritten;
  } cases[] = {
      {"file.progress", "jpg", 10 * 1048576, "downloading", false},
      {"file.progress", "mp4", 1000, "downloading", true},
      {"file.progress", "jpg", 30 * 1048576, "downloading", true},
      {"file.done", "jpg", 5, "completed", true},
      {"file.skip.duplicate", "jpg", 5, "exists", true},
      {"file.skip.deleted", "jpg", 5, "deleted", true},
      {"file.invalid", "jpg", 5, "no_permission", true},
      {"file.error", "jpg", 5, "failed", true},
      {"file.skip.other", "jpg", 5, "", false},
      {"file.add", "jpg", 5, "", false},
  };
  // Each case takes its own message id so its event reaches only its own item.
  int64_t msg = 1;
  for (const auto& c : cases) {
    int64_t id = itemWith(500, msg, c.ext, c.size);
    tdl::ProgressInfo p;
    p.Event = c.event;
    // The key is "dialog:message"; with dialog 500 it selects the item made just above.
    p.MsgKey = "500:" + std::to_string(msg);
    p.Progress = 42;
    p.TotalBytes = 777;
    // Only file.done is given a real finished file, 777 bytes long, matching TotalBytes.
    if (c.event == "file.done") p.FullPath = fileOf(msg, 777);
    monitor::applyItemEvent("t1", p);
    EXPECT_EQ(col(id, "status"), c.status.empty() ? "waiting" : c.status) << c.event << " " << c.ext;
    // An untouched progress column reads back as "0.000000", so any other text means a write.
    EXPECT_EQ(col(id, "progress") != "0.000000", c.progressWritten) << c.event << " " << c.ext;
    msg++;
  }
  std::lock_guard lk(mu);
  ASSERT_FALSE(hooked.empty());
  // The first event comes from the 10 MiB jpg case: an update is sent although no progress was
  // stored, it carries no progress field, and its size is the event's 777 rather than the item's
  // stored 10 MiB.
  EXPECT_EQ(hooked[0].name, "download:item:update");
  EXPECT_EQ(hooked[0].payload["messageId"], 1);
  EXPECT_FALSE(hooked[0].payload.contains("progress"));
  EXPECT_EQ(hooked[0].payload["size"], 777);
}

TEST_F(MonitorCallbacks, KeysNameTheirChat) {
  // Both items have message 9; only the dialog in the key, 500, tells them apart, so the item in
  // dialog 600 must stay waiting.
  int64_t other = itemWith(600, 9, "jpg", 5);
  int64_t mine = itemWith(500, 9, "jpg", 5);
  tdl::ProgressInfo p;
  p.Event = "file.done";
  p.MsgKey = "500:9";
  p.FullPath = fileOf(9, 5);
  p.TotalBytes = 5;
  monitor::applyItemEvent("t1", p);
  EXPECT_EQ(col(mine, "status"), "completed");
  EXPECT_EQ(col(other, "status"), "waiting");
}

TEST_F(MonitorCallbacks, TaskCountsAndCommentState) {
  EXPECT_OK(db->exec("INSERT INTO monitor_configs (id, chat_id, status, enabled) VALUES (3, 'c', 'downloading', 1)"));
  // The rule id 3 matches the monitor_configs row inserted above, and true turns on the comment
  // download that the reply-export case below depends on.
  monitor::JobContext ctx{"t1", 3, true, nullptr};
  tdl::ProgressInfo p;
  p.Event = "file.done";
  // A key without a colon names no item, yet the task's counters are still updated from
  // CurrentFile, TotalFiles and Filename.
  p.MsgKey = "nocolon";
  p.CurrentFile = 2;
  p.TotalFiles = 4;
  p.Filename = "x.jpg";
  monitor::onMonitorProgress(ctx, p);
  EXPECT_EQ(taskCol("t1", "downloaded_files"), "2");
  EXPECT_EQ(taskCol("t1", "total_files"), "4");
  // Progress is CurrentFile over TotalFiles: 2 of 4 gives 50%.
  EXPECT_EQ(taskCol("t1", "progress"), "50.000000");
  EXPECT_EQ(taskCol("t1", "current_file"), "x.jpg");
  // For the reply pass, 3 files already counted are added to CurrentFile (3 + 2 = 5) and the total
  // is replaced by 10.
  monitor::onMonitorReplyProgress(ctx, 10, 3, p);
  EXPECT_EQ(taskCol("t1", "downloaded_files"), "5");
  EXPECT_EQ(taskCol("t1", "total_files"), "10");

  tdl::ProgressInfo r;
  r.Event = "reply.export.start";
  // Without comment download this event changes nothing; with it, both the task and the rule move
  // to checking_comments.
  monitor::onMonitorProgress({"t1", 3, false, nullptr}, r);  // without comment download: nothing
  EXPECT_EQ(taskCol("t1", "status"), "downloading");
  monitor::onMonitorProgress(ctx, r);
  EXPECT_EQ(taskCol("t1", "status"), "checking_comments");
  EXPECT_EQ(text("SELECT status FROM monitor_configs WHERE id = 3", {}), "checking_comments");
  std::lock_guard lk(mu);
  // Only the status change emitted anything: the two counter updates above added no events,
  // leaving the task update and then the rule update.
  ASSERT_EQ(hooked.size(), 2u);
  EXPECT_EQ(hooked[0].name, "download:task:update");
  EXPECT_EQ(hooked[1].payload, (json{{"id", 3}, {"status", "checking_comments"}}));
}

}  // namespace
}  // namespace ferry::testing

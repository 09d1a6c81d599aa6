/*
 * Exercises the log journal against a fresh database. Whether AppendLog stores an entry depends on
 * the debug setting and on the entry's level. AppendLogI18n stores a message key and its arguments
 * as JSON text. Each append trims the table to its newest 5000 rows, however large the surplus.
 */
#include "core/db/journal.h"
#include "core/db/models.h"
#include "tests/core/db/test_home.h"
#include "tests/support/expect_ok.h"

using namespace dbtest;
using namespace ferry::database;

TEST_F(TempHome, DebugEntriesFollowTheDebugSetting) {
  openFresh();
  struct Case {
    const char* debug;
    const char* level;
    bool stored;
  };
  // After trimming, the setting must be exactly lowercase true, while the level is trimmed and
  // matched to debug in any case. "debugging" is not a debug level, so it is kept even with debug
  // off.
  const Case cases[] = {
      {"false", "DEBUG ", false}, {"true", "DEBUG ", true}, {"TRUE", "debug", false},     {" true ", "debug", true},
      {"false", "info", true},    {"", "Debug", false},     {"false", "debugging", true},
  };
  for (const auto& c : cases) {
    // The table is emptied each round so the count shows only this case's entry.
    EXPECT_OK(handle()->exec("DELETE FROM log_entries"));
    EXPECT_OK(SaveConfig("debug", c.debug));
    EXPECT_FALSE(AppendLog(c.level, "m", "app"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_entries"), c.stored ? "1" : "0") << c.debug << "/" << c.level;
    if (c.stored) {
      EXPECT_EQ(scalar("SELECT level FROM log_entries"), c.level);  // unchanged
    }
  }
}

TEST_F(TempHome, MessageKeyEntries) {
  openFresh();
  ASSERT_FALSE(AppendLogI18n("info", "app_started", nullptr, "app"));
  EXPECT_EQ(scalar("SELECT message FROM log_entries ORDER BY id DESC"), R"({"args":{},"key":"app_started"})");
  ASSERT_FALSE(AppendLogI18n("info", "", json::object(), "app"));
  EXPECT_EQ(scalar("SELECT message FROM log_entries ORDER BY id DESC"), R"({"args":{},"key":""})");
  // A NaN argument makes the stored message the bare key instead of the JSON text.
  ASSERT_FALSE(AppendLogI18n("info", "k", {{"n", std::nan("")}}, "app"));
  EXPECT_EQ(scalar("SELECT message FROM log_entries ORDER BY id DESC"), "k");
}

TEST_F(TempHome, JournalKeepsTheNewest5000) {
  openFresh();
  auto fill = [](int n, const std::string& base) {
    EXPECT_OK(handle()->transaction([&]() -> Err {
      for (int i = 0; i < n; ++i) {
        LogEntry e{0, "info", "old", "app", now()};
        if (Err err = insertRecord(*handle(), e)) return err;
      }
      return nullptr;
    }));
  };
  // 5000 entries and one more: exactly the first one goes.
  fill(5000, "");
  std::string first = scalar("SELECT MIN(id) FROM log_entries");
  ASSERT_FALSE(AppendLog("info", "newest", "app"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_entries"), "5000");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_entries WHERE id = ?", {std::stoll(first)}), "0");

  // A surplus far beyond SQLite's bound-variable limit goes in the same single statement.
  fill(40000, "");
  ASSERT_FALSE(AppendLog("info", "last", "app"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_entries"), "5000");
  EXPECT_EQ(scalar("SELECT message FROM log_entries ORDER BY id DESC LIMIT 1"), "last");
  // With 45001 rows, the trim keeps 'last' and the 4999 newest 'old' rows, so 'newest', which is
  // older than all 40000 of them, is removed.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_entries WHERE message = 'newest'"), "0");
}

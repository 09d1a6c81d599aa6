/*
 * Checks the settings store and the download settings built on it. GetConfig and SaveConfig act as
 * exact-key reads and upserts on app_configs. Concurrent first writes of a key still leave one
 * row. Concurrency picks a worker count from the settings and an average item size.
 * AverageItemSize derives that average from a task's stored items.
 */
#include <thread>

#include "core/db/models.h"
#include "core/downloadcfg.h"
#include "tests/core/db/test_home.h"
#include "tests/support/expect_ok.h"

using namespace dbtest;
using namespace ferry::database;

TEST_F(TempHome, SettingsReadAndWrite) {
  openFresh();
  // err starts non-null so the test shows that a missing key clears it: absence is not an error
  // and reads as empty.
  Err err = makeError("unset");
  EXPECT_EQ(GetConfig("noSuchKey", &err), "");
  EXPECT_FALSE(err);
  EXPECT_FALSE(SaveConfig("k", "v1"));
  EXPECT_FALSE(SaveConfig("k", "v2"));
  EXPECT_EQ(GetConfig("k"), "v2");
  EXPECT_EQ(GetConfig("K"), "");   // exact, case-sensitive
  EXPECT_EQ(GetConfig(" k"), "");  // not trimmed
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_configs WHERE key = 'k'"), "1");
  EXPECT_FALSE(SaveConfig("blank", ""));
  EXPECT_EQ(GetAllConfig().count("blank"), 1u);
  // Seeding again never overwrites.
  EXPECT_OK(SaveConfig("debug", "true"));
  initDefaultConfig();
  EXPECT_EQ(GetConfig("debug"), "true");
}

TEST_F(TempHome, TwoWritersOfOneNewKeyLoseNothing) {
  openFresh();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads write the same 50 new keys, so the saves of each key race to insert it against
  // the unique key index. Every save must succeed, leaving a single row per key.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (SaveConfig("race" + std::to_string(i), std::to_string(t))) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_configs WHERE key LIKE 'race%'"), "50");
}

TEST_F(TempHome, ConcurrencyFollowsSettingsAndSizes) {
  openFresh();
  using ferry::downloadcfg::Concurrency;
  struct Case {
    std::map<std::string, std::string> settings;
    int64_t average;
    int expected;
  };
  const int64_t MiB = 1048576;
  // Without settings, below 7 MiB gives 6, 7 to 19 MiB gives 4, above 19 MiB gives 3, and zero or
  // negative gives 4. A positive integer maxConcurrentDownloads caps the result, and other values
  // are ignored. A trimmed integer pool setting replaces the count, yet a pool of 10 comes out as
  // 8 until the cap is raised to 20.
  const Case cases[] = {
      {{}, MiB, 6},
      {{}, 0, 4},
      {{}, -5, 4},
      {{}, 50 * MiB, 3},
      {{}, 7 * MiB, 4},
      {{}, 7 * MiB - 1, 6},
      {{}, 19 * MiB, 4},
      {{}, 19 * MiB + 1, 3},
      {{{"maxConcurrentDownloads", "2"}}, MiB, 2},
      {{{"maxConcurrentDownloads", "2"}}, 50 * MiB, 2},
      {{{"maxConcurrentDownloads", "0"}}, MiB, 6},
      {{{"maxConcurrentDownloads", "-3"}}, MiB, 6},
      {{{"maxConcurrentDownloads", "abc"}}, MiB, 6},
      {{{"downloadPoolFile", " 10 "}}, MiB, 8},
      {{{"downloadPoolFile", " 10 "}, {"maxConcurrentDownloads", "20"}}, MiB, 10},
      {{{"downloadPoolVideo", "1.5"}}, 50 * MiB, 3},
      {{{"downloadPoolMixed", "5"}}, 0, 5},
  };
  for (const auto& c : cases) {
    // Settings persist across rounds, so each case first removes the four keys it may set.
    EXPECT_OK(
        handle()->exec("DELETE FROM app_configs WHERE key IN ('maxConcurrentDownloads', 'downloadPoolFile', "
                       "'downloadPoolMixed', 'downloadPoolVideo')"));
    for (const auto& [k, v] : c.settings) EXPECT_OK(SaveConfig(k, v));
    EXPECT_EQ(Concurrency(c.average), c.expected) << c.average << " " << c.settings.size();
  }
}

TEST_F(TempHome, AverageItemSize) {
  using ferry::downloadcfg::AverageItemSize;
  EXPECT_EQ(AverageItemSize("t"), 0);  // no database
  openFresh();
  auto add = [](const std::string& task, int64_t size) {
    DownloadItem it;
    it.TaskID = task;
    it.Size = size;
    ASSERT_FALSE(insertRecord(*handle(), it));
  };
  // Zero sizes are left out, so "a" averages (10+20+31)/3 = 20 in integer division.
  for (int64_t s : {10, 20, 31, 0}) add("a", s);
  add("zeros", 0);
  for (int i = 0; i < 60; ++i) add("many", i < 50 ? 100 : 1000000);
  EXPECT_EQ(AverageItemSize("a"), 20);
  EXPECT_EQ(AverageItemSize("zeros"), 0);
  EXPECT_EQ(AverageItemSize("   "), 0);
  EXPECT_EQ(AverageItemSize("missing"), 0);
  // Counting all 60 items would give (5000+10000000)/60 = 166750.
  EXPECT_EQ(AverageItemSize("many"), 100);  // the first 50 in natural order
}

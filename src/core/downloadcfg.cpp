/*
 * Picks how many downloads run at once. AverageItemSize averages up to 50 known item sizes,
 * Concurrency maps that average to one of three pool settings capped by the maximum, and configInt
 * reads each setting with a fallback.
 */
#include "core/downloadcfg.h"

#include <algorithm>
#include <climits>

#include "core/db/db.h"
#include "core/db/settings.h"
#include "core/db/item_queries.h"
#include "support/gocompat.h"

namespace ferry::downloadcfg {

namespace {
constexpr int64_t kMiB = 1048576;
}

int configInt(const std::string& key, int def) {
  auto v = gocompat::atoi(gocompat::trimSpace(database::GetConfig(key)));
  if (!v || *v < 1) return def;
  // Settings above INT_MAX are clamped rather than wrapped.
  return static_cast<int>(std::min<int64_t>(*v, INT_MAX));
}

int Concurrency(int64_t average) {
  int cap = configInt("maxConcurrentDownloads", 8);
  int pool;
  // With default settings, 5 MiB takes the file pool (6) and 25 MiB the video pool (3), while 0 or
  // 7–19 MiB take the mixed pool (4).
  if (average > 0 && average < 7 * kMiB)
    pool = configInt("downloadPoolFile", 6);
  else if (average > 19 * kMiB)
    pool = configInt("downloadPoolVideo", 3);
  else
    pool = configInt("downloadPoolMixed", 4);
  return std::max(1, std::min(cap, pool));
}

int64_t AverageItemSize(const std::string& taskId) {
  auto db = database::handle();
  if (!db || gocompat::isBlank(taskId)) return 0;
  int64_t sum = 0, n = 0;
  Err err = database::eachKnownItemSize(*db, taskId, 50, [&](int64_t size) {
    sum += size;
    ++n;
  });
  // A failed query counts as no items, so Concurrency falls back to the mixed pool.
  if (err || n == 0) return 0;
  return sum / n;
}

}  // namespace ferry::downloadcfg

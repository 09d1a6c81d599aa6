// How many files one engine run downloads at the same time, from the settings and the typical size
// of the files: small files get a larger pool, large ones a smaller one, all capped by the maximum.
#pragma once
#include <cstdint>
#include <string>

namespace ferry::downloadcfg {

// The setting as a positive integer; `def` when missing, not a decimal integer, or below 1.
int configInt(const std::string& key, int def);
// The concurrency for an average file size in bytes (0 = unknown); at least 1.
int Concurrency(int64_t averageSize);
// The integer mean size of up to 50 of the task's items with a known size; 0 when none.
int64_t AverageItemSize(const std::string& taskId);

}  // namespace ferry::downloadcfg

// Waiting in tests. A test waits for the effect it reads, as a condition polled until it holds; the
// limit is where a hang is caught, never a measure of speed, so it is generous enough for a machine
// whose cores are all busy and a disk that takes its time over every write.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace ferry::testing {

inline constexpr std::chrono::milliseconds kHangLimit = std::chrono::minutes(2);

// Polls cond every `poll` until it holds or the limit has passed; whether it holds.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kHangLimit,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

}  // namespace ferry::testing

// Waits for changes at a few paths without looking at them again and again: one of the paths, or a
// folder on the way to it, created, deleted, renamed or replaced wakes the wait; anything else in
// those folders does not. On Linux through inotify; where that is not at hand (or its watches are
// used up), a wait ends after at most a second, as a look every second would.
#pragma once
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace ferry::platform {

class PathWatch {
 public:
  explicit PathWatch(std::vector<std::string> paths);
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // Waits until something may have changed at one of the paths (true), or `limit` has passed
  // (false); a negative limit waits for as long as it takes. The watches are set again after each
  // change, so a folder put back in place is watched again.
  bool wait(std::chrono::milliseconds limit);

 private:
  void arm();
  std::vector<std::string> paths_;
  int fd_ = -1;
  std::vector<std::pair<int, std::string>> names_;  // watch -> the name in its folder that matters
};

}  // namespace ferry::platform

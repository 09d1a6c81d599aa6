#include "platform/pathwatch.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace ferry::platform {

PathWatch::PathWatch(std::vector<std::string> paths) : paths_(std::move(paths)) { arm(); }

PathWatch::~PathWatch() {
  if (fd_ >= 0) ::close(fd_);
}

// The folder of each path is watched for the path's name coming or going; it and every folder above
// it for being moved or deleted themselves (only that: other programs' files in those folders never
// wake the watch). A path whose folder cannot be watched (not there) leaves the watch incomplete:
// the waits then end every second, as the looks before it did.
void PathWatch::arm() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  names_.clear();
#ifdef __linux__
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  constexpr uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
  constexpr uint32_t kNames = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | kSelf;
  bool complete = true;
  for (const std::string& path : paths_) {
    size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash + 1 >= path.size()) {
      complete = false;
      continue;
    }
    std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    int wd = ::inotify_add_watch(fd_, folder.c_str(), kNames);
    if (wd < 0) {
      complete = false;
      continue;
    }
    names_.emplace_back(wd, path.substr(slash + 1));
    for (size_t up = folder.rfind('/'); up != std::string::npos && folder.size() > 1; up = folder.rfind('/')) {
      folder = up == 0 ? "/" : folder.substr(0, up);
      if (::inotify_add_watch(fd_, folder.c_str(), kSelf) < 0) complete = false;
      if (up == 0) break;
    }
  }
  if (!complete) {
    ::close(fd_);
    fd_ = -1;
  }
#endif
}

bool PathWatch::wait(std::chrono::milliseconds limit) {
  using namespace std::chrono;
  if (fd_ < 0) {
    std::this_thread::sleep_for(limit < milliseconds::zero() ? seconds(1) : std::min<milliseconds>(limit, seconds(1)));
    arm();
    return true;
  }
#ifdef __linux__
  auto end = steady_clock::now() + limit;
  for (;;) {
    int left = -1;
    if (limit >= milliseconds::zero())
      left = static_cast<int>(std::max<int64_t>(0, duration_cast<milliseconds>(end - steady_clock::now()).count()));
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r == 0) return false;
    if (r < 0) continue;  // interrupted
    alignas(inotify_event) char buf[8192];
    bool changed = false;
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* at = buf; at < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(at);
        at += sizeof(inotify_event) + e->len;
        if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          changed = true;
          continue;
        }
        std::string name = e->len ? std::string(e->name) : std::string();
        for (const auto& [wd, want] : names_)
          if (wd == e->wd && want == name) changed = true;
      }
    }
    if (changed) {
      arm();
      return true;
    }
  }
#else
  return true;
#endif
}

}  // namespace ferry::platform

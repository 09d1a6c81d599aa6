// Advisory, non-waiting exclusive lock on a file (flock). The lock lives as long as the open file:
// it ends with release(), with the object, or with the process (also when the process crashes).
#pragma once
#include <string>

namespace ferry::platform {

enum class LockState { Acquired, HeldElsewhere, Failed };

class FileLock {
 public:
  // `strict` is for files in a folder that other users can write to (the temporary folder): the file is
  // opened without following a symbolic link, created with mode 0600, and refused unless it is a
  // regular file owned by this user.
  explicit FileLock(std::string path, bool strict = false);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock without waiting. On Failed, `error` (when given) says why.
  LockState tryLock(std::string* error = nullptr);
  void release();
  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool strict_;
  int fd_ = -1;
};

}  // namespace ferry::platform

/*
 * Takes an exclusive flock on a file without waiting; the open descriptor kept in fd_ is the lock
 * itself. release() unlocks and closes it, and the destructor calls release(). In strict mode,
 * fstat checks that the opened file is a regular file owned by the effective user before locking.
 */
#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/os.h"

namespace ferry::platform {

FileLock::FileLock(std::string path, bool strict) : path_(std::move(path)), strict_(strict) {}

FileLock::~FileLock() { release(); }

LockState FileLock::tryLock(std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return LockState::Failed;
  };
  // A second tryLock while the lock is held returns Acquired without opening the file again.
  if (fd_ >= 0) return LockState::Acquired;
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (strict_ ? O_NOFOLLOW : 0);
  int fd = ::open(path_.c_str(), flags, strict_ ? 0600 : 0644);
  if (fd < 0) return fail("open " + path_ + ": " + gocompat::errnoText(errno));
  if (strict_) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      return fail("open " + path_ + ": not a regular file owned by this user");
    }
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    // EWOULDBLOCK means another open file holds the lock, so this is not reported as a failure.
    if (e == EWOULDBLOCK) return LockState::HeldElsewhere;
    return fail("lock " + path_ + ": " + gocompat::errnoText(e));
  }
  fd_ = fd;
  return LockState::Acquired;
}

void FileLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  // Resetting to -1 makes a later release, such as the destructor's, do nothing.
  fd_ = -1;
}

}  // namespace ferry::platform

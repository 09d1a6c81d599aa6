// The application object: the one `App` of the process, the context of the window shell that the
// start-up hook stores, the once-only shut-down, and the version the build carries.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace ferry {

// The version rule: the build's value, trimmed; when that is empty or "dev", the trimmed
// FRYL_VERSION (`fromEnv`, may be null) takes its place unless it is empty too.
std::string resolveAppVersion(std::string_view built, const char* fromEnv);
// The application version, settled once before main runs ("v1.35" in this build).
const std::string& appVersion();

// The single-instance lock file: app.lock in the folder Ferryline under the cache folder, or under
// `TMPDIR` ("/tmp" when empty) when the cache folder is unknown. `fallback` tells which one applies
// (the fallback lives in a folder other users can write to).
struct LockFileLocation {
  std::string path;
  bool fallback = false;
};
LockFileLocation lockFileLocation(const std::string& cacheDir, const std::string& tmpDir);
// The same for this user's folders, creating nothing.
LockFileLocation userLockFileLocation();
// The same; creates the folder Ferryline (mode 0755) and ignores its errors.
LockFileLocation getLockFilePath();

class App {
 public:
  // The shell's context: empty until the start-up hook has stored it.
  std::shared_ptr<platform::Shell> ctx() const;

  // The start-up hook: runs the registered start-up steps in their order (step 10 stores `ctx`).
  void OnStartup(std::shared_ptr<platform::Shell> ctx);
  // The before-close hook: the clean-up, once; returns false, which lets the window close.
  bool OnBeforeClose(std::shared_ptr<platform::Shell> ctx);
  // The same once-only clean-up, without a result.
  void OnShutdown(std::shared_ptr<platform::Shell> ctx);

  // Used by start-up step 10: makes the context handed to OnStartup the application's `ctx` and
  // routes emitted events to it.
  void adoptStartupContext();
  // Tests: stores a context as step 10 would, without running the other start-up steps.
  void adoptContextForTest(std::shared_ptr<platform::Shell> ctx) {
    {
      std::lock_guard lock(mutex_);
      startupCtx_ = std::move(ctx);
    }
    adoptStartupContext();
  }

 private:
  void cleanupBeforeExit();

  mutable std::mutex mutex_;
  std::shared_ptr<platform::Shell> ctx_;
  std::shared_ptr<platform::Shell> startupCtx_;
  std::once_flag shutdownOnce_;
};

// The one application object (never destroyed).
App& app();

}  // namespace ferry

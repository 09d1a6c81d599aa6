// Process entry: the single-instance lock, then the window shell (or, with --listen, the loopback
// transport without a window) with the one application object's hooks and operations.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/app.h"
#include "core/db/db.h"
#include "core/registry.h"
#include "support/gocompat.h"
#include "support/log.h"
#include "platform/dispatcher.h"
#include "platform/filelock.h"
#include "platform/folders.h"
#include "platform/loopback.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "tdl/install.h"

namespace {

using namespace ferry;

int stopPipe[2] = {-1, -1};

std::shared_ptr<platform::Dispatcher> makeDispatcher() {
  return std::make_shared<platform::Dispatcher>([](const std::string& name) { return findOperation(name); });
}

int runWindow() {
  platform::DesktopOptions options;
  options.dispatcher = makeDispatcher();
  options.onStartup = [](std::shared_ptr<platform::Shell> shell) { app().OnStartup(std::move(shell)); };
  options.onBeforeClose = [](std::shared_ptr<platform::Shell> shell) { return app().OnBeforeClose(std::move(shell)); };
  std::string err = platform::runDesktopShell(options);
  if (!err.empty()) {
    log::err("%s", err.c_str());
    return 1;
  }
  return 0;
}

// The longest the clean-up after SIGINT or SIGTERM may take (its steps wait up to 5 s for the
// download workers).
constexpr std::chrono::seconds kStopLimit{10};

int runLoopback(const std::string& addressText) {
  platform::ListenAddress address;
  if (Err e = platform::parseListenAddress(addressText, &address)) {
    log::err("%s", errText(e).c_str());
    return 2;
  }
  // Interrupt and terminate end the process through the clean-up (a handler that only wakes a thread:
  // threads started before main would otherwise take the signal's default action).
  if (pipe2(stopPipe, O_CLOEXEC) != 0) {
    log::err("pipe: %s", std::strerror(errno));
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) {
    static volatile sig_atomic_t seen = 0;
    if (seen) _exit(1);  // a second signal while the clean-up runs ends the process at once
    seen = 1;
    char b = 1;
    [[maybe_unused]] ssize_t n = write(stopPipe[1], &b, 1);
  };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const char* envToken = std::getenv("FERRYLINE_TOKEN");
  std::string token = gocompat::trimSpace(envToken ? envToken : "");
  if (token.empty()) token = platform::randomToken();

  auto server = std::make_shared<platform::LoopbackServer>(makeDispatcher(), token);
  if (Err e = server->bind(address)) {
    log::err("%s", errText(e).c_str());
    return 1;
  }
  std::weak_ptr<platform::LoopbackServer> weakServer = server;
  auto shell = std::make_shared<platform::LoopbackShell>(server, [weakServer] {
    std::thread([weakServer] {
      app().OnBeforeClose(app().ctx());
      if (auto s = weakServer.lock()) s->stop();
    }).detach();
  });
  std::thread([weakServer] {
    char b = 0;
    while (read(stopPipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    // The stop never waits on something stuck: past its limit the process ends all the same (its
    // engines end with it, on their parent-death signal).
    std::thread([] {
      std::this_thread::sleep_for(kStopLimit);
      log::err("the clean-up did not end within %lld s: ending now", static_cast<long long>(kStopLimit.count()));
      log::flush();
      _exit(1);
    }).detach();
    app().OnShutdown(app().ctx());
    if (auto s = weakServer.lock()) s->stop();
  }).detach();

  app().OnStartup(shell);
  log::out("listening on %s", server->startURL().c_str());
  server->run();
  return 0;
}

void usage() { log::err("usage: ferryline [--listen 127.0.0.1:PORT]"); }

// HOME and the program's own folders must be this user's alone: the data folder (accounts, settings)
// and the engine's (its sessions), the engine's install folder and the lock's folder. What another
// user can plant, read or replace there would be read, run or block as this user.
bool foldersAreSafe() {
  std::string lock = userLockFileLocation().path;
  Err e = platform::checkUserFolders(
      {platform::dataDir(), platform::engineHomeDir(), tdl::userTDLInstallDir(), lock.substr(0, lock.rfind('/'))});
  if (!e) return true;
  log::err("Ferryline will not start: %s", errText(e).c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  database::configureSqliteAtStart();
  platform::configureMemory();
  std::string listen;
  bool wantListen = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      wantListen = true;
      listen = argv[++i];
    } else if (a.rfind("--listen=", 0) == 0) {
      wantListen = true;
      listen = a.substr(std::strlen("--listen="));
    } else {
      usage();
      return 2;
    }
  }

  if (!foldersAreSafe()) return 1;

  // One instance per user: the lock is held until the process ends.
  ferry::LockFileLocation where = ferry::getLockFilePath();
  auto* lock = new ferry::platform::FileLock(where.path, where.fallback);
  std::string lockError;
  switch (lock->tryLock(&lockError)) {
    case ferry::platform::LockState::Failed: log::err("检查应用锁失败: %s", lockError.c_str()); return 1;
    case ferry::platform::LockState::HeldElsewhere: log::out("应用已在运行中，请勿重复打开"); return 1;
    case ferry::platform::LockState::Acquired: break;
  }

  // The window reads none of the program's own variables, and its web processes inherit the
  // environment as it is: they go before any thread starts.
  if (!wantListen) platform::dropOwnVariables();
  int code = wantListen ? runLoopback(listen) : runWindow();

  // Background work may still run: end here, without running static destructors under it.
  lock->release();
  log::flush();
  _exit(code);
}

#include "core/app.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/args.h"
#include "core/registry.h"
#include "support/gocompat.h"
#include "platform/folders.h"

#ifndef FRYL_APP_VERSION
#define FRYL_APP_VERSION ""
#endif

namespace ferry {
namespace {

// Settled before main runs, whatever the order of the other static objects.
[[maybe_unused]] const bool kVersionSettled = (appVersion(), true);

}  // namespace

std::string resolveAppVersion(std::string_view built, const char* fromEnv) {
  std::string v = gocompat::trimSpace(built);
  if (v.empty() || v == "dev") {
    std::string e = gocompat::trimSpace(fromEnv ? fromEnv : "");
    if (!e.empty()) v = e;
  }
  return v;
}

const std::string& appVersion() {
  static const std::string* v = new std::string(resolveAppVersion(FRYL_APP_VERSION, std::getenv("FRYL_VERSION")));
  return *v;
}

LockFileLocation lockFileLocation(const std::string& cacheDir, const std::string& tmpDir) {
  if (!cacheDir.empty()) return {cacheDir + "/Ferryline/app.lock", false};
  return {(tmpDir.empty() ? std::string("/tmp") : tmpDir) + "/Ferryline/app.lock", true};
}

LockFileLocation userLockFileLocation() { return lockFileLocation(platform::cacheDir(), platform::tempDir()); }

LockFileLocation getLockFilePath() {
  LockFileLocation loc = userLockFileLocation();
  std::filesystem::path dir = std::filesystem::path(loc.path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return loc;
}

App& app() {
  static App* a = new App();
  return *a;
}

std::shared_ptr<platform::Shell> App::ctx() const {
  std::lock_guard lock(mutex_);
  return ctx_;
}

void App::OnStartup(std::shared_ptr<platform::Shell> ctx) {
  {
    std::lock_guard lock(mutex_);
    startupCtx_ = std::move(ctx);
  }
  runStartupSteps();
}

void App::adoptStartupContext() {
  {
    std::lock_guard lock(mutex_);
    ctx_ = startupCtx_;
  }
  setEventSink([this](const std::string& name, const json& payload) {
    if (auto shell = ctx()) shell->emit(name, payload);
  });
}

bool App::OnBeforeClose(std::shared_ptr<platform::Shell>) {
  std::call_once(shutdownOnce_, [this] { cleanupBeforeExit(); });
  return false;
}

void App::OnShutdown(std::shared_ptr<platform::Shell>) {
  std::call_once(shutdownOnce_, [this] { cleanupBeforeExit(); });
}

// Stops what must not outlive the window (the registered shut-down steps: the engine's child
// processes, then the monitor service). Downloads still running are left to the end of the process.
void App::cleanupBeforeExit() { runShutdownSteps(); }

FERRY_STARTUP_STEP(10, storeShellContext) { app().adoptStartupContext(); }

FERRY_STARTUP_STEP(100, setWindowTitle) {
  if (auto shell = app().ctx()) shell->setTitle("Ferryline");
}

FERRY_STARTUP_STEP(110, showWindow) {
  if (auto shell = app().ctx()) shell->show();
}

FERRY_OPERATION(Greet) { return "Hello " + valueText(argAt(args, 0)) + ", It's show time!"; }

}  // namespace ferry

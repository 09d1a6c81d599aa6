// The control fixture for runs that meet faults: writes refused by the database are tried again
// often, one file at a time (a gate holds the run where it stands), nothing kept for the database
// is left when a test ends, and generous limits: they catch a hang, and a slow disk (every status
// write delayed) is no hang.
#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "core/db/settings.h"
#include "downloads/must_write.h"
#include "tests/downloads/ctl_fixture.h"
#include "tests/support/expect_ok.h"

namespace ferry::testing {

class FaultFixture : public CtlFixture {
 protected:
  void SetUp() override {
    CtlFixture::SetUp();
    setDownloadTimings({5s, 5ms, 120, 100ms, 20ms});
    EXPECT_OK(database::SaveConfig("maxConcurrentDownloads", "1"));
  }
  void TearDown() override {
    EXPECT_TRUE(waitForKeptWrites(120s));
    CtlFixture::TearDown();
  }

  std::string waitFinal(const std::string& id, std::chrono::milliseconds limit = 180s) {
    return CtlFixture::waitFinal(id, limit);
  }
  bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 120s) {
    return CtlFixture::waitFor(cond, limit);
  }
  bool idle(const std::string& ns) {
    return waitFor([&] { return !nslock::IsBusy(ns); });
  }
  bool gateReached() {
    return waitFor([&] { return fs::exists(gate() + ".waiting"); });
  }
};

}  // namespace ferry::testing

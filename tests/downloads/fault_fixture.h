// The control fixture for runs that meet faults: writes refused by the database are tried again
// often, one file at a time (a gate holds the run where it stands), and nothing kept for the
// database is left when a test ends.
#pragma once
#include "core/db/settings.h"
#include "downloads/must_write.h"
#include "tests/downloads/ctl_fixture.h"
#include "tests/support/expect_ok.h"
#include "tests/support/wait.h"

namespace ferry::testing {

class FaultFixture : public CtlFixture {
 protected:
  void SetUp() override {
    CtlFixture::SetUp();
    setDownloadTimings({kHangLimit, 5ms, 120, 100ms, 20ms});
    EXPECT_OK(database::SaveConfig("maxConcurrentDownloads", "1"));
  }
  void TearDown() override {
    EXPECT_TRUE(waitForKeptWrites(kHangLimit));
    CtlFixture::TearDown();
  }
};

}  // namespace ferry::testing

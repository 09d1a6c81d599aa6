// The engine runner's spans under a wall clock that jumps. This program puts its own clock_gettime in
// front of the C library's: it adds a shift to the wall clock (CLOCK_REALTIME) and leaves the
// monotonic clock alone, so a jump happens in the middle of a run without touching the machine's clock.
#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <future>
#include <mutex>

#include "core/i18nmsg/i18nmsg.h"
#include "tests/tdl/fake_engine.h"

namespace {
std::atomic<int64_t> gWallShiftSec{0};
}

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  using Real = int (*)(clockid_t, struct timespec*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
  int r = real(id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += gWallShiftSec.load();
  return r;
}

namespace ferry::testing {
namespace {

class ClockJump : public FakeEngineTest {
 protected:
  void SetUp() override {
    FakeEngineTest::SetUp();
    tdl::Timings t;
    t.watchdogTick = 20ms;
    tdl::setTimings(t);
  }
  void TearDown() override {
    gWallShiftSec = 0;
    unsetenv("TDL_NO_OUTPUT_TIMEOUT");
    FakeEngineTest::TearDown();
  }
};

// The shim works: the wall clock jumps, the monotonic clock does not (shifted, it would run back an
// hour when the shift is taken away).
TEST_F(ClockJump, TheShiftMovesTheWallClockOnly) {
  auto wall = std::chrono::system_clock::now();
  gWallShiftSec = 3600;
  auto shiftedWall = std::chrono::system_clock::now();
  auto shiftedMono = std::chrono::steady_clock::now();
  gWallShiftSec = 0;
  EXPECT_GT(shiftedWall - wall, 3500s);
  EXPECT_LE(shiftedMono, std::chrono::steady_clock::now());
}

// A run whose engine keeps printing survives a wall clock that jumps forward, a silent one is still
// ended by the stall watchdog after a jump backward (its error says so), and a run's time-out ignores
// the jump.
TEST_F(ClockJump, WatchdogAndTimeOutFollowTheMonotonicClock) {
  struct Case {
    const char* name;
    const char* script;
    int64_t shiftSec;  // applied once the engine's first line has arrived
    const char* noOutput;
    int timeoutSec;  // runner time-out (the watchdog runs only without one)
    std::string wantErr;
    size_t wantLines;
  } cases[] = {
      {"+10 min, healthy engine", "for i in $(seq 1 8); do echo line $i; sleep 0.3; done", 600, "5m", 0, "", 8},
      {"-1 h, stalled engine", "echo first; exec sleep 600", -3600, "300ms", 0,
       i18nmsg::Key(tdl::kEngineStalledKey, {{"duration", "300ms"}}), 1},
      {"+10 min, run with a time-out", "echo first; sleep 0.3; echo second", 600, "0s", 300, "", 2},
  };
  // The limits of the first and the last case are far beyond what their engines need and within the
  // jump: only a span read from the wall clock would end those runs early.
  tdl::Timings t = tdl::timings();
  t.second = 1s;
  tdl::setTimings(t);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gWallShiftSec = 0;
    setenv("TDL_NO_OUTPUT_TIMEOUT", c.noOutput, 1);
    auto client = engine(c.script);
    auto lines = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    auto cb = [lines, mu](const std::string& l) {
      std::lock_guard<std::mutex> g(*mu);
      lines->push_back(l);
    };
    auto run = std::async(std::launch::async,
                          [&] { return client->executeCommandFullWithStop({"x"}, c.timeoutSec, cb, "", nullptr); });
    ShutdownAtEnd stop{client};  // whatever the outcome, no engine outlives the case
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> g(*mu);
      return !lines->empty();
    }));
    gWallShiftSec = c.shiftSec;
    // A silent engine left unkilled sleeps for ten minutes.
    ASSERT_EQ(run.wait_for(kHangLimit), std::future_status::ready) << "the run did not end";
    tdl::Output o = run.get();
    EXPECT_EQ(errText(o.err), c.wantErr) << o.text;
    std::lock_guard<std::mutex> g(*mu);
    EXPECT_EQ(lines->size(), c.wantLines);
  }
}

}  // namespace
}  // namespace ferry::testing

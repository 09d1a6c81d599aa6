// The namespace lock: blank namespaces, busy test, release, time-out error, waiters, cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tdl/nslock.h"
#include "tests/support/wait.h"

using namespace ferry;
using namespace ferry::nslock;
using ferry::testing::waitUntil;
using namespace std::chrono_literals;

namespace {
class Lock : public ::testing::Test {
 protected:
  // Sets the lock timings before every case, so no case inherits timings left by another.
  void SetUp() override { setTimings({20ms, 5min, 10min}); }
};
}  // namespace

TEST_F(Lock, BlankBusyRelease) {
  // A blank namespace is accepted with no error yet locks nothing, and a padded name is trimmed,
  // so " a " takes the lock that IsBusy("a") reports.
  EXPECT_FALSE(Acquire("  ", "manual"));
  EXPECT_FALSE(IsBusy(" "));
  EXPECT_FALSE(Acquire(" a ", "manual"));
  EXPECT_TRUE(IsBusy("a"));
  Release("a", "manual");
  EXPECT_FALSE(IsBusy("a"));
  Release("a", "manual");  // releasing a free namespace leaves it free
  EXPECT_FALSE(IsBusy("a"));
}

TEST_F(Lock, TimeoutError) {
  ASSERT_FALSE(Acquire("b", "batch"));
  auto t0 = std::chrono::steady_clock::now();
  // With "b" held by "batch" this waits out its whole 100ms limit; the TimeoutError it returns
  // names the waiting label, not the holder's.
  Err e = Acquire("b", "monitor", 100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  auto te = findError<TimeoutError>(e);
  ASSERT_TRUE(te);
  EXPECT_EQ(te->Namespace, "b");
  EXPECT_EQ(te->Label, "monitor");
  EXPECT_GE(te->Waited, 100ms);
  // The time waited as a loaded machine took it; its rounding is checked on fixed values below.
  EXPECT_EQ(errText(e).rfind("nslock: timed out waiting for namespace lock: namespace=b label=monitor waited=", 0), 0u)
      << errText(e);
  // A waiter that timed out no longer counts as waiting.
  EXPECT_EQ(Waiters("b"), 0);
  EXPECT_TRUE(te->Is(ErrLockTimeout()));
  EXPECT_FALSE(te->Is(makeError("other")));
  // Matching goes by the error, not its words: IsLockTimeout sees through wrapError's prefix, but
  // a new error with the same text is no lock timeout.
  EXPECT_TRUE(IsLockTimeout(wrapError("worker: ", e)));
  EXPECT_FALSE(IsLockTimeout(makeError(errText(e))));
  // The waited time prints rounded to whole seconds: 2999ms reads 3s, and 600s reads 10m0s,
  // minutes with a zero seconds part.
  EXPECT_EQ(TimeoutError("n", "l", 2999ms).text(), errText(ErrLockTimeout()) + ": namespace=n label=l waited=3s");
  EXPECT_EQ(TimeoutError("n", "l", 600s).text(), errText(ErrLockTimeout()) + ": namespace=n label=l waited=10m0s");
  Release("b", "batch");
}

TEST_F(Lock, OneWaiterObtainsEachRelease) {
  ASSERT_FALSE(Acquire("c", "batch"));
  std::atomic<int> got{0};
  auto waiter = [&] {
    Err e = Acquire("c", "monitor", 60s);
    if (!e) ++got;
    return e;
  };
  auto w1 = std::async(std::launch::async, waiter);
  auto w2 = std::async(std::launch::async, waiter);
  // Both waiters must be queued before the release, or one of them could find the lock already
  // free.
  ASSERT_TRUE(waitUntil([] { return Waiters("c") == 2; }));
  Release("c", "batch");
  ASSERT_TRUE(waitUntil([&] { return got.load() == 1; }));  // one of them has it
  EXPECT_TRUE(IsBusy("c"));
  // Releasing under the waiters' label passes the lock to the second waiter, so both futures end
  // without error.
  Release("c", "monitor");
  EXPECT_FALSE(w1.get());
  EXPECT_FALSE(w2.get());
  EXPECT_EQ(got.load(), 2);
  Release("c", "monitor");
  EXPECT_EQ(Waiters("c"), 0);
}

TEST_F(Lock, CancelledWait) {
  ASSERT_FALSE(Acquire("d", "batch"));
  std::stop_source src;
  auto w = std::async(std::launch::async,
                      [&] { return AcquireContext(src.get_token(), "d", "single", ferry::testing::kHangLimit); });
  ASSERT_TRUE(waitUntil([] { return Waiters("d") == 1; }));
  // Stopping the token ends the wait with a cancellation error that is no timeout; the waiter
  // leaves the count while "batch" keeps the lock.
  src.request_stop();
  Err e = w.get();
  EXPECT_EQ(errText(e), "nslock: acquire namespace=d label=single: context canceled");
  EXPECT_FALSE(IsLockTimeout(e));
  EXPECT_EQ(Waiters("d"), 0);
  EXPECT_TRUE(IsBusy("d"));
  Release("d", "batch");
}

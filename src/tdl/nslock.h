// One advisory lock per engine namespace, process-wide: one download run at a time uses an
// account's engine storage. Callers poll; there is no queue order.
#pragma once
#include <chrono>
#include <stop_token>
#include <string>

#include "support/error.h"

namespace ferry::nslock {

using namespace std::chrono_literals;

struct Timings {
  std::chrono::nanoseconds poll = 1500ms;           // longest wait between two looks
  std::chrono::nanoseconds reminder = 5min;         // "still waiting" journal entry
  std::chrono::nanoseconds defaultTimeout = 10min;  // used for a time-out of 0 or less
};
Timings timings();
void setTimings(const Timings& t);

// The error of a lock that was not obtained in time. Its text is
// "nslock: timed out waiting for namespace lock: namespace=<ns> label=<label> waited=<10m0s>".
class TimeoutError final : public ErrorValue {
 public:
  TimeoutError(std::string ns, std::string label, std::chrono::nanoseconds waited)
      : Namespace(std::move(ns)), Label(std::move(label)), Waited(waited) {}
  std::string text() const override;
  // True exactly for ErrLockTimeout().
  bool Is(const Err& target) const;

  std::string Namespace;
  std::string Label;
  std::chrono::nanoseconds Waited;
};

// The sentinel "nslock: timed out waiting for namespace lock".
Err ErrLockTimeout();
// True when some error along the chain is ErrLockTimeout or a TimeoutError.
bool IsLockTimeout(const Err& err);

// Takes the lock of ns (trimmed; empty: success without locking). Waits up to timeout (<= 0:
// the default 10 minutes); a TimeoutError then. When `stop` is requested first, the error is
// "nslock: acquire namespace=<ns> label=<label>: context canceled".
Err AcquireContext(std::stop_token stop, const std::string& ns, const std::string& label,
                   std::chrono::nanoseconds timeout);
Err Acquire(const std::string& ns, const std::string& label, std::chrono::nanoseconds timeout = 600s);
// Frees ns whoever holds it; a caller releases only a lock its own Acquire obtained.
void Release(const std::string& ns, const std::string& label);
bool IsBusy(const std::string& ns);
// Waiter count of ns (reported in the journal).
int Waiters(const std::string& ns);

}  // namespace ferry::nslock

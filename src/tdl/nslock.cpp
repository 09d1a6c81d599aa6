/*
 * Keeps one process-wide table, guarded by one mutex, of which namespaces are held, how many
 * callers are queued on each, and the current timings. AcquireContext polls that table: it tries
 * to take the flag, counts itself as a waiter on its first failure, then sleeps up to the poll
 * interval at a time until it gets the flag, the stop token fires, or the deadline passes. Release
 * clears the flag whoever set it and lowers the waiter count. IsBusy and Waiters only read the
 * table. Each step writes a journal entry under the "download" category.
 */
#include "tdl/nslock.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "core/db/journal.h"
#include "support/gocompat.h"

namespace ferry::nslock {
namespace {

using Clock = std::chrono::steady_clock;

// held maps a namespace to whether it is taken; waiters counts queued callers per namespace. Both
// maps and timings are read and written only under mu.
struct State {
  std::mutex mu;
  std::map<std::string, bool> held;
  std::map<std::string, int> waiters;
  Timings timings;
};

State& state() {
  // Because the table is never destroyed, threads that lock or release during process exit still
  // find it.
  static State* s = new State();  // process-wide, never destroyed
  return *s;
}

const char* kSentinel = "nslock: timed out waiting for namespace lock";

class Sentinel final : public ErrorValue {
 public:
  std::string text() const override { return kSentinel; }
};

// Half a second is added before truncating, so the result rounds to the nearest second: 1.6s gives
// "2s" and 1.4s gives "1s".
std::string roundedSeconds(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  return gocompat::formatDuration(s);
}

// The count never goes below zero, even for a namespace that was never queued on.
void leaveQueue(const std::string& ns) {
  auto& st = state();
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.waiters[ns] > 0) --st.waiters[ns];
}

// A journal write that fails is ignored, so locking never fails because of logging.
void journal(const char* level, const char* key, nlohmann::json args) {
  ignoreErr(database::AppendLogI18n(level, key, args, "download"),
            "a journal entry that cannot be stored has nowhere else to go");
}

}  // namespace

Timings timings() {
  std::lock_guard<std::mutex> lk(state().mu);
  return state().timings;
}

void setTimings(const Timings& t) {
  std::lock_guard<std::mutex> lk(state().mu);
  state().timings = t;
}

std::string TimeoutError::text() const {
  return std::string(kSentinel) + ": namespace=" + Namespace + " label=" + Label + " waited=" + roundedSeconds(Waited);
}

// A null target is never a match.
bool TimeoutError::Is(const Err& target) const { return target && target == ErrLockTimeout(); }

// Built once, so every call returns the same sentinel value that IsLockTimeout compares against.
Err ErrLockTimeout() {
  static Err* e = new Err(std::make_shared<Sentinel>());
  return *e;
}

// Walks the whole cause chain, so a timeout wrapped by callers is still recognised.
bool IsLockTimeout(const Err& err) {
  for (Err e = err; e; e = e->cause()) {
    if (e == ErrLockTimeout()) return true;
    if (auto t = std::dynamic_pointer_cast<const TimeoutError>(e); t && t->Is(ErrLockTimeout())) return true;
  }
  return false;
}

Err AcquireContext(std::stop_token stop, const std::string& nsIn, const std::string& label,
                   std::chrono::nanoseconds timeout) {
  // Names that differ only in surrounding blanks share one lock, and a blank name needs no lock.
  std::string ns = gocompat::trimSpace(nsIn);
  if (ns.empty()) return nullptr;
  Timings t = timings();
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = t.defaultTimeout;
  auto start = Clock::now();
  auto deadline = start + timeout;
  auto lastReminder = start;
  bool queued = false;
  // A caller that counted itself as a waiter removes itself before reporting the cancellation.
  auto canceled = [&] {
    if (queued) leaveQueue(ns);
    return wrapError("nslock: acquire namespace=" + ns + " label=" + label + ": ", makeError("context canceled"));
  };
  auto& st = state();
  // Nothing notifies cv, so wait_for returns only when the wait runs out or stop is requested. It
  // acts as a sleep that a stop request can cut short.
  std::mutex waitMu;
  std::condition_variable_any cv;
  // Takes the flag when it is free. Otherwise, and only when queue is given, the caller is added
  // to the waiters and its queue position is returned through queue. Later tries pass null, so a
  // caller is counted only once.
  auto tryTake = [&](int* queue) {
    std::lock_guard<std::mutex> lk(st.mu);
    if (!st.held[ns]) return st.held[ns] = true;
    if (queue) *queue = ++st.waiters[ns];
    return false;
  };
  auto acquired = [&] {
    journal("info", "namespace_lock_acquired", {{"ns", ns}, {"label", label}});
    return Err();
  };
  for (;;) {
    if (stop.stop_requested()) return canceled();
    int queue = 0;
    if (tryTake(queued ? nullptr : &queue)) return acquired();
    if (!queued) {
      queued = true;
      journal("warning", "namespace_busy_queued", {{"ns", ns}, {"label", label}, {"queue", queue}});
    }
    auto now = Clock::now();
    if (now < deadline) {
      // With a 10-minute deadline and a 1.5s poll, each wait is 1.5s. With 0.4s left before the
      // deadline, the last wait is 0.4s.
      auto wait = std::min<std::chrono::nanoseconds>(deadline - now, t.poll);
      std::unique_lock<std::mutex> lk(waitMu);
      cv.wait_for(lk, stop, wait, [] { return false; });
      if (stop.stop_requested()) return canceled();
      now = Clock::now();
    }
    if (now >= deadline) {
      // The look at the deadline itself still counts.
      if (tryTake(nullptr)) return acquired();
      auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
      leaveQueue(ns);
      journal("error", "namespace_lock_timeout", {{"ns", ns}, {"label", label}, {"waited", roundedSeconds(waited)}});
      return std::make_shared<TimeoutError>(ns, label, waited);
    }
    // Writes at most one reminder per reminder interval, measured from the start or from the
    // previous reminder.
    if (now - lastReminder >= t.reminder) {
      journal("warning", "namespace_lock_still_waiting",
              {{"ns", ns}, {"label", label}, {"waited", roundedSeconds(now - start)}});
      lastReminder = now;
    }
  }
}

Err Acquire(const std::string& ns, const std::string& label, std::chrono::nanoseconds timeout) {
  return AcquireContext(std::stop_token(), ns, label, timeout);
}

void Release(const std::string& nsIn, const std::string& label) {
  std::string ns = gocompat::trimSpace(nsIn);
  if (ns.empty()) return;
  {
    auto& st = state();
    std::lock_guard<std::mutex> lk(st.mu);
    st.held[ns] = false;
    if (st.waiters[ns] > 0) --st.waiters[ns];
  }
  journal("info", "namespace_lock_released", {{"ns", ns}, {"label", label}});
}

bool IsBusy(const std::string& nsIn) {
  std::string ns = gocompat::trimSpace(nsIn);
  if (ns.empty()) return false;
  auto& st = state();
  std::lock_guard<std::mutex> lk(st.mu);
  auto it = st.held.find(ns);
  return it != st.held.end() && it->second;
}

int Waiters(const std::string& ns) {
  auto& st = state();
  std::lock_guard<std::mutex> lk(st.mu);
  auto it = st.waiters.find(gocompat::trimSpace(ns));
  return it == st.waiters.end() ? 0 : it->second;
}

}  // namespace ferry::nslock

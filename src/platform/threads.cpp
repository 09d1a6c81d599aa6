/*
 * Starts threads and turns a start the system refuses into an error value instead of an exception.
 * Before each start, the refusal hook set by setThreadStartRefusal is asked under a mutex, and any
 * nonzero errno it returns refuses that start. The detached form starts through the joinable one
 * and detaches only on success.
 */
#include "platform/threads.h"

#include <cerrno>
#include <mutex>
#include <new>
#include <system_error>

#include "support/os.h"

namespace ferry::platform {

namespace {

std::mutex gRefusalMu;
std::function<int()> gRefusal;

int refusedNow() {
  std::lock_guard lk(gRefusalMu);
  return gRefusal ? gRefusal() : 0;
}

}  // namespace

Err startThread(std::thread* out, std::function<void()> fn) {
  if (int e = refusedNow()) return gocompat::errnoError("start thread", e);
  try {
    *out = std::thread(std::move(fn));
    return nullptr;
  } catch (const std::system_error& e) {
    // A system_error that carries code 0 is still reported as a refusal, as EAGAIN.
    return gocompat::errnoError("start thread", e.code().value() ? e.code().value() : EAGAIN);
  } catch (const std::bad_alloc&) {
    return gocompat::errnoError("start thread", ENOMEM);
  }
}

Err startThread(std::function<void()> fn) {
  std::thread t;
  if (Err e = startThread(&t, std::move(fn))) return e;
  t.detach();
  return nullptr;
}

void setThreadStartRefusal(std::function<int()> refuse) {
  std::lock_guard lk(gRefusalMu);
  gRefusal = std::move(refuse);
}

}  // namespace ferry::platform

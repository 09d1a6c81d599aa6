/*
 * Tunes the allocator at start and trims free heap memory, directly or on one background thread
 * once enough freed bytes accumulate.
 */
#include "platform/memory.h"

#include <malloc.h>

#include <atomic>

#include "platform/dispatcher.h"

namespace ferry::platform {
namespace {

constexpr size_t kReturnAfterBytes = 32 << 20;

std::atomic<size_t> freedSinceReturn{0};
std::atomic<bool> returning{false};

}  // namespace

void configureMemory() {
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void returnFreeMemory() { malloc_trim(0); }

void noteFreed(size_t bytes) {
  if (freedSinceReturn.fetch_add(bytes) + bytes < kReturnAfterBytes) return;
  // Only one caller wins the flag; the others return without starting a second trim.
  if (returning.exchange(true)) return;
  freedSinceReturn = 0;
  bool started = startCallThread([] {
    returnFreeMemory();
    returning = false;
  });
  if (!started) returning = false;
}

}  // namespace ferry::platform

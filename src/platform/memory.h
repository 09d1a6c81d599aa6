// The process's heap and the system: how the allocator is set up at start, and freed memory given
// back after large answers and floods of connections, so that a peak does not stay resident.
#pragma once
#include <cstddef>

namespace ferry::platform {

// At start, before any thread: a few shared arenas instead of one per worker and server thread (each
// would keep the peak of what it built), and blocks of 1 MiB and more mapped on their own, so that a
// large answer goes back to the system as soon as it is freed.
void configureMemory();

// Gives the free memory of every arena back to the system now (on the calling thread).
void returnFreeMemory();

// Counts `bytes` just freed in small blocks (request heads, connection state, parsed trees). Once
// they add up to 32 MiB, the free memory is given back on a thread of its own; at most one such
// thread runs at a time.
void noteFreed(size_t bytes);

}  // namespace ferry::platform

// Preloaded into the program by a benchmark (LD_PRELOAD): before main, FERRY_BENCH_BALLAST_MB megabytes
// of anonymous memory in small pages, each page written, so the program holds that much more resident
// memory, as the window does beside the headless program. Both variables leave the environment at
// once: nothing the program starts in turn inherits the ballast.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

__attribute__((constructor)) void holdBallast() {
  const char* mb = std::getenv("FERRY_BENCH_BALLAST_MB");
  size_t bytes = mb ? size_t(std::strtoul(mb, nullptr, 10)) << 20 : 0;
  unsetenv("FERRY_BENCH_BALLAST_MB");
  unsetenv("LD_PRELOAD");
  if (bytes == 0) return;
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return;
  madvise(m, bytes, MADV_NOHUGEPAGE);
  auto* p = static_cast<unsigned char*>(m);
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  for (size_t off = 0; off < bytes; off += page) p[off] = static_cast<unsigned char>(off / page) | 1;
}

}  // namespace

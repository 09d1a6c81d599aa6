// The installed engine's checks: the content check of every start (read and SHA-256 of the installed
// file), the stamp check before every run (one lstat), and the repair of a damaged engine (content
// check, then unpack and rename), for the engine this build carries and for one of the real engine's
// size (45,649,376 bytes unpacked). Each figure is the min / median of 3 rounds.
//
//   bench_install [stamp checks per round]   (default 100000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "tdl/install.h"

using namespace ferry::tdl;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Figures {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double min() const { return *std::min_element(v.begin(), v.end()); }
  double median() {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

void fail(const char* what) {
  std::fprintf(stderr, "bench_install: %s\n", what);
  std::exit(1);
}

// An executable-sized stream that compresses about as well as a real engine (code and tables).
std::string engineLike(size_t size) {
  std::string out(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>((i % 64) < 40 ? (x & 0x0f) : (x >> 56));
  }
  return out;
}

std::string gzip(const std::string& in) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2");
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) fail("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The size the gzip stream unpacks to, from its trailer (modulo 4 GiB, as gzip keeps it).
uint32_t unpackedSize(std::string_view gz) {
  const unsigned char* t = reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4);
  return t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<uint32_t>(t[3]) << 24);
}

void measure(const char* label, InstallSource src, int stampChecks) {
  Figures start, stamp, repair;
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(src.dir);
    InstalledEngine installed = ensureLatestTDL(src);
    if (installed.path.empty()) fail("install failed");
    sync();

    auto t0 = Clock::now();
    InstalledEngine again = ensureLatestTDL(src);  // intact: the content check alone
    start.add(msSince(t0));
    if (!(again.stamp == installed.stamp)) fail("an intact engine was written again");

    EngineGuard guard(src, again);
    t0 = Clock::now();
    for (int i = 0; i < stampChecks; ++i) guard.beforeRun();
    stamp.add(msSince(t0) * 1e3 / stampChecks);

    std::ofstream(again.path, std::ios::binary | std::ios::trunc) << std::string(fs::file_size(again.path), 'x');
    t0 = Clock::now();
    guard.beforeRun();  // garbage of the same size: content check, unpack, rename
    repair.add(msSince(t0));
  }
  std::printf("%-34s start check %8.2f / %8.2f ms   before a run %6.3f / %6.3f us   repair %8.1f / %8.1f ms\n", label,
              start.min(), start.median(), stamp.min(), stamp.median(), repair.min(), repair.median());
}

}  // namespace

int main(int argc, char** argv) {
  int stampChecks = argc > 1 ? std::atoi(argv[1]) : 100000;
  char tmpl[] = "/tmp/ferry-bench-install-XXXXXX";
  if (!mkdtemp(tmpl)) fail("mkdtemp");
  std::string root = tmpl;
  std::printf("engine checks, min / median of 3 rounds\n");

  InstallSource own = defaultInstallSource();
  if (own.embedded.empty()) fail("this build carries no engine");
  own.dir = root + "/own";
  std::string label = "this build's engine (" + std::to_string(unpackedSize(own.embedded)) + " bytes)";
  measure(label.c_str(), own, stampChecks);

  std::string big = engineLike(45649376);
  std::string stream = gzip(big);
  InstallSource real{own.executable, stream, root + "/big", unpackedSha256(stream)};
  measure("an engine of 45649376 bytes", real, stampChecks);

  fs::remove_all(root);
  return 0;
}

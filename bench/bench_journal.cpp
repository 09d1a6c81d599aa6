// Cost of one journal append in steady state (the journal full at 5000 entries, so every append
// also trims one), and of a settings read.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/db/init.h"
#include "core/db/journal.h"
#include "core/db/settings.h"
#include "bench/must.h"

namespace {

struct Home {
  std::string dir;
  Home() {
    char tmpl[] = "/tmp/ferry-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("HOME", dir.c_str(), 1);
    must(ferry::database::InitDB(), "InitDB");
    for (int i = 0; i < 5000; ++i) must(ferry::database::AppendLog("info", "fill", "app"), "AppendLog");
  }
  ~Home() { std::filesystem::remove_all(dir); }
};

Home& home() {
  static Home h;
  return h;
}

void BM_AppendLogFullJournal(benchmark::State& state) {
  home();
  for (auto _ : state) must(ferry::database::AppendLogI18n("info", "app_started", {}, "app"), "AppendLogI18n");
}
BENCHMARK(BM_AppendLogFullJournal);

void BM_GetConfig(benchmark::State& state) {
  home();
  for (auto _ : state) benchmark::DoNotOptimize(ferry::database::GetConfig("maxConcurrentDownloads"));
}
BENCHMARK(BM_GetConfig);

}  // namespace

BENCHMARK_MAIN();

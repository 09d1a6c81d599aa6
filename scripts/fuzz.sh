#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes each for a while.
#   FUZZ_SECONDS (default 60) per target; FUZZ_BUILD (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRY_FUZZ=ON >/dev/null
cmake --build "$BUILD" --target fuzz_tdl_output
# New inputs go to a scratch copy; the seed corpus in the tree stays as committed.
WORK="$BUILD/fuzz/corpus-tdl_output"
mkdir -p "$WORK"
cp -n fuzz/corpus/tdl_output/* "$WORK"/ 2>/dev/null || true
"$BUILD/fuzz/fuzz_tdl_output" -max_total_time="$SECONDS_PER_TARGET" -max_len=65536 -timeout=10 \
  -rss_limit_mb=2048 "$WORK"

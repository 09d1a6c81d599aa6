#!/usr/bin/env bash
# Runs every benchmark program built into BUILD/bench and prints its figures, then the page benchmark
# (bench/page/bench_page.mjs: headless Chromium on `ferryline --listen`) where Chromium, node and the
# page's packages are there. FERRY_BENCH_ONLY picks one case of each benchmark that has cases.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
for b in "$BUILD"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
if [ -x /usr/bin/chromium ] && command -v node >/dev/null && [ -d frontend/node_modules/playwright-core ]; then
  echo "== bench_page"
  node bench/page/bench_page.mjs "$BUILD"
else
  echo "== bench_page: skipped (needs /usr/bin/chromium, node and frontend/node_modules: make setup)"
fi

#!/usr/bin/env bash
# Runs every test suite: C++ (CTest), page logic (Vitest), browser journeys and the window screenshot.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export CTEST_OUTPUT_ON_FAILURE=1

ctest --test-dir "$BUILD" -j "$(nproc)" --timeout 600
(cd frontend && npx vitest run)
if [ -d frontend/e2e ] && ls frontend/e2e/*.test.mjs >/dev/null 2>&1; then
  FERRY_BIN="$PWD/$BUILD/ferryline" FERRY_BUILD="$PWD/$BUILD" \
    node --test --test-concurrency=1 frontend/e2e/
fi

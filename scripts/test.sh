#!/usr/bin/env bash
# Runs every test suite: C++ (CTest), page logic (Vitest), browser journeys (playwright-core with
# /usr/bin/chromium on the loopback transport) and the window test with its screenshot. Only the tests
# labelled "display" get a display: Xvfb (and a D-Bus session) is started for them when none is set.
# Every suite runs; the script fails when any of them failed.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
export CTEST_OUTPUT_ON_FAILURE=1
status=0
step() {
  echo "== $1"
  shift
  "$@" || { echo "== FAILED: $*"; status=1; }
}

step "C++ tests" ctest --test-dir "$BUILD" -j "$(nproc)" --timeout 600 -LE display
if [ -n "${DISPLAY:-}" ]; then
  step "window tests" ctest --test-dir "$BUILD" --timeout 300 -L display
else
  session=()
  command -v dbus-run-session >/dev/null && session=(dbus-run-session --)
  step "window tests (Xvfb)" env NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    "${session[@]}" ctest --test-dir "$BUILD" --timeout 300 -L display
fi
step "page logic" bash -c 'cd frontend && npx vitest run'
step "page lint" bash -c 'cd frontend && npx eslint .'
if ls frontend/e2e/*.test.mjs >/dev/null 2>&1; then
  step "browser journeys" env FERRY_BIN="$PWD/$BUILD/ferryline" FERRY_BUILD="$PWD/$BUILD" \
    node --test --test-concurrency=1 frontend/e2e/
fi
exit $status

#!/usr/bin/env bash
# Installs what the tests need, builds the test configuration and runs every test.
# Usage: scripts/test.sh [test|asan|tsan|fuzz]   (default: test)
# The build, its settings and the test run's environment are the preset of that name
# (CMakePresets.json); VEMTO_JOBS sets the parallel jobs (default: every core).
# VEMTO_STEPS picks some of the steps "install build test" (default: all three), so that
# CI can build one configuration while another one's tests run.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-test}"
jobs="${VEMTO_JOBS:-$(nproc)}"
steps=" ${VEMTO_STEPS:-install build test} "
# Each stage says how long it took, so a slow CI run shows where its time went.
stage() {
  local begun=$SECONDS rc=0
  "$@" || rc=$?
  echo "=== $preset: $* took $((SECONDS - begun)) s"
  return "$rc"
}
if [[ "$steps" == *" install "* ]]; then
  ./scripts/install-deps.sh test
  ./scripts/page-modules.sh
fi
if [[ "$steps" == *" build "* ]]; then
  if [ "$preset" = test ]; then
    ./scripts/check-format.sh
  fi
  cmake --preset "$preset" >/dev/null
  stage cmake --build --preset "$preset" -j"$jobs"
  if [ "$preset" = test ]; then
    # The release build whose package packaging_deb checks, built before the tests
    # rather than beside them.
    cmake --preset package >/dev/null
    stage cmake --build --preset package -j"$jobs"
  fi
fi
if [[ "$steps" == *" test "* ]] && ! stage ctest --preset "$preset" -j"$jobs"; then
  # A report that the studio's own process makes goes to its log, not to the test's
  # output: show each such report, or CI would say only that the studio died.
  grep -rlE --include='*.log' --exclude-dir=Testing 'Sanitizer|runtime error:' "build/$preset" |
    while read -r log; do
      echo "=== sanitizer report in $log"
      sed -n '/Sanitizer\|runtime error:/,+150p' "$log" | head -n 400
    done || true
  exit 1
fi

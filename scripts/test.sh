#!/usr/bin/env bash
# Installs what the tests need, builds the test configuration and runs every test.
# Usage: scripts/test.sh [test|asan|tsan|fuzz]   (default: test)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-test}"
./scripts/install-deps.sh test
./scripts/page-modules.sh
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" -j"$(nproc)"
case "$preset" in
  asan | tsan) . tests/sanitizers/env.sh "$preset" ;;
esac
if ! ctest --test-dir "build/$preset" --output-on-failure -j"$(nproc)"; then
  # A report that the studio's own process makes goes to its log, not to the test's
  # output: show each such report, or CI would say only that the studio died.
  grep -rlE --include='*.log' --exclude-dir=Testing 'Sanitizer|runtime error:' "build/$preset" |
    while read -r log; do
      echo "=== sanitizer report in $log"
      sed -n '/Sanitizer\|runtime error:/,+150p' "$log" | head -n 400
    done || true
  exit 1
fi

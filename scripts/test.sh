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
ctest --test-dir "build/$preset" --output-on-failure -j"$(nproc)"

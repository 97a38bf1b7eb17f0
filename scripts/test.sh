#!/usr/bin/env bash
# Installs what the tests need, builds the test configuration and runs every test.
# Usage: scripts/test.sh [test|asan|tsan]   (default: test)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-test}"
./scripts/install-deps.sh test
if [ -f tests/page/package.json ]; then
  # Debian's node and npm (/usr/bin) even when another Node.js comes first on PATH.
  (cd tests/page && PATH="/usr/bin:$PATH" npm ci --no-audit --no-fund) || {
    echo "test.sh: npm ci in tests/page failed (npm's messages are above)" >&2
    exit 1
  }
fi
cmake --preset "$preset" >/dev/null
cmake --build "build/$preset" -j"$(nproc)"
ctest --test-dir "build/$preset" --output-on-failure -j"$(nproc)"

#!/usr/bin/env bash
# Builds the test configuration and runs every benchmark; each prints its own figures.
# Usage: scripts/bench.sh [name ...]   (default: all of bench/)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh bench
./scripts/page-modules.sh  # the gallery benchmark drives the page in Chromium
cmake --preset test >/dev/null
cmake --build build/test -j"$(nproc)"
names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for d in bench/*/; do names+=("$(basename "$d")"); done
fi
for n in "${names[@]}"; do
  exe="build/test/bench/$n/bench_$n"
  [ -x "$exe" ] || { echo "bench $n: not built" >&2; continue; }
  echo "== $n"
  # The start-up benchmark opens windows: give every run a private display and bus.
  dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" "$exe"
done

#!/usr/bin/env bash
# Builds the benchmarks and runs them; each prints its own figures, and one table of them
# all ends the run.
# Usage: scripts/bench.sh [--long-kill] [name ...]   (default: all of bench/)
#   --long-kill  the kill benchmark's long run, 1,000 kills (about 85 minutes); without it
#                that benchmark makes a short run of 25 kills, as the suite's KillStudio test
#                does. KILL_STUDIO_ROUNDS=N sets any other number.
# BENCH_BUILD_DIR names the build folder (default build/bench, the bench preset's),
# BENCH_JOBS the build's parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
kill_rounds="${KILL_STUDIO_ROUNDS:-25}"
args=()
for a in "$@"; do
  case "$a" in
    --long-kill) kill_rounds=1000 ;;
    -*) echo "bench.sh: unknown option $a (usage: scripts/bench.sh [--long-kill] [name ...])" >&2; exit 2 ;;
    *) args+=("$a") ;;
  esac
done
export KILL_STUDIO_ROUNDS="$kill_rounds"
set -- "${args[@]+"${args[@]}"}"
./scripts/install-deps.sh bench
./scripts/page-modules.sh  # the gallery benchmark drives the page in Chromium
# The test build with the benchmarks turned on, in a folder of its own: the suite's
# build (build/test) does not build them.
build="${BENCH_BUILD_DIR:-build/bench}"
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target benchmarks -j"${BENCH_JOBS:-$(nproc)}"
names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for d in bench/*/; do names+=("$(basename "$d")"); done
fi
# Every program prints its figures also as lines of one form, gathered into the table:
#   FIGURE<TAB>name<TAB>ours<TAB>reference<TAB>ratio<TAB>goal<TAB>met
figures="$(mktemp)"
run_out="$(mktemp)"
trap 'rm -f "$figures" "$run_out"' EXIT
for n in "${names[@]}"; do
  exe="$build/bench/$n/bench_$n"
  [ -x "$exe" ] || { echo "bench $n: not built" >&2; continue; }
  echo "== $n"
  # The start-up benchmark opens windows: give every run a private display and bus.
  # Its whole output is kept in a file, read once the run has ended. Only the program
  # writes into the pipe: a daemon the bus starts on demand may outlive the run, and
  # would keep the pipe open, and this loop waiting, for as long as it lives. The display
  # is not reset when its last window closes: a studio started again at that moment found
  # no display, and its figures were missing from the run.
  dbus-run-session -- bash -c 'exec 1>&3 2>&4 3>&- 4>&-; exec "$@"' run \
    xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" "$exe" 3>&1 4>&2 >/dev/null 2>&1 |
    tee "$run_out" | grep -av $'^FIGURE\t' ||
    echo "bench $n: failed" >&2
  grep -a $'^FIGURE\t' "$run_out" >>"$figures" || true
done
echo
echo "== all figures"
{
  printf 'FIGURE\tname\tours\treference\tratio\tgoal\tmet\n'
  cat "$figures"
} | awk -F'\t' '
  { rows[NR] = $0; for (i = 2; i <= 7; i++) if (length($i) > w[i]) w[i] = length($i) }
  END {
    for (r = 1; r <= NR; r++) {
      n = split(rows[r], f, "\t"); line = ""
      for (i = 2; i <= 7; i++) line = line sprintf(i < 7 ? "%-" w[i] "s  " : "%s", f[i])
      print line
    }
  }'
unmet="$(awk -F'\t' '$7 == "no"' "$figures" | wc -l)"
echo "goals not met: $unmet"

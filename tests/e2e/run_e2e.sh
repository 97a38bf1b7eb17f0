#!/usr/bin/env bash
# Runs the end-to-end program inside a private D-Bus session with a fresh keyring
# (tests/secrets/run_with_keyring.sh) and on a virtual X display of its own.
# The display number is chosen by Xvfb itself (-displayfd), so runs started at the same
# time on one machine never share or steal a display, as "xvfb-run -a" can.
#   run_e2e.sh PROGRAM [ARGS...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

if [ "${1:-}" = "--with-display" ]; then
  shift
  fifo="$(mktemp -u "${TMPDIR:-/tmp}/vemto-xvfb.XXXXXX")"
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -f "$fifo"' EXIT
  read -r -t 30 number <"$fifo"
  export DISPLAY=":$number"
  "$@"
  exit $?
fi

exec "$here/../secrets/run_with_keyring.sh" "$0" --with-display "$@"

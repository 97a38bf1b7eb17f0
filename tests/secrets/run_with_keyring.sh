#!/usr/bin/env bash
# Runs a program inside a private D-Bus session that holds a fresh, unlocked gnome-keyring,
# with HOME and the XDG folders in a temporary folder, so the user's own keyring is never
# touched and nothing is left behind.
#   run_with_keyring.sh PROGRAM [ARGS...]
# The program finds the keyring's throwaway password in the file named by
# VEMTO_TEST_KEYRING_PASSWORD_FILE, to restart the daemon on the same keyring.
set -euo pipefail

if [ "${1:-}" = "--in-session" ]; then
  shift
  exec 1>&3 2>&4 3>&- 4>&-
  gnome-keyring-daemon --unlock --components=secrets <"$VEMTO_TEST_KEYRING_PASSWORD_FILE" >/dev/null
  exec "$@"
fi

scratch="$(mktemp -d "${TMPDIR:-/tmp}/vemto-keyring.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/config" "$scratch/data" "$scratch/cache" "$scratch/run"
chmod 700 "$scratch" "$scratch/run"
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
  XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run"
# gnome-keyring ignores an empty password on --unlock and then creates no "login" keyring,
# which leaves the "default" alias unset. A non-empty throwaway password creates the login
# keyring, unlocked, as the default collection.
export VEMTO_TEST_KEYRING_PASSWORD_FILE="$scratch/password"
(umask 077 && head -c 18 /dev/urandom | base64 | tr -d '\n' >"$VEMTO_TEST_KEYRING_PASSWORD_FILE")
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# No display: nothing may try to show an unlock prompt.
unset DISPLAY WAYLAND_DISPLAY
# What the session starts on demand (the accessibility bus and its registry) takes the
# session's output and may outlive it: holding the test runner's pipe, one made a test
# that had passed wait out its time-out. The session and its daemons get no output; the
# program gets this script's back.
exec 3>&1 4>&2
dbus-run-session -- "$0" --in-session "$@" >/dev/null 2>&1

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
dbus-run-session -- "$0" --in-session "$@"

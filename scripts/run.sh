#!/usr/bin/env bash
# Installs what the studio needs (nothing of the tests), builds it and starts it.
# The program stays at build/release/vemto-studio; running this again rebuilds what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh run
cmake --preset release >/dev/null
cmake --build build/release -j"$(nproc)"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "vemto-studio: no display found (DISPLAY and WAYLAND_DISPLAY are unset); the studio needs a desktop session." >&2
  exit 1
fi
exec ./build/release/vemto-studio "$@"

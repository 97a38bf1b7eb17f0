#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test the studio.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PKGS=(
  build-essential cmake pkg-config git
  libwebkit2gtk-4.1-dev gstreamer1.0-libav gstreamer1.0-plugins-good
  libcurl4-openssl-dev nlohmann-json3-dev libboost-dev libsecret-1-dev libvips-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils dbus dbus-x11 gnome-keyring
  chromium imagemagick ffmpeg nginx curl
  fonts-noto-color-emoji fonts-liberation
)
# The machine may carry its own Node.js build; only fall back to Debian's when none is there.
command -v node >/dev/null 2>&1 || PKGS+=(nodejs)
command -v npm >/dev/null 2>&1 || PKGS+=(npm)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

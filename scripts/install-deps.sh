#!/usr/bin/env bash
# Installs the Debian packages of one set, each set including the ones before it:
#   run    what the studio needs to build and run (scripts/run.sh)
#   test   run + what the tests need (scripts/test.sh)
#   bench  test + what the benchmarks compare against (scripts/bench.sh)
# Usage: scripts/install-deps.sh [run|test|bench]   (default: run)
set -euo pipefail
set_name="${1:-run}"
case "$set_name" in
  run | test | bench) ;;
  *)
    echo "install-deps.sh: unknown set '$set_name' (run, test or bench)" >&2
    exit 2
    ;;
esac

# sudo resets the environment, so the front end is given on apt's own command line.
apt_get() {
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get "$@"
  else
    sudo DEBIAN_FRONTEND=noninteractive apt-get "$@"
  fi
}
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

PKGS=(
  build-essential cmake pkg-config
  dpkg-dev # dpkg-shlibdeps works out the .deb's library dependencies
  file     # which CPack asks first what kind each installed file is
  libwebkit2gtk-4.1-dev
  libcurl4-openssl-dev nlohmann-json3-dev libboost-dev libsecret-1-dev libvips-dev
  librsvg2-bin # rsvg-convert draws the PNG icons at build time
)
# What the studio needs at run time that no library names (fonts, video codecs): the
# same list that the .deb's Depends carries.
while read -r p; do
  PKGS+=("$p")
done < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$(dirname "$0")/../packaging/runtime-depends.txt")
if [ "$set_name" != run ]; then
  PKGS+=(
    googletest libgtest-dev libgmock-dev
    xvfb xauth x11-utils libxtst-dev dbus dbus-x11 gnome-keyring
    chromium imagemagick ffmpeg curl locales
    desktop-file-utils appstream
    clang libclang-rt-14-dev clang-format
  )
  # The page tests run on Debian's Node.js (18 on Debian 12). A node and npm that came
  # from another repository's deb (one nodejs package that also provides npm and conflicts
  # with Debian's) do as well, as long as the node is 18 or newer; asking for Debian's npm
  # beside such a package would only make apt refuse.
  node_from_deb=no
  if [ -x /usr/bin/node ] && [ -x /usr/bin/npm ] &&
    dpkg-query -S /usr/bin/node >/dev/null 2>&1 && dpkg-query -S /usr/bin/npm >/dev/null 2>&1; then
    major="$(/usr/bin/node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
    [ "$major" -ge 18 ] 2>/dev/null && node_from_deb=yes
  fi
  [ "$node_from_deb" = yes ] || PKGS+=(nodejs npm)
fi
# vipsthumbnail, which the picture-reading benchmark compares against.
[ "$set_name" = bench ] && PKGS+=(libvips-tools)

missing=()
for p in "${PKGS[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The media server benchmark runs its own nginx on loopback; the package's system service
# (a web server on port 80) must never start. policy-rc.d forbids starting services while
# the package goes in, and is always removed afterwards.
if [ "$set_name" = bench ] && ! installed nginx; then
  policy=/usr/sbin/policy-rc.d
  made_policy=no
  if [ ! -e "$policy" ]; then
    as_root sh -c "printf '#!/bin/sh\nexit 101\n' > '$policy' && chmod 755 '$policy'"
    made_policy=yes
  fi
  remove_policy() { if [ "$made_policy" = yes ]; then as_root rm -f "$policy"; fi; }
  trap remove_policy EXIT
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends nginx
  remove_policy
  made_policy=no
  # With systemd, also keep it from starting at the next boot (and stop it if a policy
  # that was already there let it start).
  if [ -d /run/systemd/system ]; then
    as_root systemctl disable --now nginx.service >/dev/null 2>&1 || true
  else
    as_root service nginx stop >/dev/null 2>&1 || true
    as_root update-rc.d nginx disable >/dev/null 2>&1 || true
  fi
fi

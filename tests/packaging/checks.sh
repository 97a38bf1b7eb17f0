# shellcheck shell=bash
# Checks shared by the packaging tests, on a tree installed for prefix PREFIX under ROOT
# (ROOT is empty for `cmake --install --prefix`, the unpacked package's folder for a .deb).
# Sourced; each check prints what is wrong and returns non-zero.

fail() {
  echo "FAIL: $*" >&2
  return 1
}

need_tools() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || fail "$t is missing (scripts/install-deps.sh test installs it)" || return 1
  done
}

# The width and height of a PNG, from its header.
png_size() {
  od -An -j16 -N8 -tu1 "$1" | awk '{ printf "%dx%d\n", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'
}

is_png() {
  [ "$(od -An -N8 -tx1 "$1" 2>/dev/null | tr -d ' \n')" = 89504e470d0a1a0a ]
}

# The files of a desktop program, where menus, icon themes and software centres look.
check_layout() {
  local app_id="$3" dir="$1$2" ok=0 size png f
  for f in bin/vemto-studio lib/vemto-studio/libvemto_core.so lib/vemto-studio/libvemto_picture.so; do
    [ -f "$dir/$f" ] || fail "$f is not installed" || ok=1
  done
  [ -x "$dir/bin/vemto-studio" ] || fail "bin/vemto-studio is not executable" || ok=1
  # The program looks for its resources at <its folder>/../share/vemto-studio.
  is_png "$dir/share/vemto-studio/icon.png" || fail "share/vemto-studio/icon.png is not a PNG" || ok=1
  [ -f "$dir/share/icons/hicolor/scalable/apps/vemto-studio.svg" ] ||
    fail "no scalable icon in the hicolor theme" || ok=1
  for size in 16 24 32 48 64 128 256; do
    png="$dir/share/icons/hicolor/${size}x${size}/apps/vemto-studio.png"
    if ! is_png "$png"; then
      fail "no ${size}x${size} PNG icon" || ok=1
    elif [ "$(png_size "$png")" != "${size}x${size}" ]; then
      fail "the ${size}x${size} icon is $(png_size "$png")" || ok=1
    fi
  done
  [ -f "$dir/share/applications/vemto-studio.desktop" ] || fail "no desktop entry" || ok=1
  [ -f "$dir/share/metainfo/$app_id.metainfo.xml" ] || fail "no AppStream file for $app_id" || ok=1
  return $ok
}

# The desktop entry and the AppStream file pass their validators and agree with each other.
check_metadata() {
  local app_id="$3" version="$4" dir="$1$2" ok=0
  local desktop="$dir/share/applications/vemto-studio.desktop"
  local metainfo="$dir/share/metainfo/$app_id.metainfo.xml"
  desktop-file-validate "$desktop" || fail "desktop-file-validate refused the desktop entry" || ok=1
  appstreamcli validate --no-net --explain "$metainfo" ||
    fail "appstreamcli refused $app_id.metainfo.xml" || ok=1
  grep -q '<release version="'"$version"'"' "$metainfo" ||
    fail "the AppStream release entry is not the program's version $version" || ok=1
  grep -q '<launchable type="desktop-id">vemto-studio.desktop</launchable>' "$metainfo" ||
    fail "the AppStream file does not launch vemto-studio.desktop" || ok=1
  grep -q '^Icon=vemto-studio$' "$desktop" || fail "the desktop entry's icon is not vemto-studio" || ok=1
  grep -q '^Name\[vi\]=.' "$desktop" && grep -q '^Comment\[vi\]=.' "$desktop" ||
    fail "the desktop entry has no Vietnamese name or comment" || ok=1
  return $ok
}

# Exec and TryExec name the installed program at PREFIX/bin, written by the desktop
# entry's rules (TryExec: string escapes; Exec: quoted when the path needs it).
check_exec() {
  local prefix="$2" dir="$1$2" ok=0
  local desktop="$dir/share/applications/vemto-studio.desktop"
  local exe="$prefix/bin/vemto-studio"
  local tryexec exec
  tryexec="$(sed -n 's/^TryExec=//p' "$desktop" | sed 's/\\\\/\\/g')"
  exec="$(sed -n 's/^Exec=//p' "$desktop" | sed 's/\\\\/\\/g')"
  [ "$tryexec" = "$exe" ] || fail "TryExec is '$tryexec', not '$exe'" || ok=1
  local reserved=$'[[:space:]"\'\\\\><~|&;$*?#()`]'
  if [[ "$exe" =~ $reserved ]]; then
    local unquoted
    unquoted="$(printf '%s' "$exec" | sed -e 's/^"//' -e 's/"$//' -e 's/\\\(["`$\\]\)/\1/g')"
    [[ "$exec" == \"*\" ]] || fail "Exec '$exec' is not quoted" || ok=1
    [ "$unquoted" = "$exe" ] || fail "Exec '$exec' does not name '$exe'" || ok=1
  else
    [ "$exec" = "$exe" ] || fail "Exec is '$exec', not '$exe'" || ok=1
  fi
  return $ok
}

# The installed program loads the library installed beside it, not one of the build tree.
# It loads it as it starts, so it is started with no display, where it stops at once.
check_library_found() {
  local prefix="$2" dir="$1$2" found home
  home="$(mktemp -d)"
  found="$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_CONFIG_HOME="$home/config" \
    XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" LD_DEBUG=files \
    "$dir/bin/vemto-studio" 2>&1 >/dev/null |
    sed -n 's/^[[:space:]]*[0-9]*:[[:space:]]*calling init: \(.*\/libvemto_core\.so\)$/\1/p' | head -n 1)"
  rm -rf "$home"
  [ -n "$found" ] || fail "the installed program does not load libvemto_core.so" || return 1
  [ "$(realpath "$found")" = "$(realpath "$dir/lib/vemto-studio/libvemto_core.so")" ] ||
    fail "the installed program loads $found instead of its own library" || return 1
}

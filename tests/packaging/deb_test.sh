#!/usr/bin/env bash
# Builds the Debian package from a release build, unpacks it into a throwaway root
# (dpkg -x), checks what it holds and what it depends on, and starts the unpacked studio
# on a private display and bus until its window shows the page.
#   deb_test.sh SOURCE_DIR WORK_DIR APP_ID START_CHECK RUN_E2E RELEASE_DIR
# RELEASE_DIR is configured with the package preset and brought up to date: scripts/test.sh
# builds it before the tests, so here it is only checked. Where nothing built it, this
# builds it whole, with VEMTO_PACKAGE_JOBS parallel jobs (default 2; at low priority beside
# the other tests).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/checks.sh"
src="$1" work="$2" app_id="$3" start_check="$4" run_e2e="$5" release="$6"
need_tools cmake cpack dpkg dpkg-deb readelf ldd desktop-file-validate appstreamcli

cmake --preset package -S "$src" -B "$release" >/dev/null
nice -n 10 cmake --build "$release" -j"${VEMTO_PACKAGE_JOBS:-2}" >"$work/release-build.log" 2>&1 ||
  { tail -40 "$work/release-build.log" >&2; fail "the release build failed"; }
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$release/CMakeCache.txt")"
rm -f "$release"/vemto-studio_*.deb
(cd "$release" && cpack -G DEB >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$release"/vemto-studio_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no vemto-studio .deb"
deb="${debs[0]}"
echo "package: $deb"

ok=0
[ "$(dpkg-deb -f "$deb" Package)" = vemto-studio ] || fail "the package is not named vemto-studio" || ok=1
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
  fail "the package's version $(dpkg-deb -f "$deb" Version) is not $version" || ok=1
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"

root="$(mktemp -d "${TMPDIR:-/tmp}/vemto-deb.XXXXXX")"
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"

check_layout "$root" /usr "$app_id" || ok=1
check_metadata "$root" /usr "$app_id" "$version" || ok=1
check_exec "$root" /usr || ok=1
check_library_found "$root" /usr || ok=1

# Every library the program and its libraries are linked with comes from a package that
# Depends names (one of its owners, where a name has several: libc6 and libc6-i386). The
# version bounds are dpkg-shlibdeps's own: a package's shlibs may give none (JavaScriptCore)
# or a strict one (libvips).
depends_list=" $(printf '%s' "$depends" | sed -e 's/([^)]*)//g' -e 's/[|,]/ /g') "
for elf in "$root/usr/bin/vemto-studio" "$root"/usr/lib/vemto-studio/*.so; do
  while read -r soname; do
    [ "$soname" = libvemto_core.so ] && continue
    # dpkg -S prints "pkg[:arch][, pkg[:arch]...]: path" per file.
    owners="$(dpkg -S "*/$soname" 2>/dev/null | sed 's|: /.*||' | tr ',' '\n' |
      sed -e 's/^ *//' -e 's/:.*//' | sort -u)"
    [ -n "$owners" ] || { fail "no installed package holds $soname (needed by ${elf#"$root"})" || ok=1; continue; }
    named=no
    for p in $owners; do
      [[ "$depends_list" == *" $p "* ]] && named=yes
    done
    [ "$named" = yes ] || fail "Depends names none of $(echo $owners) for $soname" || ok=1
  done < <(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done
# What the studio needs at run time without linking it: every package of the hand list.
while read -r p; do
  [[ "$depends_list" == *" $p "* ]] || fail "Depends lacks $p (packaging/runtime-depends.txt)" || ok=1
done < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$src/packaging/runtime-depends.txt")
[ "$ok" -eq 0 ] || exit 1

VEMTO_INSTALLED_EXE="$root/usr/bin/vemto-studio" \
  VEMTO_INSTALLED_METAINFO="$root/usr/share/metainfo/$app_id.metainfo.xml" \
  "$run_e2e" "$start_check"

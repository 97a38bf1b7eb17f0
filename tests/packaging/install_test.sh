#!/usr/bin/env bash
# `cmake --install` of this build into a throwaway prefix (one whose path has a blank, as
# home folders may): the layout of a desktop program, valid metadata, and a program that
# runs on the library installed beside it.
#   install_test.sh BUILD_DIR APP_ID VERSION
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/checks.sh"
build="$1" app_id="$2" version="$3"
need_tools desktop-file-validate appstreamcli ldd

scratch="$(mktemp -d "${TMPDIR:-/tmp}/vemto-install.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/my apps"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }

ok=0
check_layout "" "$prefix" "$app_id" || ok=1
check_metadata "" "$prefix" "$app_id" "$version" || ok=1
check_exec "" "$prefix" || ok=1
check_library_found "" "$prefix" || ok=1
[ "$ok" -eq 0 ] && echo "installed layout, metadata and program: fine"
exit "$ok"

#!/usr/bin/env bash
# Fails when a C++ file in the repository differs from what clang-format makes of it
# (.clang-format); prints each difference. `scripts/check-format.sh --fix` rewrites them.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || {
  echo "check-format.sh: clang-format is missing (scripts/install-deps.sh test installs it)" >&2
  exit 1
}
mapfile -t files < <(git ls-files -- '*.cpp' '*.cc' '*.h' '*.hpp')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "check-format.sh: the files above drift from .clang-format (scripts/check-format.sh --fix)" >&2
  exit 1
fi

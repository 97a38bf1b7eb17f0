#!/usr/bin/env bash
# Installs the page tests' Node modules (tests/page) from their lock file.
set -euo pipefail
cd "$(dirname "$0")/../tests/page"
# Debian's node and npm (/usr/bin) even when another Node.js comes first on PATH.
PATH="/usr/bin:$PATH" npm ci --no-audit --no-fund || {
  echo "npm ci in tests/page failed (npm's messages are above)" >&2
  exit 1
}

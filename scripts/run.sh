#!/usr/bin/env bash
# Installs what is needed, builds the release tree and runs the system's
# deliverables under a fresh machine root on their embedded defaults:
#   scripts/run.sh           the main job (mail through Postfix, scanned,
#                            stripped, quarantined) and a short tour
#   scripts/run.sh --full    every deliverable (about ten minutes more)
set -euo pipefail
if [ $# -gt 1 ] || [ "${1:---full}" != --full ]; then
  echo "usage: scripts/run.sh [--full]" >&2
  exit 2
fi
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=true
"$top/scripts/build.sh" "$top/build/release" -DCMAKE_BUILD_TYPE=Release -DVELMORAN_TESTS=OFF
exec "$top/scripts/demo.sh" "$top/build/release" "$@"

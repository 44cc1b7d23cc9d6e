#!/usr/bin/env bash
# Installs what is needed, builds the release tree and runs the system's
# deliverables under a fresh machine root on their embedded defaults.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=true
"$top/scripts/build.sh" "$top/build/release" -DCMAKE_BUILD_TYPE=Release -DVELMORAN_TESTS=OFF
exec "$top/scripts/demo.sh" "$top/build/release"

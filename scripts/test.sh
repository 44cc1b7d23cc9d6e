#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test (unit, integration and the
# replay of the fuzz corpora).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
jobs=$(nproc)
# Paths relative to the checkout, so ccache serves other clones of the tree.
export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=true
# -O1 with line tables: what the sanitizers need, at about half the build time
# of -O2 -g.
"$top/scripts/build.sh" "$top/build/test" -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" "-DCMAKE_C_FLAGS=-O1 -g1" \
  -DVELMORAN_SANITIZE=address
cd "$top/build/test"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 300

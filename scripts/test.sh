#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test (unit, integration and the
# replay of the fuzz corpora).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
jobs=$(nproc)
"$top/scripts/build.sh" "$top/build/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORAN_SANITIZE=address
cd "$top/build/test"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 300

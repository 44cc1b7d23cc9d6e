#!/usr/bin/env bash
# Installs what is needed and runs the checks of CI, each in a build tree of
# its own that builds only what it runs (ccache serves all of them):
#   1. gcc with AddressSanitizer and UndefinedBehaviorSanitizer: everything
#      (benchmarks built, not run); every test: unit, integration and the
#      replay of the fuzz corpora; then the layer check of includes and links;
#   2. clang with libFuzzer and AddressSanitizer: the fuzz targets, every
#      corpus replayed;
#   3. ThreadSanitizer: the unit tests.
#   scripts/test.sh [asan|fuzz|tsan]...     (default: all three)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
jobs=$(nproc)
# Paths relative to the checkout, so ccache serves other clones of the tree.
export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=true
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
# -O1 with line tables: what the sanitizers need, at about half the build time
# of -O2 -g.
flags=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" "-DCMAKE_C_FLAGS=-O1 -g1")

# check <title> <build dir> <ctest arguments> <target, or all> <cmake options...>
check() {
  local name=$1 dir=$2 tests=$3 target=$4
  shift 4
  echo "== $name"
  local start=$SECONDS
  cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" "$@" >/dev/null
  if [ "$target" = all ]; then
    cmake --build "$dir" -j "$jobs"
  else
    cmake --build "$dir" -j "$jobs" --target "$target"
  fi
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 $tests)
  echo "== $name: $((SECONDS - start)) s"
}

run() {
  case $1 in
    asan) check "gcc, ASan+UBSan, all tests" "$top/build/test" "" all -DVELMORAN_SANITIZE=address
          /usr/bin/python3 "$top/scripts/check_layers.py" "$top/build/test" ;;
    fuzz) CC=clang CXX=clang++ check "clang, libFuzzer, corpus replays" "$top/build/test-fuzz" "-L fuzz" \
            velmoran_fuzz_targets -DVELMORAN_FUZZ=ON -DVELMORAN_SANITIZE=address -DVELMORAN_BENCH=OFF ;;
    tsan) check "ThreadSanitizer, unit tests" "$top/build/test-tsan" "-L unit" velmoran_unit_tests \
            -DVELMORAN_SANITIZE=thread -DVELMORAN_BENCH=OFF ;;
    *) echo "unknown check: $1" >&2; exit 2 ;;
  esac
}

checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(asan fuzz tsan)
for c in "${checks[@]}"; do run "$c"; done

#!/usr/bin/env bash
# Installs what is needed and runs the checks of CI, each in a build tree of
# its own that builds only what it runs (ccache serves all of them):
#   asan     clang with AddressSanitizer and UndefinedBehaviorSanitizer:
#            every test (unit, integration) and every fuzz target, which
#            replays its corpus through the replay driver; then the layer
#            check of includes and links;
#   tsan     clang with ThreadSanitizer: the unit tests;
#   release  gcc, optimised: what scripts/run.sh builds (the programs and the
#            benchmarks), built and not run, so that a warning only an
#            optimised build shows is caught here first.
#   scripts/test.sh [asan|tsan|release]...     (default: all three)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
jobs=$(nproc)
# Most tests wait on processes, sockets and clocks rather than the CPU: run
# twice as many as there are cores.
test_jobs=$((jobs * 2))
# Paths relative to the checkout, so ccache serves other clones of the tree.
export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=true
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
export LSAN_OPTIONS=suppressions=$top/scripts/lsan.supp
# -O1 with line tables: what the sanitizers need, at about half the build time
# of -O2 -g.
# Unity batches (CMakeLists.txt): about half the compile work of a cold tree.
unity=(-DCMAKE_UNITY_BUILD=ON)
sanitize=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" "-DCMAKE_C_FLAGS=-O1 -g1" -DVELMORAN_BENCH=OFF "${unity[@]}")

# check <title> <build dir> <ctest arguments, or "none"> <target, or all> <cmake options...>
check() {
  local name=$1 dir=$2 tests=$3 target=$4
  shift 4
  echo "== $name"
  local start=$SECONDS
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  if [ "$target" = all ]; then
    cmake --build "$dir" -j "$jobs"
  else
    cmake --build "$dir" -j "$jobs" --target "$target"
  fi
  echo "== $name: built in $((SECONDS - start)) s"
  if [ "$tests" != none ]; then
    (cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 300 $tests)
  fi
  echo "== $name: $((SECONDS - start)) s"
}

run() {
  case $1 in
    asan) CC=clang CXX=clang++ check "clang, ASan+UBSan, all tests and fuzz replays" "$top/build/ci-asan" "" all \
            "${sanitize[@]}" -DVELMORAN_SANITIZE=address -DVELMORAN_FUZZ=OFF
          /usr/bin/python3 "$top/scripts/check_layers.py" "$top/build/ci-asan" ;;
    tsan) CC=clang CXX=clang++ check "clang, ThreadSanitizer, unit tests" "$top/build/ci-tsan" "-L unit" velmoran_unit_tests \
            "${sanitize[@]}" -DVELMORAN_SANITIZE=thread ;;
    release) check "gcc, release build of scripts/run.sh" "$top/build/release" none all \
               -DCMAKE_BUILD_TYPE=Release -DVELMORAN_TESTS=OFF "${unity[@]}" ;;
    *) echo "unknown check: $1" >&2; exit 2 ;;
  esac
}

checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(asan tsan release)
for c in "${checks[@]}"; do run "$c"; done

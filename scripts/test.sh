#!/usr/bin/env bash
# Installs what is needed and runs the checks, each in a build tree of its
# own that builds only what it runs (ccache serves all of them):
#   asan     clang with AddressSanitizer and UndefinedBehaviorSanitizer:
#            every test (unit, integration) and every fuzz target, which
#            replays its corpus through the replay driver; then the layer
#            check of includes and links;
#   release  gcc, optimised: what scripts/run.sh builds (the programs and the
#            benchmarks), and the tests and fuzz targets compiled (their own
#            code unoptimised), neither linked nor run, so that a warning only
#            an optimised build or only gcc shows is caught here first;
#   tsan     clang with ThreadSanitizer: the unit tests.
# The default, which CI runs, is asan and release: a cold run of the two on
# two cores, the other cores loaded, took 25 to 77 minutes, by how much the
# other cores took of the machine (both cores busy throughout).
# Run tsan by name before a change to threaded code lands. With asan first
# and others after it, the others build while the asan tests run.
#   scripts/test.sh [asan|tsan|release]...     (default: asan release)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
jobs=$(nproc)
# Most tests wait on processes, sockets and clocks rather than the CPU: run
# twice as many as there are cores.
test_jobs=$((jobs * 2))
# Paths relative to the checkout, so ccache serves other clones of the tree.
export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=true
# The leak check is on by default (nvmactl, run thousands of times, turns
# its own off: an ASAN_OPTIONS naming detect_leaks would turn it on again).
export ASAN_OPTIONS=abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
export LSAN_OPTIONS=suppressions=$top/scripts/lsan.supp
# -O0 with line tables for the sanitizer trees: the instrumented code runs
# about a tenth slower than at -O1 in the tests (they mostly wait on
# processes and sockets), and builds in half the time.
# Unity batches (CMakeLists.txt): about half the compile work of a cold tree.
unity=(-DCMAKE_UNITY_BUILD=ON)
sanitize=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O0 -g1" "-DCMAKE_C_FLAGS=-O0 -g1" -DVELMORAN_BENCH=OFF "${unity[@]}")
# ThreadSanitizer at -O0 runs too slowly; its tree builds the unit tests only.
sanitize_thread=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -g1" "-DCMAKE_C_FLAGS=-O1 -g1" -DVELMORAN_BENCH=OFF "${unity[@]}")

# Each check: a title, a build tree, a target ("all" or one), ctest's
# arguments ("none": built, not run), its compiler and its cmake options.
declare -A title dir target tests
title[asan]="clang, ASan+UBSan, all tests and fuzz replays"
title[tsan]="clang, ThreadSanitizer, unit tests"
title[release]="gcc, release build of scripts/run.sh and the tests"
dir[asan]=$top/build/ci-asan dir[tsan]=$top/build/ci-tsan dir[release]=$top/build/release
target[asan]=all target[tsan]=velmoran_unit_tests target[release]=all
tests[asan]="" tests[tsan]="-L unit" tests[release]=none

configure() {
  # The layer and alert-catalogue checks read the tree's targets through
  # CMake's file API: asked for before the configure, it answers with it.
  mkdir -p "${dir[$1]}/.cmake/api/v1/query" && touch "${dir[$1]}/.cmake/api/v1/query/codemodel-v2"
  case $1 in
    asan) CC=clang CXX=clang++ cmake -S "$top" -B "${dir[asan]}" -G Ninja "${sanitize[@]}" \
            -DVELMORAN_SANITIZE=address -DVELMORAN_FUZZ=OFF >/dev/null ;;
    tsan) CC=clang CXX=clang++ cmake -S "$top" -B "${dir[tsan]}" -G Ninja "${sanitize_thread[@]}" \
            -DVELMORAN_SANITIZE=thread >/dev/null ;;
    release) cmake -S "$top" -B "${dir[release]}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORAN_TESTS=ON \
               -DVELMORAN_TESTS_COMPILE_ONLY=ON "${unity[@]}" >/dev/null ;;
    *) echo "unknown check: $1" >&2; exit 2 ;;
  esac
}

# Returns on the first failure itself: it also runs where set -e does not
# apply (on the left of ||).
build() {
  local start=$SECONDS
  configure "$1" || return 1
  if [ "${target[$1]}" = all ]; then
    cmake --build "${dir[$1]}" -j "$jobs" || return 1
  else
    cmake --build "${dir[$1]}" -j "$jobs" --target "${target[$1]}" || return 1
  fi
  echo "== $1: built in $((SECONDS - start)) s"
}

run_tests() {
  local start=$SECONDS
  if [ "${tests[$1]}" != none ]; then
    # On a failure, the reasons again after ctest's summary, at the log's end.
    (cd "${dir[$1]}" && ctest --output-on-failure -j "$test_jobs" --timeout 300 ${tests[$1]}) ||
      { /usr/bin/python3 "$top/scripts/failed_tests.py" "${dir[$1]}"; return 1; }
  fi
  [ "$1" != asan ] || /usr/bin/python3 "$top/scripts/check_layers.py" "${dir[asan]}"
  echo "== $1: tests in $((SECONDS - start)) s"
}

checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(asan release)
for c in "${checks[@]}"; do [ -n "${title[$c]:-}" ] || { echo "unknown check: $c" >&2; exit 2; }; done

# The ASan tests wait on processes and sockets more than they compute: the
# other trees build meanwhile, at the lowest priority, so that they take
# only the time the tests leave idle.
rest=()
for c in "${checks[@]}"; do [ "$c" = asan ] || rest+=("$c"); done
if [ "${checks[0]}" = asan ] && [ ${#rest[@]} -gt 0 ]; then
  echo "== asan: ${title[asan]}"
  build asan
  log=$top/build/ci-background.log
  mkdir -p "$top/build"
  echo "== building ${rest[*]} beside the asan tests (output: $log)"
  # Its own process group (job control), so that an early exit stops it whole.
  set -m
  (
    renice -n 19 "$BASHPID" >/dev/null
    for c in "${rest[@]}"; do echo "== $c: ${title[$c]}"; build "$c" || exit 1; done
  ) >"$log" 2>&1 &
  background=$!
  set +m
  trap 'kill -- -$background 2>/dev/null || true' EXIT
  run_tests asan
  if ! wait "$background"; then
    cat "$log"
    echo "== building ${rest[*]} failed" >&2
    exit 1
  fi
  trap - EXIT
  grep '^== ' "$log"
  for c in "${rest[@]}"; do run_tests "$c"; done
else
  for c in "${checks[@]}"; do
    echo "== $c: ${title[$c]}"
    build "$c"
    run_tests "$c"
  done
fi

#!/usr/bin/env bash
# Runs CI (.ci/run), or the asan tree's tests alone, confined to two cores
# while a load runs on the machine's other cores: the check that the tests
# wait for states, not for time, on a busy two-core machine. The load (CPU
# and disk writes with fsync, stress-ng from scripts/packages.txt) ends with
# the runs, and at the latest after its time limit.
#   scripts/ci_stress.sh [--cores LIST] [--load-cores LIST] [--runs N] [--cold] [--limit MINUTES] [--asan-tests [-- CTEST-ARGS...]]
#     --cores LIST    the cores the runs are confined to (taskset's list; default 0,1)
#     --load-cores LIST  the cores of the load (default: all the others; on a shared machine, fewer)
#     --runs N        runs one after the other (default 1); each one's time and result is printed
#     --cold          each CI run starts without build trees (build/ is removed first)
#     --limit MINUTES the load's time limit (default 60 per run)
#     --asan-tests    ctest in build/ci-asan (built by scripts/test.sh asan) instead of .ci/run,
#                     with the given ctest arguments, e.g. -- -R SinkReleaseChain
# A cold CI run is .ci/run in a fresh clone with an empty compiler cache
# (CCACHE_DISABLE=1 in the environment leaves the cache out).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cores=0,1 load_cores="" runs=1 limit="" mode=ci cold=0
ctest_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --load-cores) load_cores=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --cold) cold=1; shift ;;
    --limit) limit=$2; shift 2 ;;
    --asan-tests) mode=asan; shift ;;
    --) shift; ctest_args=("$@"); break ;;
    *) sed -n '2,17p' "$0" >&2; exit 2 ;;
  esac
done
[ -n "$limit" ] || limit=$((60 * runs))

# The cores of the runs, and those of the load (the others unless named).
read -r confined others < <(python3 -c '
import os, sys
def cores(text):
    out = set()
    for part in filter(None, text.split(",")):
        low, _, high = part.partition("-")
        out.update(range(int(low), int(high or low) + 1))
    return out
have = os.sched_getaffinity(0)
runs = have & cores(sys.argv[1])
load = (have & cores(sys.argv[2]) if sys.argv[2] else have) - runs
print(",".join(map(str, sorted(runs))) or "-", ",".join(map(str, sorted(load))) or "-")' "$cores" "$load_cores")
[ "$confined" != - ] || { echo "ci_stress: no usable core in $cores" >&2; exit 2; }
count() { tr ',' '\n' <<<"$1" | wc -l; }
command -v stress-ng >/dev/null || "$top/scripts/setup.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ci_stress.XXXXXX")
# The load and the current run, each in a process group of its own (job
# control), so that a stop ends each whole.
load="" current=""
stop_all() {
  for group in $current $load; do kill -TERM -- "-$group" 2>/dev/null || true; done
  wait 2>/dev/null || true
  current="" load=""
  rm -rf "$scratch"
}
trap stop_all EXIT
trap 'exit 130' INT TERM
set -m

if [ "$others" != - ]; then
  echo "== load on cores $others for at most $limit min; the runs on cores $confined"
  taskset -c "$others" stress-ng --cpu "$(count "$others")" --hdd 1 --hdd-bytes 256M --hdd-opts fsync \
    --temp-path "$scratch" --timeout "${limit}m" --quiet &
  load=$!
else
  echo "== no core left for a load: the runs alone on cores $confined"
fi

# The environment scripts/test.sh gives the asan tests.
export ASAN_OPTIONS=abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
export LSAN_OPTIONS=suppressions=$top/scripts/lsan.supp
failed=0
for run in $(seq "$runs"); do
  start=$SECONDS
  if [ "$mode" = ci ]; then
    [ $cold = 0 ] || rm -rf "$top/build"
    (cd "$top" && exec taskset -c "$confined" bash .ci/run) &
  else
    [ -d "$top/build/ci-asan" ] || { echo "ci_stress: build/ci-asan is not built (scripts/test.sh asan)" >&2; exit 2; }
    (cd "$top/build/ci-asan" && taskset -c "$confined" ctest --output-on-failure -j $((2 * $(count "$confined"))) \
      --timeout 300 "${ctest_args[@]}" || { rc=$?; /usr/bin/python3 "$top/scripts/failed_tests.py" .; exit $rc; }) &
  fi
  current=$!
  wait "$current" && rc=0 || rc=$?
  current=""
  echo "== run $run of $runs: $([ $rc = 0 ] && echo passed || echo "failed ($rc)") in $((SECONDS - start)) s"
  [ $rc = 0 ] || failed=$((failed + 1))
done
echo "== $((runs - failed)) of $runs runs passed"
[ $failed = 0 ]

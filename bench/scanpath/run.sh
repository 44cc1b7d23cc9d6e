#!/bin/bash
# The scan-path benchmark of nvavsd against clamd (scanpath_bench), with its
# default matrix or the full one:
#
#   bench/scanpath/run.sh [BUILD_DIR] [--full] [scanpath_bench options...]
#
# Default matrix: SCIP network, local file and shared memory against clamd's
# INSTREAM and SCAN; 1 KB, 64 KB, 1 MB, 10 MB, 100 MB; 1, 8 and 64 clients
# (64 clients at 100 MB only with --full); 3 paired rounds of 1 s; both
# servers on the same signature set the size of a real one
# (--signatures=test: the build's test hashes alone), clamd's temporary
# folder on the kind of file system nvavsd's engine scratch folder lies on
# (--peer-temp=memory|disk to choose). It ends
# within about 20 minutes on a quiet 8-core machine (a hard limit of 40 minutes
# stops a stuck run). --full adds 64 clients at 100 MB, 5 rounds of 2 s (about
# an hour). BUILD_DIR defaults to <repo>/build/release (scripts/run.sh builds
# it; the benchmark is part of every build with VELMORAN_BENCH on). The
# machine's load is printed before, during (per cell) and after the run;
# repeat when the "other" column shows the machine busy.
set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$repo/build/release
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build=$1
  shift
fi
bench=$build/bench/scanpath/scanpath_bench
if [ ! -x "$bench" ]; then
  echo "$bench is not built (cmake --build $build --target scanpath_bench)" >&2
  exit 2
fi
limit=2400
for a in "$@"; do
  [ "$a" = --full ] && limit=7200
done
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
timeout --signal=TERM --kill-after=30 "$limit" "$bench" "$@"
rc=$?
[ $rc -eq 124 ] && echo "stopped after $limit s"
exit $rc

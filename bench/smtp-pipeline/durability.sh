#!/usr/bin/env bash
# The durability run: a mixed corpus of mails (clean text and HTML, harmless
# attachments, clam.exe plain, zipped, in an attached mail and in a TNEF
# file) through Postfix, inetinfo with the SMTP sink, nvavsd and vlt, each
# killed with SIGKILL at random moments and restarted. It prints the
# accounting: deliveries and quarantine rows per mail, lost, bounced and
# unscanned mails, the duplicates of the one allowed window (a host killed
# after passing a mail on, before answering its end of DATA) and any
# outside it, Postfix's queue and the work, spool and pickup files left.
#   bench/smtp-pipeline/durability.sh [mails] [build dir]
# mails: 10000 by default; DURABILITY_SEED repeats a run's kills. The build
# dir (build/durability by default, configured here when new: clang,
# optimised, with tests) holds the run: a disabled case of the sink's
# integration tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
mails=${1:-10000}
dir=${2:-$top/build/durability}

"$top/scripts/setup.sh" >/dev/null
export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=true
if [ ! -e "$dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORAN_TESTS=ON \
    -DVELMORAN_BENCH=OFF >/dev/null
fi
nice cmake --build "$dir" -j "${BUILD_JOBS:-3}" --target smtp_sink_sink_itests

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (others may be using it)"
status=0
DURABILITY_MAILS=$mails nice "$dir/smtp-sink/sink/smtp_sink_sink_itests" --gtest_also_run_disabled_tests \
  --gtest_filter='SinkDurability.DISABLED_RandomKillsOfEveryServerLoseNothing' || status=$?
echo "machine after the run: load average $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status

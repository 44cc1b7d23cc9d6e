#!/bin/bash
# Where one server spends a cell of the scan-path benchmark: runs
# scanpath_bench against that server alone and attaches to it while the
# clients run, one tool after the other:
#   1. perf record, cpu-clock with DWARF call graphs -> on-CPU time by part of
#      the scan path (breakdown.py), in ms per object
#   2. perf sched record of the whole machine        -> where its threads sleep,
#      and how long they were runnable without a CPU (offcpu.py)
#   3. perf record of its context switches with DWARF call graphs -> which
#      parts of the scan path its threads block in (counts, breakdown.py)
#   4. strace -c -f                                  -> system calls per object
#      (libclamav makes one scratch folder per scan: the mkdir count is the
#      number of objects scanned under strace)
#
#   bench/scanpath/profile.sh BUILD_DIR nvavsd|clamd TRANSPORT SIZE CLIENTS [SECONDS] [OUT_DIR]
#     e.g. bench/scanpath/profile.sh build/rel nvavsd net 64K 8
# SECONDS (default 5) is the length of each attachment; OUT_DIR (default a new
# /tmp/scanpath-profile-XXXXXX) keeps the data. BENCH_ARGS in the environment
# adds options of scanpath_bench (e.g. --root=/dev/shm or --repeat). Build the
# tree with "-g -fno-omit-frame-pointer". Needs perf (Debian linux-perf),
# strace and python3; run as root.
set -u
[ $# -ge 5 ] || { sed -n '2,21p' "$0"; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd) || exit 2
server=$2 transport=$3 size=$4 clients=$5 secs=${6:-5}
out=${7:-$(mktemp -d /tmp/scanpath-profile-XXXXXX)}
mkdir -p "$out"
bench=$build/bench/scanpath/scanpath_bench
[ -x "$bench" ] || { echo "$bench is not built"; exit 2; }
for tool in perf strace python3; do
  command -v $tool >/dev/null || { echo "$tool is not installed"; exit 2; }
done

# The benchmark runs long enough for the attachments and stops by itself.
"$bench" ${BENCH_ARGS:-} --only="$server" --transports="$transport" --sizes="$size" --clients="$clients" \
  --rounds=1 --seconds=$((4 * secs + 15)) >"$out/bench.out" 2>&1 &
bench_pid=$!
trap 'kill $bench_pid 2>/dev/null; wait $bench_pid 2>/dev/null' EXIT
pid=
for ((i = 0; i < 600; i++)); do
  pid=$(sed -n "s/^$server[^:]*: pid \([0-9]*\),.*/\1/p" "$out/bench.out")
  grep -q '^tr ' "$out/bench.out" && [ -n "$pid" ] && break
  kill -0 $bench_pid 2>/dev/null || { cat "$out/bench.out"; exit 1; }
  sleep 0.1
done
[ -n "$pid" ] || { echo "the benchmark did not start"; cat "$out/bench.out"; exit 1; }
sleep 2  # past the warm-up

echo "== $server pid $pid, $transport $size x $clients clients; load $(cut -d' ' -f1-3 /proc/loadavg)"
perf record -q -e cpu-clock -F 499 --call-graph dwarf,16384 -p "$pid" -o "$out/oncpu.data" -- sleep "$secs" \
  >/dev/null 2>&1
perf sched record -g -o "$out/sched.data" -- sleep "$secs" >/dev/null 2>&1
perf record -q -e sched:sched_switch --call-graph dwarf,8192 -p "$pid" -o "$out/switch.data" -- sleep "$secs" \
  >/dev/null 2>&1
strace -qq -c -f -p "$pid" -o "$out/strace.txt" &
strace_pid=$!
sleep "$secs"
kill -INT $strace_pid
wait $strace_pid 2>/dev/null
wait $bench_pid
trap - EXIT
sed -n '/^tr /,/^$/p' "$out/bench.out"
row=$(grep -E "^$transport +$size +$clients " "$out/bench.out")
# The server's own columns: nvavsd's come first, clamd's after them.
if [ "$server" = nvavsd ]; then
  rate=$(echo "$row" | awk '{print $5}') cpu=$(echo "$row" | awk '{print $9}')
else
  rate=$(echo "$row" | awk '{print $7}') cpu=$(echo "$row" | awk '{print $11}')
fi

echo
echo "== on-CPU time by part of the scan path ($cpu ms CPU per object over the whole run)"
perf script -i "$out/oncpu.data" -F comm,tid,ip,sym,dso --no-inline 2>/dev/null >"$out/oncpu.txt"
python3 "$here/breakdown.py" "$out/oncpu.txt" "$cpu"
echo
echo "== off-CPU: sleeps and run-queue waits of its threads (about $rate objects/s)"
perf sched timehist -i "$out/sched.data" -g --state --pid "$pid" --max-stack 40 2>/dev/null >"$out/timehist.txt"
window=$(awk 'NR>3 && $1 ~ /^[0-9.]+$/ {if (!a) a=$1; b=$1} END {print b-a}' "$out/timehist.txt")
python3 "$here/offcpu.py" "$out/timehist.txt" "$(awk -v r="$rate" -v w="$window" 'BEGIN {printf "%d", r*w}')"
echo
echo "== context switches by the part of the scan path the thread blocked in (counts)"
perf script -i "$out/switch.data" -F comm,tid,ip,sym,dso --no-inline 2>/dev/null >"$out/switch.txt"
python3 "$here/breakdown.py" "$out/switch.txt"
echo
objects=$(awk '$NF == "mkdir" {print $4}' "$out/strace.txt")
echo "== system calls under strace ($secs s, ${objects:-?} objects)"
if [ -n "$objects" ] && [ "$objects" -gt 0 ]; then
  awk -v n="$objects" 'NR <= 2 || /^-/ {print; next} NF >= 5 {printf "%s  %.2f per object\n", $0, $4 / n; next} {print}' \
    "$out/strace.txt"
else
  cat "$out/strace.txt"
fi
echo
echo "data in $out"

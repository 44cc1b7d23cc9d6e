#!/usr/bin/env bash
# Rebuilds of a 10 MB stored attachment as released messages: ours
# (release_rebuild), GMime 3 (gmime_rebuild) and Python's email package
# (py_rebuild.py) do the same work on the same file (map or read it, build
# the two-part message, write it whole under a temporary name and link it
# into place) in paired rounds; ours also expands the explanation template
# and makes the release mark. Prints each round, the medians, the ratios and
# the load.
#   bench/release/run.sh [BUILD_DIR] [ROUNDS] [REBUILDS_PER_ROUND]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/bench}
rounds=${2:-5}
count=${3:-10}
ninja -C "$build" release_rebuild gmime_rebuild >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$work/stored.bin"
ours=$(find "$build" -type f -executable -name release_rebuild -print -quit)
gmime=$(find "$build" -type f -executable -name gmime_rebuild -print -quit)

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A rates peaks
for r in $(seq "$rounds"); do
  for who in ours gmime python; do
    case $who in
      ours) line=$("$ours" "$work/stored.bin" "$work/out" "$count") ;;
      gmime) line=$("$gmime" "$work/stored.bin" "$work/out" "$count") ;;
      python) line=$(python3 "$here/py_rebuild.py" "$work/stored.bin" "$work/out" "$count") ;;
    esac
    echo "round $r $who: $line"
    rate=$(sed -n 's/.*rebuilds_per_s=\([0-9.]*\).*/\1/p' <<<"$line")
    peak=$(sed -n 's/.*peak_kb=\([0-9]*\).*/\1/p' <<<"$line")
    rates[$who]="${rates[$who]:-} $rate"
    peaks[$who]="${peaks[$who]:-} $peak"
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
for who in ours gmime python; do
  echo "median $who: rebuilds_per_s=$(median <<<"${rates[$who]}") peak_kb=$(median <<<"${peaks[$who]}")"
done
o=$(median <<<"${rates[ours]}")
echo "ratio ours/gmime: $(awk -v a="$o" -v b="$(median <<<"${rates[gmime]}")" 'BEGIN {printf "%.2f", a/b}')"
echo "ratio ours/python: $(awk -v a="$o" -v b="$(median <<<"${rates[python]}")" 'BEGIN {printf "%.2f", a/b}')"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

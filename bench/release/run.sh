#!/usr/bin/env bash
# Rebuilds of a 10 MB stored attachment as released messages: ours
# (release_rebuild), GMime 3 (gmime_rebuild) and Python's email package
# (py_rebuild.py) do the same work on the same file (map or read it, build
# the two-part message, write it whole under a temporary name and link it
# into place) in paired rounds; ours also expands the explanation template
# and makes the release mark. Prints each round, the medians, the ratios and
# the load.
#   bench/release/run.sh [BUILD_DIR] [ROUNDS] [REBUILDS_PER_ROUND]   (BUILD_DIR: build/release)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../mime/bench_env.sh"
build=$(build_tree "${1:-}")
rounds=${2:-5}
count=${3:-10}
build_targets "$build" release_rebuild gmime_rebuild
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$work/stored.bin"
ours=$(find "$build" -type f -executable -name release_rebuild -print -quit)
gmime=$(find "$build" -type f -executable -name gmime_rebuild -print -quit)

echo "before: $(machine_load)"
declare -A rates peaks
for r in $(seq "$rounds"); do
  for who in ours gmime python; do
    case $who in
      ours) line=$("$ours" "$work/stored.bin" "$work/out" "$count") ;;
      gmime) line=$("$gmime" "$work/stored.bin" "$work/out" "$count") ;;
      python) line=$(python3 "$here/py_rebuild.py" "$work/stored.bin" "$work/out" "$count") ;;
    esac
    echo "round $r $who: $line"
    rates[$who]="${rates[$who]:-} $(sed -n 's/.*rebuilds_per_s=\([0-9.]*\).*/\1/p' <<<"$line")"
    peaks[$who]="${peaks[$who]:-} $(sed -n 's/.*peak_kb=\([0-9]*\).*/\1/p' <<<"$line")"
  done
done
for who in ours gmime python; do
  # shellcheck disable=SC2086
  echo "median $who: rebuilds_per_s=$(median ${rates[$who]}) peak_kb=$(median ${peaks[$who]})"
done
# shellcheck disable=SC2086
o=$(median ${rates[ours]})
# shellcheck disable=SC2086
echo "ratio ours/gmime: $(python3 -c "print('%.2f' % ($o / $(median ${rates[gmime]})))")"
# shellcheck disable=SC2086
echo "ratio ours/python: $(python3 -c "print('%.2f' % ($o / $(median ${rates[python]})))")"
echo "after: $(machine_load)"

#!/usr/bin/env bash
# Runs the header benchmark of our MIME library and of GMime 3 on the same
# generated messages and prints both results and the ratio.
#   bench/mime/run.sh [BUILD_DIR] [COUNT] [SECONDS]   (BUILD_DIR: build/release)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_env.sh"
build=$(build_tree "${1:-}")
count=${2:-2000}
seconds=${3:-3}
build_targets "$build" bench_mime bench_mime_gmime
machine_load
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$here/gen_messages.py" "$work/msgs" "$count"
ours=$("$build/bench/mime/bench_mime" "$work/msgs" "$seconds")
peer=$("$build/bench/mime/bench_mime_gmime" "$work/msgs" "$seconds")
echo "$ours"
echo "$peer"
rate() { sed -n 's/.*messages_per_s=\([0-9.]*\).*/\1/p' <<<"$1"; }
python3 -c "import sys; print('ratio velmoran/gmime (messages/s): %.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" \
  "$(rate "$ours")" "$(rate "$peer")"

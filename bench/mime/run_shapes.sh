#!/usr/bin/env bash
# Hostile mail shapes (uuencoded segments, many MIME parts, attached messages
# of many parts) and a compound file of shared chains, from 1 KB to 1 MB:
# time per run and per byte of a walk as the scanners make it.
#   bench/mime/run_shapes.sh [BUILD_DIR]   (BUILD_DIR: build/release)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_env.sh"
build=$(build_tree "${1:-}")
build_targets "$build" mime_shapes
machine_load
"$build/bench/mime/mime_shapes"

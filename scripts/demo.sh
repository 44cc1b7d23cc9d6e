#!/usr/bin/env bash
# Runs what exists of the system under a temporary machine root.
set -euo pipefail
build=$1
root=$(mktemp -d /tmp/velmoran-root-XXXXXX)
export VELMORAN_ROOT=$root
echo "machine root: $root"
echo "built programs:"
find "$build" -maxdepth 3 -type f -executable -name 'nv*' -o -maxdepth 3 -type f -executable -name 'vlt' | sort

#!/usr/bin/env bash
# Runs the system's deliverables under a fresh machine root on their embedded
# defaults:
#   scripts/demo.sh <build dir>
# The management agent is registered and started as the service "NVMA"; the
# scan server (when built) runs in console mode and is asked for its settings.
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(mktemp -d /tmp/velmoran-root-XXXXXX)
export VELMORAN_ROOT=$root
find_bin() { find "$build" -type f -executable -name "$1" -print -quit; }
nvma=$(find_bin nvma)
nvmactl=$(find_bin nvmactl)
nvavsd=$(find_bin nvavsd)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

echo "== machine root: $root"
echo "== management agent"
"$nvma" &
pids+=($!)
for _ in $(seq 50); do "$nvmactl" ping >/dev/null 2>&1 && break; sleep 0.1; done
"$nvmactl" ping
"$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.1 1
"$nvmactl" policy set 1.3.6.1.4.1.6047.20.1.2 "demo" --string
"$nvmactl" policy list 1.3.6.1.4.1.6047.20

if [ -n "$nvavsd" ]; then
  echo "== scan server settings (nvavsd -s)"
  "$nvavsd" -s || true
  echo "== scan server in console mode with both engines (nvavsd -a)"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$nvmactl" policy set 1.3.6.1.4.1.6047.18.1.11.20 "$port" >/dev/null
  "$nvavsd" -a &
  pid=$!
  pids+=($pid)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  printf 'Hello, this is a clean message body.\r\n' >"$root/clean.txt"
  here=$(cd "$(dirname "$0")" && pwd)
  args=("clean.txt=$root/clean.txt" "test-file.com=@testfile")
  [ -f /usr/share/clamav-testfiles/clam.exe ] && args+=("clam.exe=/usr/share/clamav-testfiles/clam.exe")
  python3 "$here/scip_scan.py" "$port" "${args[@]}"
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" || true
fi

echo "== alerts the agent received"
"$nvmactl" alerts

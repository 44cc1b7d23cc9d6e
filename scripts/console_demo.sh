#!/usr/bin/env bash
# The console plug-in (libnvavsui.so) driven by the console host (nvconsole)
# as the management console drives it, against the scan server of the
# caller's machine root (VELMORAN_ROOT, with the agent running):
#   scripts/console_demo.sh <build dir> running   status "Enabled" and the version text
#   scripts/console_demo.sh <build dir> stopped   status "Stopped" (nvavsd has ended)
#   scripts/console_demo.sh <build dir> notice    held 50 s: notice 102 with nvavsd's
#                                                 error text while asapd is stopped
# The plug-in is placed beside the scan server program in <root>/console, as
# an installation puts them; notices are answered with Close.
set -euo pipefail
build=$(cd "$1" && pwd)
phase=$2
: "${VELMORAN_ROOT:?the machine root}"
find_bin() { find "$build" -type f -executable -name "$1" -print -quit; }
nvconsole=$(find_bin nvconsole)
reg=$(find_bin reg)
dir="$VELMORAN_ROOT/console"
mkdir -p "$dir"
ln -sf "$(find "$build" -type f -name libnvavsui.so -print -quit)" "$dir/libnvavsui.so"
ln -sf "$(find_bin nvavsd)" "$dir/nvavsd"
"$reg" add 'HKLM\Software\Quillet\Norvane\Talmire' /v CurrentVersion /t REG_SZ /d 7.20.164 >/dev/null
case "$phase" in
  running) "$nvconsole" "$dir/libnvavsui.so" --rounds 2 --interval-ms 3000 ;;
  stopped) "$nvconsole" "$dir/libnvavsui.so" ;;
  notice) "$nvconsole" "$dir/libnvavsui.so" --hold-ms 50000 --answers close,close ;;
  *) echo "phase: running, stopped or notice" >&2; exit 1 ;;
esac

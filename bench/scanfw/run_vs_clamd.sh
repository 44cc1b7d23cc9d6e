#!/bin/bash
# The libclamav engine module against clamd on the same signature file and the
# same objects (1 KB, 64 KB, 1 MB, 10 MB), then the peak memory of the scan
# server with the module loaded.
#
#   bench/scanfw/run_vs_clamd.sh [BUILD_DIR]     (default: <repo>/build)
#
# 1. scanfw_bench: objects/s and MB/s through the module (in-memory file table).
# 2. clamd, started here on a private UNIX socket with a database directory
#    holding only a copy of the build's velmoran-test.hdb: the same objects
#    sent with INSTREAM, one connection per object; ratios module/clamd.
# 3. nvma and "nvavsd -a -e h" under a temporary VELMORAN_ROOT: VmHWM of nvavsd
#    once it listens with the module loaded, and again after the same objects
#    went through it over SCIP (whole-server rates are printed on the way).
# Everything started here is stopped on exit, with bounded waits.
set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd) || exit 2

find_one() { find "$build" -type f -name "$1" ${2:+-path "$2"} 2>/dev/null | head -n 1; }
bench=$(find_one scanfw_bench)
db=$(find_one velmoran-test.hdb '*/standins/scanfw/engines/databases/10010/*')
nvma=$(find_one nvma)
nvmactl=$(find_one nvmactl)
nvavsd=$(find_one nvavsd)
clamd=/usr/sbin/clamd
for f in "$bench" "$db"; do
  [ -n "$f" ] || { echo "scanfw_bench and velmoran-test.hdb must be built in $build" >&2; exit 2; }
done

tmp=$(mktemp -d /tmp/scanfw-vs-clamd-XXXXXX)
pids=()
# Ends one process: TERM, up to 20 s, then KILL.
stop() {
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop "${pids[i]}"; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
hwm() { awk '/^VmHWM:/ {print $2 " " $3}' "/proc/$1/status" 2>/dev/null; }

echo "== 1. libclamav module (scanfw_bench)"
"$bench" --dump-objects="$tmp/objects" --benchmark_filter='BM_Scan' \
  --benchmark_out="$tmp/module.json" --benchmark_out_format=json || exit 1

echo
echo "== 2. clamd (INSTREAM over a UNIX socket, one connection per object)"
if [ ! -x "$clamd" ]; then
  echo "clamd not installed: left out"
else
  mkdir -p "$tmp/clamd/db"
  cp "$db" "$tmp/clamd/db/"
  cat > "$tmp/clamd/clamd.conf" <<EOF
Foreground yes
LocalSocket $tmp/clamd/clamd.sock
DatabaseDirectory $tmp/clamd/db
TemporaryDirectory $tmp/clamd
LogFile $tmp/clamd/clamd.log
MaxThreads 8
StreamMaxLength 64M
MaxFileSize 64M
MaxScanSize 64M
ScanArchive no
ScanMail no
EOF
  "$clamd" --config-file="$tmp/clamd/clamd.conf" >/dev/null 2>&1 &
  clamd_pid=$!
  pids+=("$clamd_pid")
  python3 - "$tmp" "$clamd_pid" "$repo" <<'EOF'
import json, os, socket, struct, sys, time
tmp, pid = sys.argv[1], sys.argv[2]
sock = os.path.join(tmp, "clamd", "clamd.sock")

def ask(data, command=b"zINSTREAM\0"):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect(sock)
    s.sendall(command)
    if data is not None:
        for off in range(0, len(data), 1 << 20):
            chunk = data[off:off + (1 << 20)]
            s.sendall(struct.pack(">I", len(chunk)) + chunk)
        s.sendall(struct.pack(">I", 0))
    reply = b""
    while not reply.endswith(b"\0"):
        part = s.recv(4096)
        if not part:
            break
        reply += part
    s.close()
    return reply.rstrip(b"\0").decode(errors="replace")

deadline = time.time() + 60
while True:
    try:
        if ask(None, b"zPING\0") == "PONG":
            break
    except OSError:
        pass
    if time.time() > deadline:
        sys.exit("clamd did not answer within 60 s")
    time.sleep(0.1)

# The same signatures: the standard test file (assembled here, never stored)
# must be reported under the project's detection name.
sys.path.insert(0, os.path.join(sys.argv[3], "scripts"))
from scip_scan import standard_test_file
print("test file:", ask(standard_test_file()))

module = {}
with open(os.path.join(tmp, "module.json")) as f:
    for b in json.load(f)["benchmarks"]:
        if b["name"].startswith("BM_ScanClean/") and "error_occurred" not in b:
            size = int(b["name"].split("/")[1])
            module[size] = (b["items_per_second"], b["bytes_per_second"] / 1e6)

rows = []
for size in sorted(module):
    data = open(os.path.join(tmp, "objects", "%d.bin" % size), "rb").read()
    n, start = 0, time.perf_counter()
    while True:
        reply = ask(data)
        if not reply.endswith("OK"):
            sys.exit("clamd answered: " + reply)
        n += 1
        elapsed = time.perf_counter() - start
        if (elapsed >= 2 and n >= 3) or elapsed >= 30:
            break
    rows.append((size, n / elapsed, n * size / elapsed / 1e6))

print()
print("%-9s %14s %10s %14s %10s %12s %10s" %
      ("size", "module obj/s", "MB/s", "clamd obj/s", "MB/s", "obj/s ratio", "MB/s ratio"))
for size, objs, mbs in rows:
    m_objs, m_mbs = module[size]
    print("%-9s %14.1f %10.1f %14.1f %10.1f %11.2fx %9.2fx" %
          ("%d KB" % (size // 1024) if size < 1 << 20 else "%d MB" % (size >> 20),
           m_objs, m_mbs, objs, mbs, m_objs / objs, m_mbs / mbs))
print("(ratio = module / clamd; MB = 10^6 bytes; clamd figures include the socket transfer)")
with open("/proc/%s/status" % pid) as f:
    print("clamd peak memory:", [l.split(":", 1)[1].strip() for l in f if l.startswith("VmHWM")][0])
EOF
  stop "$clamd_pid"
fi

echo
echo "== 3. scan server peak memory (nvavsd -a -e h, libclamav module)"
if [ -z "$nvma" ] || [ -z "$nvmactl" ] || [ -z "$nvavsd" ]; then
  echo "nvma, nvmactl and nvavsd are not built in $build: left out"
  exit 0
fi
export VELMORAN_ROOT="$tmp/root"
mkdir -p "$VELMORAN_ROOT"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$nvma" >"$tmp/nvma.out" 2>&1 &
pids+=($!)
ok=
for ((i = 0; i < 100; i++)); do
  if "$nvmactl" policy set 1.3.6.1.4.1.6047.18.1.11.20 "$port" >/dev/null 2>&1; then ok=1; break; fi
  sleep 0.1
done
[ -n "$ok" ] || { echo "nvma did not start"; exit 1; }
"$nvavsd" -a -e h >"$tmp/nvavsd.out" 2>&1 &
server=$!
pids+=("$server")
ok=
for ((i = 0; i < 300; i++)); do
  kill -0 "$server" 2>/dev/null || break
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then ok=1; break; fi
  sleep 0.1
done
[ -n "$ok" ] || { echo "nvavsd did not listen on $port"; tail -n 20 "$tmp/nvavsd.out"; exit 1; }
if ! grep -q libnvepx32.so "/proc/$server/maps"; then
  echo "nvavsd did not load libnvepx32.so; peak of the module host (scanfw_bench) is printed above"
  exit 0
fi
echo "nvavsd peak memory after start-up (module loaded): $(hwm "$server")"
# The same objects over SCIP (network transactions, one control connection),
# so that the peak covers scanning up to 10 MB objects.
python3 - "$tmp" "$port" "$repo" <<'EOF' || exit 1
import os, socket, struct, sys, time
tmp, port = sys.argv[1], int(sys.argv[2])

sys.path.insert(0, os.path.join(sys.argv[3], "scripts"))
from scip_scan import Client, standard_test_file

client = Client(port, name=b"scanfw-bench")
scan = client.scan

print("test file over SCIP: code %d, %s" % scan(standard_test_file(), b"sample.com"))
for size in (1 << 10, 64 << 10, 1 << 20, 10 << 20):
    data = open(os.path.join(tmp, "objects", "%d.bin" % size), "rb").read()
    n, start = 0, time.perf_counter()
    while True:
        code, text = scan(data)
        if code != 0:
            raise SystemExit("object of %d bytes: code %d, %s" % (size, code, text))
        n += 1
        elapsed = time.perf_counter() - start
        if (elapsed >= 2 and n >= 3) or elapsed >= 30:
            break
    print("whole server path, %8d bytes: %8.1f obj/s %7.1f MB/s" % (size, n / elapsed, n * size / elapsed / 1e6))
client.close()
EOF
echo "nvavsd peak memory after scanning them (module loaded): $(hwm "$server"), resident now: $(awk '/^VmRSS:/ {print $2 " " $3}' "/proc/$server/status")"

#!/usr/bin/env bash
# TNEF streams: our tnef_parse against libytnef (ytnef_parse) on the same
# streams, in paired rounds (ours, then ytnef), with the median of the
# per-round ratios.
#   bench/mime/run_tnef.sh [BUILD_DIR] [ROUNDS]   (BUILD_DIR: build/release)
# Streams: clamav-testfiles' clam.tnef with its wrong record checksums put
# right (ytnef refuses the original), and a generated stream of 50
# attachments of 200 KB. Both programs parse each stream from memory and
# extract every attachment's name and bytes; ours also writes the stream
# back in a second figure, which ytnef cannot do (no ratio for that one).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_env.sh"
build=$(build_tree "${1:-}")
rounds=${2:-5}
build_targets "$build" tnef_parse ytnef_parse
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import random, struct, sys
out = sys.argv[1]
def le32(v): return struct.pack('<I', v)
def rec(level, aid, data): return bytes([level]) + le32(aid) + le32(len(data)) + data + struct.pack('<H', sum(data) & 0xffff)
def fixed(d):
    o, p = bytearray(d[:6]), 6
    while p + 9 <= len(d):
        n = struct.unpack('<I', d[p + 5:p + 9])[0]
        if p + 11 + n > len(d): break
        o += rec(d[p], struct.unpack('<I', d[p + 1:p + 5])[0], d[p + 9:p + 9 + n]); p += 11 + n
    return bytes(o)
try:
    open(out + '/clam.tnef', 'wb').write(fixed(open('/usr/share/clamav-testfiles/clam.tnef', 'rb').read()))
except OSError:
    pass
rnd = random.Random(1)
def prop_u32(tag, v): return le32(tag) + le32(v)
def prop_str(tag, s): s += b'\0'; return le32(tag) + le32(1) + le32(len(s)) + s + b'\0' * (-len(s) % 4)
body = le32(0x223E9F78) + struct.pack('<H', 0x0C1C) + rec(1, 0x00089006, b'\0\0\1\0') + rec(1, 0x00018004, b'Fifty attachments\0')
for i in range(50):
    name = b'attachment-%02d.bin' % i
    data = rnd.randbytes(200 * 1024)
    props = le32(3) + prop_u32(0x37050003, 1) + prop_str(0x3707001E, name) + prop_u32(0x0E200003, len(data))
    body += (rec(2, 0x00069002, b'\1' + b'\0' * 13) + rec(2, 0x0006800F, data) + rec(2, 0x00018010, name + b'\0') +
             rec(2, 0x00069005, props))
open(out + '/fifty.tnef', 'wb').write(body)
PY
machine_load
for f in "$work"/*.tnef; do
  n=$(basename "$f")
  ours=$("$build/bench/mime/tnef_parse" "$f")
  peer=$("$build/bench/mime/ytnef_parse" "$f")
  if [ "$(grep -v MB_per_s <<<"$ours")" = "$peer" ]; then
    echo "$n: $(wc -l <<<"$peer") attachment(s), the same names, sizes and SHA-256 in velmoran and ytnef"
  else
    echo "$n: attachments DIFFER"; echo "$ours"; echo "$peer"
  fi
  repeat=200
  [ "$(stat -c %s "$f")" -gt 1000000 ] && repeat=10
  pe=() pew=() yt=() ratio=()
  for r in $(seq "$rounds"); do
    a=$("$build/bench/mime/tnef_parse" --bench --repeat "$repeat" "$f")
    b=$("$build/bench/mime/ytnef_parse" --bench --repeat "$repeat" "$f")
    x=$(sed -n 's/.*parse_extract_MB_per_s=\([0-9.]*\).*/\1/p' <<<"$a")
    w=$(sed -n 's/.*parse_extract_write_MB_per_s=\([0-9.]*\).*/\1/p' <<<"$a")
    y=$(sed -n 's/.*parse_extract_MB_per_s=\([0-9.]*\).*/\1/p' <<<"$b")
    pe+=("$x"); pew+=("$w"); yt+=("$y")
    ratio+=("$(python3 -c "import sys; print(float(sys.argv[1]) / float(sys.argv[2]))" "$x" "$y")")
    echo "  round $r: velmoran $x MB/s (with write back $w MB/s), ytnef $y MB/s"
  done
  echo "$n: median parse+extract velmoran $(median "${pe[@]}") MB/s, ytnef $(median "${yt[@]}") MB/s," \
       "ratio (median of rounds) $(median "${ratio[@]}")x; velmoran with write back $(median "${pew[@]}") MB/s"
done
machine_load

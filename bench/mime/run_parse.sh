#!/usr/bin/env bash
# Runs mime_parse (ours), gmime_parse (GMime 3) and Python's email package on
# the same messages and prints each result and the throughput ratios.
#   bench/mime/run_parse.sh [BUILD_DIR] [FILE|DIR...]
# Without files: one large generated message (a 48 MB base64 attachment and
# a quoted-printable part), then the installed mail corpora.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/bench}
shift || true
ninja -C "$build" mime_parse gmime_parse >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sets=()
if [ $# -gt 0 ]; then
  sets+=("$*")
else
  python3 - "$work/large.eml" <<'PY'
import base64, os, sys, random
random.seed(1)
blob = os.urandom(48 * 1024 * 1024)
text = "".join(random.choice("abcdefgh ijklm=\u00e9\n") for _ in range(200000)).encode("latin-1")
import quopri
with open(sys.argv[1], "wb") as f:
    f.write(b"From: a@example.com\r\nSubject: large\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\r\n\r\npreamble\r\n"
            b"--BOUNDARY\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
            b"Content-Transfer-Encoding: quoted-printable\r\n\r\n")
    f.write(quopri.encodestring(text).replace(b"\n", b"\r\n"))
    f.write(b"\r\n--BOUNDARY\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n")
    f.write(base64.encodebytes(blob).replace(b"\n", b"\r\n"))
    f.write(b"\r\n--BOUNDARY--\r\n")
PY
  sets+=("$work/large.eml")
  corpus=()
  for f in /usr/lib/python3.11/test/test_email/data/msg_*.txt /usr/share/doc/spamassassin/examples/sample-*.txt \
           /usr/share/clamav-testfiles/clam.mail /usr/share/clamav-testfiles/clam.exe.mbox.*; do
    [ -f "$f" ] && corpus+=("$f")
  done
  [ ${#corpus[@]} -gt 0 ] && sets+=("${corpus[*]}")
fi

rate() { sed -n 's/.*MB_per_s=\([0-9.]*\).*/\1/p' <<<"$1"; }
for s in "${sets[@]}"; do
  # shellcheck disable=SC2086
  n=$(ls -d $s | wc -l)
  repeat=3
  [ "$n" -gt 1 ] && repeat=200
  echo "== $n file(s), repeat $repeat"
  # shellcheck disable=SC2086
  ours=$("$build/bench/mime/mime_parse" --quiet --repeat $repeat $s || true)
  # shellcheck disable=SC2086
  peer=$("$build/bench/mime/gmime_parse" --quiet --repeat $repeat $s || true)
  # shellcheck disable=SC2086
  py=$(python3 "$here/py_parse.py" --quiet --repeat $(( repeat > 20 ? 20 : 1 )) $s || true)
  echo "-- velmoran"; echo "$ours" | grep -v ': identical$' | tail -n 8
  echo "-- gmime";    echo "$peer" | grep -v ': identical$' | tail -n 3
  echo "-- python";   echo "$py"   | grep -v ': identical$' | tail -n 3
  python3 -c "import sys; o,g,p=map(float,sys.argv[1:]); print('ratio velmoran/gmime (MB/s): %.2f   velmoran/python: %.2f' % (o/g if g else 0, o/p if p else 0))" \
    "$(rate "$ours")" "$(rate "$peer")" "$(rate "$py")"
done

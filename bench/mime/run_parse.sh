#!/usr/bin/env bash
# Runs mime_parse (ours), gmime_parse (GMime 3) and Python's email package on
# the same messages and prints each result and the throughput ratios.
#   bench/mime/run_parse.sh [BUILD_DIR] [FILE|DIR...]   (BUILD_DIR: build/release)
# Without files: one large generated message (a 48 MB base64 attachment and
# a quoted-printable part), then the installed mail corpora.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_env.sh"
build=$(build_tree "${1:-}")
shift || true
build_targets "$build" mime_parse gmime_parse
machine_load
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

# A message built the way the quarantine release builds one must have the
# same structure in all three readers.
"$build/bench/mime/mime_parse" --build "$work/built.eml"
s_ours=$("$build/bench/mime/mime_parse" --structure "$work/built.eml")
s_gmime=$("$build/bench/mime/gmime_parse" --structure "$work/built.eml")
s_py=$(python3 - "$work/built.eml" <<'PY'
import email, email.policy, sys
def walk(p, d, out):
    out.append("%d:%s;" % (d, p.get_content_type()))
    if p.is_multipart():
        for c in p.get_payload(): walk(c, d + 1, out)
m = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=email.policy.default)
out = []
walk(m, 0, out)
print("".join(out))
PY
)
echo "built message structure: $s_ours"
if [ "$s_ours" = "$s_gmime" ] && [ "$s_ours" = "$s_py" ]; then
  echo "structure: same in velmoran, gmime and python"
else
  echo "structure: DIFFERENT (gmime: $s_gmime, python: $s_py)"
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

#!/usr/bin/env bash
# Encoded-word decoding: our DecodeEncodedWordsToWide against Python's
# email.header (decode_header + make_header) on the same generated header
# texts, checked for the same decoded text, in paired rounds.
#   bench/mime/run_words.sh [BUILD_DIR] [ROUNDS]   (BUILD_DIR: build/release)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_env.sh"
build=$(build_tree "${1:-}")
rounds=${2:-5}
build_targets "$build" encoded_words_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/headers.txt" <<'PY'
import base64, quopri, random, sys
rnd = random.Random(7)
texts = ['Caf\u00e9 cr\u00e8me', '\u4f60\u597d\u4e16\u754c', '\u041f\u0440\u0438\u0432\u0435\u0442', 'Invoice 2024-07', '\u20ac 100 off']
charsets = {'utf-8': texts, 'iso-8859-1': texts[:1] + texts[3:4], 'gbk': texts[1:2], 'windows-1251': texts[2:4], 'iso-8859-15': texts[4:5]}
def word(cs, t):
    raw = t.encode(cs)
    if rnd.random() < 0.5:
        return '=?%s?B?%s?=' % (cs, base64.b64encode(raw).decode())
    q = quopri.encodestring(raw, header=True).decode().replace('=\n', '')
    return '=?%s?Q?%s?=' % (cs, q)
with open(sys.argv[1], 'w') as f:
    for i in range(20000):
        cs = rnd.choice(list(charsets))
        words = [word(cs, rnd.choice(charsets[cs])) for _ in range(rnd.randint(1, 3))]
        prefix = rnd.choice(['', 'Re: ', 'Fwd: ', 'Buy '])
        tail = rnd.choice(['', ' now', ' [ticket 42]'])
        f.write(prefix + ' '.join(words) + tail + '\n')
PY
machine_load
ours=$("$build/bench/mime/encoded_words_bench" "$work/headers.txt" --print | md5sum)
peer=$(python3 "$here/py_words.py" "$work/headers.txt" --print | md5sum)
if [ "$ours" = "$peer" ]; then echo "decoded text: the same in velmoran and python"; else echo "decoded text: DIFFERENT"; fi
a_rate=() b_rate=() ratio=()
for r in $(seq "$rounds"); do
  a=$("$build/bench/mime/encoded_words_bench" "$work/headers.txt" --repeat 20)
  b=$(python3 "$here/py_words.py" "$work/headers.txt" --repeat 2)
  x=$(sed -n 's/.*headers_per_s=\([0-9.]*\).*/\1/p' <<<"$a")
  y=$(sed -n 's/.*headers_per_s=\([0-9.]*\).*/\1/p' <<<"$b")
  a_rate+=("$x"); b_rate+=("$y")
  ratio+=("$(python3 -c "import sys; print(float(sys.argv[1]) / float(sys.argv[2]))" "$x" "$y")")
  echo "  round $r: velmoran $x headers/s, python $y headers/s"
done
echo "median: velmoran $(median "${a_rate[@]}") headers/s, python $(median "${b_rate[@]}") headers/s," \
     "ratio (median of rounds) $(median "${ratio[@]}")x"
machine_load

#!/usr/bin/env python3
"""The work of encoded_words_bench done with Python's email.header: decode
every line of a file (decode_header, then make_header into text), N times.
--print writes each decoded line once for the comparison."""
import email.header
import sys
import time


def decode(line):
    return str(email.header.make_header(email.header.decode_header(line)))


def main(argv):
    path, repeat, show = argv[0], 20, False
    it = iter(argv[1:])
    for a in it:
        if a == "--repeat":
            repeat = int(next(it))
        elif a == "--print":
            show = True
    lines = open(path, "rb").read().decode("latin-1").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if show:
        out = sys.stdout.buffer
        for line in lines:
            out.write(decode(line).encode("utf-8", "surrogateescape") + b"\n")
        return
    size = sum(len(l) for l in lines)
    units = 0
    t0 = time.perf_counter()
    for _ in range(repeat):
        for line in lines:
            units += len(decode(line))
    s = time.perf_counter() - t0
    print("headers=%d repeat=%d headers_per_s=%.0f MB_per_s=%.2f units=%d" % (
        len(lines), repeat, len(lines) * repeat / s, size * repeat / 1e6 / s, units))


if __name__ == "__main__":
    main(sys.argv[1:])

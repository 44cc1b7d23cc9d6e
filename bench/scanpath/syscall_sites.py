#!/usr/bin/env python3
"""Groups the system calls of an "strace -f -k" log by the function that made
them: the first frame outside the C and C++ run-time libraries, with the two
frames above it, so each line names a place in the server or in the engine
library. Prints calls per object when the number of objects is given.

    syscall_sites.py STRACE_LOG [OBJECTS]
"""
import collections
import re
import sys

RUNTIME = ("libc.so", "libstdc++.so", "libpthread", "ld-linux", "libgcc_s")


def frames_of(stack):
    out = []
    for line in stack:
        m = re.match(r"\s*> (\S+?)\((.*)\+0x[0-9a-f]+\)", line)
        if not m:
            m = re.match(r"\s*> (\S+?)\(\)", line)
            if not m:
                continue
            lib, fn = m.group(1), "?"
        else:
            lib, fn = m.group(1), m.group(2)
        lib = lib.rsplit("/", 1)[-1]
        if lib.startswith(RUNTIME):
            continue
        fn = re.sub(r"\(.*", "", fn)  # arguments
        fn = re.sub(r"\[abi:cxx11\]", "", fn)
        out.append("%s:%s" % (lib.split(".so")[0], fn))
    return out


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    objects = float(argv[2]) if len(argv) > 2 else 0
    calls = []  # (syscall, stack lines)
    for line in open(argv[1], errors="replace"):
        if line.startswith(" > "):
            if calls:
                calls[-1][1].append(line)
            continue
        m = re.match(r"\d+\s+(?:<\.\.\. )?(\w+)[( ]", line)
        if m and "resumed>" not in line:
            calls.append((m.group(1), []))
    sites = collections.Counter()
    totals = collections.Counter()
    for name, stack in calls:
        f = frames_of(stack)
        sites[(name, " <- ".join(f[:3]) or "?")] += 1
        totals[name] += 1
    per = (lambda n: "%8.2f" % (n / objects)) if objects else (lambda n: "%8d" % n)
    print("%s  system call   where (innermost first)" % ("per object" if objects else "     calls"))
    for (name, where), n in sites.most_common(60):
        print("%10s  %-12s %s" % (per(n), name, where[:220]))
    print("\ntotal: %s calls%s" % (sum(totals.values()), " (%.1f per object)" % (sum(totals.values()) / objects)
                                   if objects else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

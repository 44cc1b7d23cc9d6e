#!/usr/bin/env python3
"""Where a server's threads wait: sums the sleeps of every thread by the
kernel call chain they went to sleep with, and the time they were runnable
but had no CPU. Reads the output of

    perf sched record -g -o F -- sleep N        (whole machine, while the load runs)
    perf sched timehist -i F -g --state --pid PID --max-stack 40

    offcpu.py TIMEHIST_OUTPUT [OBJECTS]

A sleep is charged to the reason its thread gave when it went to sleep. With
the number of objects scanned in the window, every line is also given per
object. Idle threads (connection threads between requests, pool threads
without a job) sleep in poll and futex too: those lines are capacity, not cost.
"""
import collections
import re
import sys

LINE = re.compile(r"^\s*([0-9.]+)\s+\[(\d+)\]\s+(\S+)\[(\d+)/(\d+)\]\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)\s+(\S)\s*(.*)$")

REASONS = [
    ("disk discard when a deleted file or folder is freed (ext4 mounted with discard)", r"blkdev_issue_discard", None),
    ("address-space lock: mmap, munmap, page faults of one process",
     r"rwsem_down_(read|write)_slowpath", r"vm_munmap|vm_mmap|do_user_addr_fault|lock_mm_and_find_vma|mmap_|"
     r"__x64_sys_munmap|__x64_sys_mmap|exc_page_fault"),
    ("directory lock: create or remove in a shared folder",
     r"rwsem_down_(read|write)_slowpath|__mutex_lock", r"filename_create|do_unlinkat|do_rmdir|lookup_open|"
     r"open_last_lookups|do_mkdirat|path_openat|unlinkat|renameat"),
    ("other disk or file-system waits", r"io_schedule|wait_on_page|folio_wait|jbd2|ext4_", None),
    ("futex: a lock, a condition, or an idle pool thread", r"futex", None),
    ("poll: sockets (waiting for a client, a peer, or room to send)", r"do_sys_poll|ep_poll|do_select", None),
    ("socket calls that block (accept, recv, send)", r"inet_csk_accept|sk_wait_data|sk_stream_wait_memory|"
     r"tcp_recvmsg|wait_woken", None),
    ("sched_yield", r"sched_yield", None),
]
COMPILED = [(n, re.compile(a), re.compile(b) if b else None) for n, a, b in REASONS]


def reason_of(state, chain):
    if state == "R":
        return None
    for name, rx, context in COMPILED:
        if rx.search(chain) and (context is None or context.search(chain)):
            return name
    first = chain.split(" <- ")[0] if chain else "?"
    return "other: " + first


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    objects = float(argv[2]) if len(argv) > 2 else 0.0
    last = {}
    waits = collections.Counter()
    delay = run = 0.0
    threads = set()
    t0 = t1 = None
    for line in open(argv[1], errors="replace"):
        m = LINE.match(line)
        if not m:
            continue
        t = float(m.group(1))
        tid = m.group(4)
        wait, sch, ran = float(m.group(6)), float(m.group(7)), float(m.group(8))
        state, chain = m.group(9), m.group(10)
        t0 = t if t0 is None else t0
        t1 = t
        threads.add(tid)
        if tid in last and wait > 0:
            if last[tid] is None:
                delay += wait  # preempted: it was runnable all along
            else:
                waits[last[tid]] += wait
        delay += sch
        run += ran
        last[tid] = reason_of(state, chain)
    if t0 is None:
        print("no scheduler events of the process")
        return 1
    per = (lambda ms: "%9.3f" % (ms / objects)) if objects else (lambda ms: "")
    print("window %.2f s, %d threads; ms summed over the threads%s" %
          (t1 - t0, len(threads), ", and per object (%d objects)" % objects if objects else ""))
    print("%11s %9s  %s" % ("ms", "ms/object" if objects else "", "state"))
    print("%11.1f %s  running on a CPU" % (run, per(run)))
    print("%11.1f %s  runnable, waiting for a CPU (the machine's other load, or more threads than cores)" %
          (delay, per(delay)))
    for name, ms in waits.most_common():
        print("%11.1f %s  asleep: %s" % (ms, per(ms), name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

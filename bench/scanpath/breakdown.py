#!/usr/bin/env python3
"""Sorts the samples of a server profile into the parts of the scan path:
the engine, reading the object, work and scratch files, the data connection,
control messages, settings and options read per transaction, locks, thread
hand-offs. Reads "perf script -F comm,tid,ip,sym,dso --no-inline" output of a
recording with call graphs (DWARF call graphs name the frames inside the C
library and libclamav too).

    breakdown.py PERF_SCRIPT_OUTPUT [CPU_MS_PER_OBJECT]

With the server's CPU time per object (scanpath_bench's "cpu ms"), each part
is also given in milliseconds per object. The first rule that matches a
sample's call chain takes it; clamd carries no symbols of its own, so its
samples are sorted by the library and system calls they show.
"""
import collections
import re
import sys

ENGINE_DSO = ("libclamav", "libnvepx32")

# (part, frame pattern, context pattern or None). Frames are looked at from
# the innermost outwards; the first frame that matches a rule's frame pattern,
# with the context pattern found further out when there is one, decides (rules
# in order when several match the same frame). The lists are tried one after
# the other: whatever runs inside the engine belongs to it unless it is a
# call back into the server or a scratch folder.
FIRST_RULES = [
    ("owner check of a local-mode client (/proc/net/tcp)", r"PeerAccountOf|socket_peer_account", None),
    ("spool file checks (realpath, open, stat)", r"OpenSpoolFile", None),
    ("libclamav scratch folder per scan (mkdir, rmdir)",
     r"cli_rmdirs|__GI___mkdir|__GI___rmdir|__GI___chmod|do_mkdirat|do_rmdir|chmod_common", r"@engine"),
    ("engine reading the object (file table calls, pread, copies, page faults)",
     r"FmioRead|FmioSeek|FmioGetFileSize|FmioGetPosition|FmioOpen|FmioClose|FnRead|FnSeek|FnSize|FnOpen|"
     r"FnClose|DataSource::readAt|DataSource::size|"
     r"\(anonymous namespace\)::ReadAt", None),
    ("engine reading the object (file table calls, pread, copies, page faults)",
     r"pread|ksys_read|__libc_read|exc_page_fault|lseek|fstatat|__fstat|statx", r"@engine"),
    ("engine (libclamav: matching, hashing, type detection)", r"@engine", None),
]
# Looked at only when no rule above matched any frame.
RULES = [
    ("shared-memory section: open, map, unmap", r"mmap|munmap|getpid|kill|malloc|cfree|operator new",
     r"named::Segment|OpenFileMapping|MapViewOfFile|UnmapViewOfFile"),
    ("work file: writing the received content", r"ksys_write|__libc_write|pwrite", None),
    ("data connection: receiving the content",
     r"ReceiveStream|__libc_recv|__recv|recvfrom|recvmsg|ksys_read|__libc_read", None),
    ("data connection: listen, accept, connect, close",
     r"tcp_close|inet_release|sock_close|createDataConnection|acceptFromPeer|setDataSocket|ListenSocket|"
     r"takeListenSockets|accept|__listen|__x64_sys_listen|__bind|__x64_sys_bind|__socket|__x64_sys_socket|"
     r"shutdown|getpeername|getsockname|setsockopt", None),
    ("work file: create, open, close, unlink, free-space check",
     r"__libc_open|__open_nocancel|do_sys_openat2|__close|__x64_sys_close|unlink|ftruncate|fstatfs|"
     r"removeDataFile|MakeWorkFileName", None),
    ("control messages (requests, responses, results)",
     r"sendValidationResult|sendLocalMessage|FConnectionWriter|WriteToClient|ReadMessage|__send|sendto|"
     r"sendmsg", None),
    ("settings and scan options read per transaction",
     r"TransactionHost::settings|CSettings::|plat::RootDir|CScanOptions|FillTransactionOptions|"
     r"ExtensionListToPatterns|FClientScanOptions|GetEngineSettings|GetEngineHooks", None),
    ("shared-memory section: open, map, unmap",
     r"OpenFileMapping|MapViewOfFile|UnmapViewOfFile|named::Segment", None),
    ("locks and wake-ups (futex)",
     r"futex|pthread_mutex|lll_lock|lll_unlock|pthread_cond|NvReadWriteLock|FLockGuard", None),
    ("thread pool hand-off and waits",
     r"nv_thread_pool|JobThread|plat::WaitFor|plat::kobj|__poll|do_sys_poll|sched_yield|epoll|select", None),
    ("memory (malloc, free, mmap)", r"malloc|cfree|_int_free|_int_malloc|__mmap|__munmap|"
     r"operator new|operator delete", None),
]
# Looked at only when no rule above matched any frame.
OUTER_RULES = [
    ("control messages (requests, responses, results)", r"FClientHandler", None),
    ("server bookkeeping (requests, transactions, file records, traces)",
     r"ScanRequest|FMemoryObject|emxfio|CachedFile|FTransaction|scan_with_scanners|plainScan|NvTrace|"
     r"DebugTrace|FClient|nvavsd::", None),
    ("scheduler, interrupts and other kernel work", r"@kernel", None),
]
FIRST = [(name, re.compile(f), re.compile(c) if c else None) for name, f, c in FIRST_RULES]
COMPILED = [(name, re.compile(f), re.compile(c) if c else None) for name, f, c in RULES]
OUTER = [(name, re.compile(f), re.compile(c) if c else None) for name, f, c in OUTER_RULES]


def samples(path):
    """Yields (comm, frames) with frames innermost first as 'sym@dso'."""
    comm, frames = None, []
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        if not line.strip():
            if comm is not None:
                yield comm, frames
            comm, frames = None, []
            continue
        if not line.startswith((" ", "\t")):
            comm, frames = line.split()[0], []
            continue
        m = re.match(r"\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$", line)
        if not m:
            continue
        sym, dso = m.group(1), m.group(2)
        base = dso.rsplit("/", 1)[-1]
        tag = "engine" if base.startswith(ENGINE_DSO) else base.split(".")[0].strip("[]")
        frames.append("%s@%s" % (sym, tag))
    if comm is not None:
        yield comm, frames


def first_match(frames, rules):
    for i, frame in enumerate(frames):
        outer = None
        for name, rx, context in rules:
            if not rx.search(frame):
                continue
            if context is not None:
                if outer is None:
                    outer = " ".join(frames[i + 1:])
                if not context.search(outer):
                    continue
            return name
    return None


def classify(frames):
    return (first_match(frames, FIRST) or first_match(frames, COMPILED) or first_match(frames, OUTER) or
            "other")


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    per_object = float(argv[2]) if len(argv) > 2 else 0.0
    parts = collections.Counter()
    total = 0
    for _, frames in samples(argv[1]):
        parts[classify(frames)] += 1
        total += 1
    if not total:
        print("no samples")
        return 1
    print("%7s %9s  part of the scan path (%d samples)" % ("share", "ms/object" if per_object else "", total))
    for name, n in parts.most_common():
        share = n / total
        print("%6.1f%% %9s  %s" % (100 * share, "%.3f" % (share * per_object) if per_object else "", name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

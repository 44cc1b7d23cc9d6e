#!/usr/bin/env python3
"""Soak of nvavsd under hostile local clients mixed with normal scans.

    bench/soak/soak.py [--build DIR] [--minutes N] [--scanners N]

Starts an agent (nvma) and the scan server (nvavsd -a -e h, the libclamav
engine) under a scratch machine root, then for N minutes (default 30) runs
normal network-mode scans next to the hostile clients:
  - stallers: sessions that send a few bytes of a message and stop;
  - tricklers: transactions whose content comes one byte a second, and
    twelve of another account (uid 65534, when run as root) whose content
    comes one byte every 5 s, enough of them to hold the whole transaction
    pool: the minimum transfer rate cuts them off and the pool's share per
    peer keeps the normal scans going;
  - a data-port intruder: another account (uid 65534, when run as root) told
    one normal scanner's data ports, which it connects to before that
    scanner does (the race always won), sending its own text;
  - section attackers: shared-memory sections whose header lies about their
    size, that shrink during the scan, whose lock looks held, or that belong
    to another account.
It prints the normal scans' p50/p99 latency and success rate, what the
hostile clients got, and the server's RSS and open descriptors at the start
and the end, with the machine's load before and after.
"""
import argparse
import base64
import json
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "scripts"))
from scip_scan import message, standard_test_file  # noqa: E402
SETTINGS = "1.3.6.1.4.1.6047.18.1."
OTHER_UID = 65534

# SCIP message ids and results.
MSG_INTERACTION, MSG_VALIDATION, MSG_RESULT, MSG_LOCAL = 0, 2, 5, 100
VERSION = 0x106
SRC_VALID, SRC_INFECTED, SRC_ERROR = 0, 1, 0xFFFF
RETURN_NEVER, RETURN_ALWAYS = 0, 1
LOCAL_SHARED_MEMORY = 2
KIND_SHARED_MEMORY = 1


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def interaction(name, local_mode=0):
    n = name.encode()
    return message(MSG_INTERACTION, struct.pack(">HH", 1, len(n)) + n + struct.pack(">IH", 0, local_mode))


def validation(tid, return_mode, obj="mail.eml"):
    o = obj.encode()
    body = struct.pack(">HIHHHH", 0, tid, 3, 0, return_mode, len(o)) + o
    body += struct.pack(">HH", 3, 3) + b"src" + struct.pack(">H", 3) + b"dst" + struct.pack(">HI", 0, 0)
    return message(MSG_VALIDATION, body)


def local(tid, kind, size, name):
    n = name.encode()
    return message(MSG_LOCAL, struct.pack(">HIHII", 0, tid, kind, size, len(n)) + n)


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed")
        out += chunk
    return out


def read_message(sock):
    head = read_exact(sock, 8)
    length = struct.unpack(">I", head[:4])[0]
    return head + read_exact(sock, length - 8)


def parse_result(m):
    msg_id = struct.unpack(">H", m[6:8])[0]
    if msg_id != MSG_RESULT:
        return None
    tid, code, n = struct.unpack(">IHH", m[10:18])
    return tid, code, m[18:18 + max(0, n - 1)].decode(errors="replace")


def connect(port, timeout=30):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Session:
    """One control connection after its interaction."""

    def __init__(self, port, name, local_mode=0):
        self.port = port
        self.sock = connect(port)
        self.sock.sendall(interaction(name, local_mode))
        read_message(self.sock)

    def close(self):
        self.sock.close()

    def request(self, tid, return_mode, obj="mail.eml"):
        self.sock.sendall(validation(tid, return_mode, obj))
        r = read_message(self.sock)
        code = struct.unpack("<H", r[14:16])[0]
        if code != 0:
            raise Refused("validation response code %d" % code)
        in_port = struct.unpack("<H", r[20:22])[0]
        out_port = struct.unpack("<H", r[26:28])[0]
        return in_port, out_port


class Refused(Exception):
    pass


class Figures:
    def __init__(self):
        self.lock = threading.Lock()
        self.latencies = []
        self.ok = 0
        self.failed = 0
        self.failures = {}
        self.hostile = {}

    def scan(self, seconds, good, why=""):
        with self.lock:
            if good:
                self.ok += 1
                self.latencies.append(seconds)
            else:
                self.failed += 1
                self.failures[why] = self.failures.get(why, 0) + 1

    def count(self, key, n=1):
        with self.lock:
            self.hostile[key] = self.hostile.get(key, 0) + n


def normal_scanner(port, stop, figures, seed, intruder_channel=None):
    rnd = random.Random(seed)
    tid = seed * 1000000
    session = None
    while not stop.is_set():
        tid += 1
        infected = rnd.random() < 0.2
        # Text like a mail body: random binary blobs are now and then taken
        # for a damaged archive by the format detection, a verdict of its own.
        body = base64.encodebytes(os.urandom(rnd.randint(768, 48 * 1024)))
        if infected:
            body = standard_test_file()
        start = time.monotonic()
        step = "control connection"
        try:
            if session is None:
                session = Session(port, "soak-normal")
            step = "request"
            in_port, out_port = session.request(tid, RETURN_NEVER if infected else RETURN_ALWAYS)
            if intruder_channel is not None:
                # Another account wins the race to both data ports.
                intruder_channel.sendall(struct.pack("<HH", in_port, out_port))
                intruder_channel.recv(1)
            step = "input data connection"
            with connect(in_port) as d:
                d.sendall(body)
                d.shutdown(socket.SHUT_WR)
                result = parse_result(read_message(session.sock))
            want = SRC_INFECTED if infected else SRC_VALID
            if result is None or result[1] != want:
                figures.scan(0, False, "verdict %s" % (result,))
                continue
            returned = b""
            step = "output data connection"
            if not infected:
                with connect(out_port) as o:
                    while True:
                        chunk = o.recv(65536)
                        if not chunk:
                            break
                        returned += chunk
            if not infected and returned != body:
                figures.scan(0, False, "returned content differs")
            else:
                figures.scan(time.monotonic() - start, True)
        except (OSError, ConnectionError, Refused) as e:
            figures.scan(0, False, "%s at the %s" % (e if isinstance(e, Refused) else type(e).__name__, step))
            if session:
                session.close()
            session = None


def stallers(port, stop, figures, count=40):
    socks = []
    while not stop.is_set():
        while len(socks) < count:
            try:
                s = connect(port)
                s.sendall(interaction("staller")[:3])
                s.setblocking(False)
                socks.append(s)
            except OSError:
                break
        time.sleep(0.5)
        for s in list(socks):
            try:
                if s.recv(1) == b"":
                    raise ConnectionError
            except BlockingIOError:
                continue
            except (OSError, ConnectionError):
                pass
            figures.count("stalled sessions closed by the server")
            socks.remove(s)
            s.close()
    for s in socks:
        s.close()


def trickler(port, stop, figures, seed, period=1.0, label="trickled transfers"):
    tid = seed * 1000000
    while not stop.is_set():
        tid += 1
        try:
            session = Session(port, "trickler")
            in_port, _ = session.request(tid, RETURN_NEVER)
            with connect(in_port) as d:
                session.sock.settimeout(period)
                while not stop.is_set():
                    try:
                        d.send(b"t")
                    except OSError:
                        pass
                    try:
                        result = parse_result(read_message(session.sock))
                        figures.count(label + (" ended with an error result" if result and
                                               result[1] == SRC_ERROR else " ended otherwise"))
                        if result and result[1] == SRC_ERROR and not result[2]:
                            figures.count("error results without a reason")
                        if result and "too slowly" in result[2]:
                            figures.count(label + " cut off below the minimum rate")
                        break
                    except socket.timeout:
                        continue
            session.close()
        except (OSError, ConnectionError, Refused):
            figures.count("trickler connection failures")
            time.sleep(0.5)


def become_other_account():
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(OTHER_UID)
        os.setuid(OTHER_UID)


def other_tricklers(port, stop_fd, result_fd, count=12):
    """Child process of another account: `count` tricklers of one byte every
    5 s until `stop_fd` ends, then their counts as JSON on `result_fd`."""
    become_other_account()
    stop = threading.Event()
    figures = Figures()
    label = "trickled transfers of uid %d" % os.geteuid()
    threads = [threading.Thread(target=trickler, args=(port, stop, figures, 70 + i, 5.0, label))
               for i in range(count)]
    for t in threads:
        t.start()
    os.read(stop_fd, 1)
    stop.set()
    for t in threads:
        t.join(120)
    os.write(result_fd, json.dumps(figures.hostile).encode())
    os._exit(0)


def intruder(channel, result_fd):
    """Child process of another account (uid 65534 when run as root): told a
    victim's data ports before the victim connects, it connects to both
    first, sends its own text and reads whatever it is given."""
    become_other_account()
    tried = stolen = 0
    while True:
        ports = channel.recv(4)
        if len(ports) < 4:
            break
        socks = []
        for p in struct.unpack("<HH", ports):
            try:
                socks.append(socket.create_connection(("127.0.0.1", p), timeout=30))
                tried += 1
            except OSError:
                pass
        if socks:
            try:
                socks[0].sendall(b"harmless text from another account")
                socks[0].shutdown(socket.SHUT_WR)
            except OSError:
                pass
        channel.sendall(b"k")  # connected: the victim may go on
        for s in socks:
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    stolen += len(chunk)
            except OSError:
                pass
            s.close()
    os.write(result_fd, struct.pack("<QQ", tried, stolen))
    os._exit(0)


def fnv1a(data, h=1469598103934665603):
    for b in data:
        h ^= b
        h = (h * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def section_path(root, name):
    """Where a client of this account keeps a section: the objects' folder
    below the root's run-time folder, made as the platform makes it."""
    folder = os.path.join(root, "run", "named")
    os.makedirs(folder, mode=0o711, exist_ok=True)
    h = fnv1a(name.encode(), fnv1a(root.encode() + b"\0"))
    return os.path.join(folder, "velmoran-%016x" % h)


HEADER_BYTES = 4096
MAGIC = 0x4E4D4456
KIND_MAPPING = 3
GUARD_OFFSET = 24  # the header's guard mutex, after magic, kind, dead, manual, dataSize


def section_attacker(port, root, stop, figures):
    tid = 90000000
    attacks = ["size beyond the section", "shrinks during the scan", "lock held", "another account"]
    session = None
    while not stop.is_set():
        for attack in attacks:
            tid += 1
            name = "NVAVSD_SHM_soak%d" % tid
            path = section_path(root, name)
            data = os.urandom(8192)
            declared = len(data) if attack != "size beyond the section" else 1 << 30
            header = bytearray(HEADER_BYTES)
            struct.pack_into("<IIIIQ", header, 0, MAGIC, KIND_MAPPING, 0, 0, declared)
            if attack == "lock held":
                struct.pack_into("<i", header, GUARD_OFFSET, threading.get_native_id())
            try:
                with open(path, "wb") as f:
                    f.write(bytes(header) + data)
                if attack == "another account":
                    os.chown(path, OTHER_UID, OTHER_UID)
                if session is None:
                    session = Session(port, "sections", LOCAL_SHARED_MEMORY)
                session.request(tid, RETURN_NEVER)
                session.sock.sendall(local(tid, KIND_SHARED_MEMORY, 0, name))
                if attack == "shrinks during the scan":
                    os.truncate(path, HEADER_BYTES + 100)
                session.sock.settimeout(60)
                result = parse_result(read_message(session.sock))
                figures.count("section attacks answered" if result else "section attacks unanswered")
            except (OSError, ConnectionError, Refused):
                figures.count("section attacks unanswered")
                if session:
                    session.close()
                session = None
            finally:
                try:
                    os.unlink(path)
                except OSError:
                    pass
        time.sleep(0.2)


def process_figures(pid):
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir("/proc/%d/fd" % pid))


def percentile(values, p):
    if not values:
        return 0.0
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def wait_port(port, proc, seconds=60):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_processes(procs, root):
    """Ends the started processes, last started first, and removes the root."""
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(40)
            except subprocess.TimeoutExpired:
                p.kill()
    subprocess.call(["rm", "-rf", root])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(REPO, "build", "release"))
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--scanners", type=int, default=4)
    ap.add_argument("--transfer-deadline", type=int, help="seconds (default: the server's)")
    args = ap.parse_args()
    nvavsd = os.path.join(args.build, "scan-server", "nvavsd", "nvavsd")
    nvma = os.path.join(args.build, "standins", "agent", "nvma")
    nvmactl = os.path.join(args.build, "standins", "agent", "nvmactl")
    for p in (nvavsd, nvma, nvmactl):
        if not os.access(p, os.X_OK):
            sys.exit("%s is not built (cmake --build %s --target nvavsd nvma nvmactl)" % (p, args.build))

    root = tempfile.mkdtemp(prefix="velmoran-soak-")
    os.chmod(root, 0o755)  # the intruder's account only needs to pass through
    env = dict(os.environ, VELMORAN_ROOT=root)
    port = free_port()
    procs = []
    print("load average before: %s (%d cores)" % (load(), os.cpu_count()))
    print("duration: %.1f min, %d normal scanners, transfer deadline %s, root %s" %
          (args.minutes, args.scanners,
           "%d s" % args.transfer_deadline if args.transfer_deadline else "the server's", root))
    try:
        agent = subprocess.Popen([nvma], env=env, stderr=subprocess.DEVNULL)
        procs.append(agent)
        for _ in range(300):
            if subprocess.call([nvmactl, "ping"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL) == 0:
                break
            time.sleep(0.1)
        subprocess.check_call([nvmactl, "policy", "set", SETTINGS + "11.20", str(port)], env=env,
                              stdout=subprocess.DEVNULL)
        if args.transfer_deadline:
            # Transfer Deadline (hundredths of a second).
            subprocess.check_call([nvmactl, "policy", "set", SETTINGS + "11.75", str(args.transfer_deadline * 100)],
                                  env=env, stdout=subprocess.DEVNULL)
        with open(os.path.join(root, "nvavsd.out"), "wb") as out:
            server = subprocess.Popen([nvavsd, "-a", "-e", "h"], env=env, stdout=out, stderr=subprocess.DEVNULL)
        procs.append(server)
        if not wait_port(port, server):
            sys.exit("nvavsd did not start (see %s/nvavsd.out)" % root)

        figures = Figures()
        stop = threading.Event()
        # A short warm-up of normal scans, then the start figures.
        warm = [threading.Thread(target=normal_scanner, args=(port, stop, Figures(), 900 + i), daemon=True)
                for i in range(args.scanners)]
        for t in warm:
            t.start()
        time.sleep(5)
        stop.set()
        for t in warm:
            t.join()
        stop.clear()
        rss0, fds0 = process_figures(server.pid)

        seconds = args.minutes * 60
        rfd, wfd = os.pipe()
        victim_end, intruder_end = socket.socketpair()
        intruder_pid = os.fork()
        if intruder_pid == 0:
            os.close(rfd)
            victim_end.close()
            intruder(intruder_end, wfd)
        os.close(wfd)
        intruder_end.close()
        stop_r, stop_w = os.pipe()
        others_r, others_w = os.pipe()
        others_pid = os.fork()
        if others_pid == 0:
            # Only its own ends: the intruder must see its channel close.
            for fd in (stop_w, others_r, rfd):
                os.close(fd)
            victim_end.close()
            other_tricklers(port, stop_r, others_w)
        os.close(stop_r)
        os.close(others_w)
        # The first normal scanner is the intruder's victim.
        threads = [threading.Thread(target=normal_scanner,
                                    args=(port, stop, figures, i + 1, victim_end if i == 0 else None))
                   for i in range(args.scanners)]
        threads.append(threading.Thread(target=stallers, args=(port, stop, figures)))
        threads += [threading.Thread(target=trickler, args=(port, stop, figures, 50 + i)) for i in range(4)]
        threads.append(threading.Thread(target=section_attacker, args=(port, root, stop, figures)))
        for t in threads:
            t.start()
        time.sleep(seconds)
        stop.set()
        for t in threads:
            t.join(120)
        victim_end.close()
        tried, stolen = struct.unpack("<QQ", os.read(rfd, 16) or b"\0" * 16)
        os.waitpid(intruder_pid, 0)
        os.close(stop_w)
        with os.fdopen(others_r, "rb") as f:
            others = f.read()
        os.waitpid(others_pid, 0)
        for key, count in json.loads(others or b"{}").items():
            figures.count(key, count)
        time.sleep(2)  # let the last connections end
        alive = server.poll() is None
        rss1, fds1 = process_figures(server.pid) if alive else (0, 0)

        n = figures.ok + figures.failed
        print("normal scans: %d, success %.3f %%, p50 %.1f ms, p99 %.1f ms" %
              (n, 100.0 * figures.ok / n if n else 0, 1000 * percentile(figures.latencies, 50),
               1000 * percentile(figures.latencies, 99)))
        for why, count in sorted(figures.failures.items()):
            print("  failed: %s x%d" % (why, count))
        for key, count in sorted(figures.hostile.items()):
            print("%s: %d" % (key, count))
        print("data-port intrusions (uid %d): %d connections, %d bytes received" %
              (OTHER_UID if os.geteuid() == 0 else os.geteuid(), tried, stolen))
        print("server alive at the end: %s" % ("yes" if alive else "NO"))
        print("server RSS: %d kB at the start, %d kB at the end" % (rss0, rss1))
        print("server open descriptors: %d at the start, %d at the end" % (fds0, fds1))
        print("load average after: %s" % load())
    finally:
        stop_processes(procs, root)


if __name__ == "__main__":
    main()

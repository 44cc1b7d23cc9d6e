#!/usr/bin/env python3
"""Soak of qplugind, asapd and vlt under hostile local clients beside normal callers.

    bench/soak/hostile_services.py [--build DIR] [--minutes N]

Starts an agent (nvma), the quarantine manager (vlt -a on its embedded
database), the quarantine plug-in's server (qplugind) and the classification
service (asapd) twice, on its Unix socket and on a loopback TCP port as for
other machines, under a scratch machine root. Then for N minutes (default 10)
normal callers run next to hostile clients:
  normal:  releases of an item committed through vlt, by qpluginctl; pings and
           classifications on both asapd; object creations on vlt's class
           through the call layer;
  qplugind: releases that name a FIFO in the store, a file outside it, a link
           and a hard link to that file (by an admitted caller: this
           account); call frames trickled a byte a second;
  asapd:   request bodies trickled a byte every 10 s and requests with two
           different Content-Length headers, on TCP from 127.0.0.2 and on the
           socket by uid 65534 when run as root;
  vlt:     call-layer connections that send a frame's length word only, and
           connections that stay idle.
It prints per server the normal calls answered (target 100 %) and their p99
(a release's time includes starting qpluginctl), what became of the hostile
connections, and the server's RSS and open descriptors at the start and the
end. Not run in CI.
"""
import argparse
import ast
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
from soak import (Figures, OTHER_UID, free_port, load, percentile, process_figures, read_exact,  # noqa: E402
                  stop_processes)

P = "1.3.6.1.4.1.6047.20."
CLSID_PLUGIN = "95db5475-31ff-4203-9b72-3dfc804e4088"
IID_PLUGIN = "95db5475-31ff-4203-9b72-3dfc804e4081"
CLSID_MANAGER = "44a40492-41d7-4e66-af17-fe4347eafdbf"
IID_MANAGER = "be34e0a9-18ca-4465-917b-015f1a7f6556"
SLOT_CREATE, SLOT_RELEASE = 0xFFFFFF00, 0xFFFFFF01
ACCESS_DENIED = "0x80070005"
SPAM = b"Subject: soak\r\n\r\nXJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n"
RECIPIENTS = "<alice@example.test>"


def binary(build, *parts):
    path = os.path.join(build, *parts)
    if not os.access(path, os.X_OK):
        sys.exit("%s is not built" % path)
    return path


def class_socket(root, clsid):
    return os.path.join(root, "run", "com", clsid + ".sock")


def reply(sock):
    """One reply frame of the call layer: (HRESULT, argument bytes)."""
    length = struct.unpack("<I", read_exact(sock, 4))[0]
    body = read_exact(sock, length)
    return struct.unpack("<i", body[:4])[0] & 0xFFFFFFFF, body[4:]


def request(handle, iid, slot, args=b""):
    return struct.pack("<IQ", 28 + len(args), handle) + uuid.UUID(iid).bytes_le + struct.pack("<I", slot) + args


def com_connect(path, timeout=30):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    hr, _ = reply(s)  # the greeting
    if hr != 0:
        s.close()
        raise ConnectionError("greeting %08X" % hr)
    return s


def closed_by_peer(sock, seconds):
    """Waits up to `seconds` for the peer to close; True when it did."""
    sock.settimeout(seconds)
    try:
        while True:
            if not sock.recv(4096):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


class Soak:
    def __init__(self, args, root, env):
        self.args = args
        self.root = root
        self.env = env
        self.stop = threading.Event()
        self.normal = {name: Figures() for name in ("qplugind", "asapd (socket)", "asapd (tcp)", "vlt")}
        self.hostile = Figures()
        self.qpluginctl = binary(args.build, "quarantine-client", "release", "qpluginctl")
        self.store = os.path.join(root, "quarantine")
        # The item the normal releases name: committed through vlt once it
        # runs (vlt refuses completion reports of items it does not hold).
        self.item_id = None
        self.stored = None
        self.asapd_socket = os.path.join(root, "run", "asapd", "asapd.sock")
        self.asapd_port = 0

    # ---- normal callers -------------------------------------------------

    def commit_item(self, vltcommit, vltctl):
        source = os.path.join(self.root, "figures.pdf.exe")
        with open(source, "wb") as f:
            f.write(b"Quarterly figures, detected by mistake.\r\n")
        work = os.path.join(self.root, "commit-work")
        os.makedirs(work, 0o700, exist_ok=True)
        out = subprocess.check_output([vltcommit, source, work, "Banned file name"], env=self.env, text=True)
        self.item_id = out.split()[-1]
        shown = subprocess.check_output([vltctl, "show", self.item_id], env=self.env, text=True)
        self.stored = dict(line.split("\t", 1) for line in shown.splitlines() if "\t" in line)["StoragePath"]

    def release(self, path, timeout=120, item="4711"):
        argv = [self.qpluginctl, "release", item, path, "report.txt", RECIPIENTS]
        out = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout).stdout
        return out.strip().rsplit(" ", 1)[-1]

    def normal_releases(self):
        figures = self.normal["qplugind"]
        while not self.stop.is_set():
            start = time.monotonic()
            try:
                result = self.release(self.stored, item=self.item_id)
            except subprocess.TimeoutExpired:
                result = "no answer"
            figures.scan(time.monotonic() - start, result == "0x00000000", "release %s" % result)

    def http(self, connect, head, body=b"", timeout=30):
        s = connect()
        s.settimeout(timeout)
        try:
            s.sendall(head + body)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
            return answer.split(b"\r\n", 1)[0].decode(errors="replace")
        finally:
            s.close()

    def unix(self, path):
        def connect():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            return s
        return connect

    def tcp(self, source="127.0.0.1"):
        def connect():
            return socket.create_connection(("127.0.0.1", self.asapd_port), timeout=30, source_address=(source, 0))
        return connect

    def normal_classifications(self, name, connect):
        figures = self.normal[name]
        n = 0
        while not self.stop.is_set():
            n += 1
            start = time.monotonic()
            try:
                if n % 2:
                    status = self.http(connect, b"GET /ping HTTP/1.1\r\n\r\n")
                else:
                    status = self.http(connect, b"POST /classify HTTP/1.1\r\nIP: 192.0.2.7\r\nFrom: a@example.test\r\n"
                                       b"Rcpt: b@example.test\r\nContent-Length: %d\r\n\r\n" % len(SPAM), SPAM)
            except OSError as e:
                status = type(e).__name__
            figures.scan(time.monotonic() - start, status == "HTTP/1.1 200 OK", status)
            time.sleep(0.05)

    def normal_manager_calls(self):
        figures = self.normal["vlt"]
        path = class_socket(self.root, CLSID_MANAGER)
        while not self.stop.is_set():
            start = time.monotonic()
            try:
                with com_connect(path) as s:
                    s.sendall(request(0, IID_MANAGER, SLOT_CREATE))
                    hr, args = reply(s)
                    ok = hr == 0 and len(args) == 9
                    if ok:
                        s.sendall(request(struct.unpack("<Q", args[1:9])[0], IID_MANAGER, SLOT_RELEASE))
                        ok = reply(s)[0] == 0
                figures.scan(time.monotonic() - start, ok, "create %08X" % hr)
            except (OSError, ConnectionError) as e:
                figures.scan(0, False, type(e).__name__)
            time.sleep(0.05)

    # ---- hostile clients ------------------------------------------------

    def hostile_releases(self):
        """FIFO, outside, link and hard link: each should be refused at once."""
        names = {"fifo": os.path.join(self.store, "fifo.bin"), "outside": os.path.join(self.root, "shadow"),
                 "link": os.path.join(self.store, "link.bin"), "hard link": os.path.join(self.store, "hard.bin")}
        while not self.stop.is_set():
            for kind, path in names.items():
                try:
                    result = self.release(path, timeout=10)
                except subprocess.TimeoutExpired:
                    result = "no answer within 10 s"
                self.hostile.count("qplugind %s releases: %s" %
                                   (kind, "refused" if result == ACCESS_DENIED else "answered " + result))

    def frame_trickler(self, path, label):
        """A create request sent a byte a second; counts how it ends."""
        frame = request(0, IID_PLUGIN if "qplugind" in label else IID_MANAGER, SLOT_CREATE)
        while not self.stop.is_set():
            try:
                s = com_connect(path)
            except (OSError, ConnectionError):
                self.hostile.count("%s trickled frames: connection refused" % label)
                time.sleep(1)
                continue
            closed = False
            for b in frame:
                if self.stop.is_set():
                    break
                try:
                    s.send(bytes([b]))
                except OSError:
                    closed = True
                    break
                if closed_by_peer(s, 1.0):
                    closed = True
                    break
            self.hostile.count("%s trickled frames: %s" % (label, "closed by the server" if closed else
                                                            "left open until the end" if self.stop.is_set()
                                                            else "answered"))
            s.close()

    def stalled_connections(self, path, label, length_word):
        """Connections that send a length word only, or nothing: how long the server keeps them."""
        while not self.stop.is_set():
            try:
                s = com_connect(path)
                if length_word:
                    s.sendall(struct.pack("<I", 28))
            except (OSError, ConnectionError):
                self.hostile.count("%s: connection refused" % label)
                time.sleep(1)
                continue
            closed = False
            while not self.stop.is_set() and not closed:
                closed = closed_by_peer(s, 1.0)
            self.hostile.count("%s: %s" % (label, "closed by the server" if closed else "open at the end"))
            s.close()

    def http_trickler(self, connect, label, byte_every):
        while not self.stop.is_set():
            try:
                s = connect()
                s.sendall(b"POST /classify HTTP/1.1\r\nContent-Length: 100000\r\n\r\n")
            except OSError:
                self.hostile.count("%s trickled bodies: connection refused" % label)
                time.sleep(1)
                continue
            status, closed = "", False
            while not self.stop.is_set() and not closed:
                s.settimeout(byte_every)
                try:
                    chunk = s.recv(4096)
                    status = chunk.split(b"\r\n", 1)[0].decode(errors="replace") if chunk else status
                    closed = True
                except socket.timeout:
                    try:
                        s.send(b"t")
                    except OSError:
                        closed = True
                except OSError:
                    closed = True
            self.hostile.count("%s trickled bodies: %s" % (label, ("closed by the server " + status).strip()
                                                           if closed else "open at the end"))
            s.close()
            time.sleep(1)  # and again

    def duplicate_lengths(self, connect, label):
        """Requests with two different lengths. The service answers and closes
        with the body unread, so the client may see the reset before the
        answer: either way the request was refused."""
        while not self.stop.is_set():
            try:
                status = self.http(connect, b"POST /classify HTTP/1.1\r\nContent-Length: 5\r\n"
                                   b"Content-Length: 50\r\n\r\nhello")
            except ConnectionResetError:
                status = "reset by the server"
            except OSError as e:
                status = type(e).__name__
            self.hostile.count("%s two Content-Length headers: %s" % (label, status))
            time.sleep(0.5)

    def run_other_account(self, targets):
        """Runs hostile loops as uid 65534 in a child until the soak ends;
        returns the child's pid and a pipe with its counts."""
        rfd, wfd = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(rfd)
            os.setgroups([])
            os.setgid(OTHER_UID)
            os.setuid(OTHER_UID)
            threads = [threading.Thread(target=t, args=a, daemon=True) for t, a in targets]
            for t in threads:
                t.start()
            time.sleep(self.args.minutes * 60)
            self.stop.set()
            for t in threads:
                t.join(60)
            os.write(wfd, repr(self.hostile.hostile).encode())
            os._exit(0)
        os.close(wfd)
        return pid, rfd


def answers(connect):
    try:
        connect().close()
        return True
    except OSError:
        return False


def prepare(root, env, nvmactl):
    def policy(*words):
        subprocess.check_call([nvmactl, "policy"] + list(words), env=env, stdout=subprocess.DEVNULL)
    with open(os.path.join(root, "policy.txt"), "w") as f:
        f.write(P + "2.4 = 1\n" + P + "1.100.10.10 = \"quarantine@example.test\"\n" + P +
                "1.100.40.20 = table\n| 1, \"Default Released Quarantine Message\", \"Released: $AFFECTED-FILENAME\", "
                "\"The attachment $AFFECTED-FILENAME was released from quarantine item $QUARANTINE-ID.\\r\\n\"\n")
    policy("import", os.path.join(root, "policy.txt"))
    store = os.path.join(root, "quarantine")
    os.makedirs(store)
    os.chmod(store, 0o755)
    policy("set", P + "1.100.50.20", store, "--string")
    policy("set", P + "1.100.50.300", os.path.join(root, "vlt-log"), "--string")
    secret = os.path.join(root, "shadow")
    with open(secret, "w") as f:
        f.write("root:$y$j9T$secret:19000:0:99999:7:::\n")
    os.chmod(secret, 0o600)
    os.mkfifo(os.path.join(store, "fifo.bin"), 0o600)
    os.symlink(secret, os.path.join(store, "link.bin"))
    os.link(secret, os.path.join(store, "hard.bin"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(REPO, "build", "release"))
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--tricklers", type=int, default=40, help="trickling bodies per asapd")
    args = ap.parse_args()
    nvma = binary(args.build, "standins", "agent", "nvma")
    nvmactl = binary(args.build, "standins", "agent", "nvmactl")
    vlt = binary(args.build, "quarantine-manager", "vlt", "vlt")
    vltcommit = binary(args.build, "quarantine-manager", "vlt", "demo", "vltcommit")
    vltctl = binary(args.build, "standins", "console", "vltctl")
    qplugind = binary(args.build, "quarantine-client", "release", "qplugind")
    asapd = binary(args.build, "standins", "antispam", "asapd")
    pickupd = binary(args.build, "standins", "exchange", "pickup", "pickupd")

    root = tempfile.mkdtemp(prefix="velmoran-hostile-")
    os.chmod(root, 0o755)  # the other account only passes through
    env = dict(os.environ, VELMORAN_ROOT=root)
    procs = {}
    print("load average before: %s (%d cores)" % (load(), os.cpu_count()))
    print("duration: %.1f min, root %s, other account: %s" %
          (args.minutes, root, OTHER_UID if os.geteuid() == 0 else "none (not root)"))

    def start(name, argv, ready):
        with open(os.path.join(root, name + ".out"), "wb") as out:
            procs[name] = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT)
        for _ in range(600):
            if ready():
                return
            if procs[name].poll() is not None:
                break
            time.sleep(0.1)
        sys.exit("%s did not start (see %s/%s.out)" % (name, root, name))

    try:
        start("nvma", [nvma], lambda: subprocess.call([nvmactl, "ping"], env=env, stdout=subprocess.DEVNULL,
                                                      stderr=subprocess.DEVNULL) == 0)
        prepare(root, env, nvmactl)
        soak = Soak(args, root, env)
        soak.asapd_port = free_port()
        start("pickupd", [pickupd, "--sendmail", "/bin/true", "--interval", "1000"],
              lambda: os.path.isdir(os.path.join(root, "exchange", "pickup")))
        start("qplugind", [qplugind], lambda: os.path.exists(class_socket(root, CLSID_PLUGIN)))
        start("vlt", [vlt, "-a"], lambda: os.path.exists(class_socket(root, CLSID_MANAGER)))
        soak.commit_item(vltcommit, vltctl)
        start("asapd (socket)", [asapd], lambda: os.path.exists(soak.asapd_socket))
        start("asapd (tcp)", [asapd, "--listen", "127.0.0.1:%d" % soak.asapd_port], lambda: answers(soak.tcp()))
        servers = ("qplugind", "vlt", "asapd (socket)", "asapd (tcp)")
        before = {name: process_figures(procs[name].pid) for name in servers}

        # The other account's clients, forked before any thread starts.
        other = None
        if os.geteuid() == 0:
            unix = soak.unix(soak.asapd_socket)
            other = soak.run_other_account(
                [(soak.http_trickler, (unix, "asapd socket (uid %d)" % OTHER_UID, 10)) for _ in range(8)] +
                [(soak.duplicate_lengths, (unix, "asapd socket (uid %d)" % OTHER_UID))])
        threads = [(soak.normal_releases, ()) for _ in range(2)]
        threads += [(soak.normal_classifications, ("asapd (socket)", soak.unix(soak.asapd_socket)))
                    for _ in range(2)]
        threads += [(soak.normal_classifications, ("asapd (tcp)", soak.tcp())) for _ in range(2)]
        threads += [(soak.normal_manager_calls, ()) for _ in range(2)]
        threads.append((soak.hostile_releases, ()))
        threads += [(soak.frame_trickler, (class_socket(root, CLSID_PLUGIN), "qplugind")) for _ in range(4)]
        threads += [(soak.http_trickler, (soak.tcp("127.0.0.2"), "asapd tcp", 10)) for _ in range(args.tricklers)]
        threads.append((soak.duplicate_lengths, (soak.tcp("127.0.0.3"), "asapd tcp")))
        threads += [(soak.stalled_connections, (class_socket(root, CLSID_MANAGER), "vlt length word only", True))
                    for _ in range(8)]
        threads += [(soak.stalled_connections, (class_socket(root, CLSID_MANAGER), "vlt idle", False))
                    for _ in range(8)]
        running = [threading.Thread(target=t, args=a, daemon=True) for t, a in threads]
        for t in running:
            t.start()
        time.sleep(args.minutes * 60)
        soak.stop.set()
        for t in running:
            t.join(120)
        if other is not None:
            pid, rfd = other
            text = b""
            while True:
                chunk = os.read(rfd, 65536)
                if not chunk:
                    break
                text += chunk
            os.waitpid(pid, 0)
            for key, n in (ast.literal_eval(text.decode()) if text else {}).items():
                soak.hostile.count(key, n)
        time.sleep(2)  # let the last connections end

        for name in servers:
            figures = soak.normal[name]
            n = figures.ok + figures.failed
            print("%s: normal calls %d, answered %.3f %%, p99 %.1f ms" %
                  (name, n, 100.0 * figures.ok / n if n else 0, 1000 * percentile(figures.latencies, 99)))
            for why, count in sorted(figures.failures.items()):
                print("  failed: %s x%d" % (why, count))
        print("hostile connections:")
        for key, count in sorted(soak.hostile.hostile.items()):
            print("  %s: %d" % (key, count))
        for name in servers:
            alive = procs[name].poll() is None
            rss1, fds1 = process_figures(procs[name].pid) if alive else (0, 0)
            print("%s: %s, RSS %d kB -> %d kB, descriptors %d -> %d" %
                  (name, "alive" if alive else "ENDED", before[name][0], rss1, before[name][1], fds1))
        print("load average after: %s" % load())
    finally:
        stop_processes(list(procs.values()), root)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A minimal scan-protocol client: one control connection, one network
transaction per object (return mode 0). Used by the run command and the
benchmark scripts.

    scip_scan.py PORT [--options=TEXT] NAME=FILE ...
        scans each file (with the scan-option text, when given), prints
        code and text
"""
import socket
import struct
import sys


def message(msg_id, body, version=0x106):
    return struct.pack(">IHH", 8 + len(body), version, msg_id) + body


def read_message(s):
    def exact(n):
        b = b""
        while len(b) < n:
            part = s.recv(n - len(b))
            if not part:
                raise SystemExit("the scan server closed the connection")
            b += part
        return b
    head = exact(8)
    return head + exact(struct.unpack(">I", head[:4])[0] - 8)


class Client:
    def __init__(self, port, host="127.0.0.1", name=b"scip-scan", timeout=120):
        self.host = host
        self.timeout = timeout
        self.tid = 0
        self.control = socket.create_connection((host, port), timeout=timeout)
        self.control.sendall(message(0, struct.pack(">HH", 1, len(name)) + name + struct.pack(">IH", 0, 0)))
        self.config = read_message(self.control)

    def scan(self, data, obj=b"obj.bin", options=b"", src=b"src", dst=b"dst"):
        """Returns (result code, result text) of one object."""
        self.tid += 1
        body = struct.pack(">HIHHHH", 0, self.tid, 3, 0, 0, len(obj)) + obj
        body += struct.pack(">HH", 3, len(src)) + src + struct.pack(">H", len(dst)) + dst
        body += struct.pack(">HI", 0, len(options)) + options
        self.control.sendall(message(2, body))
        resp = read_message(self.control)
        if len(resp) != 28 or struct.unpack(">H", resp[14:16])[0] != 0:
            raise SystemExit("transaction refused")
        d = socket.create_connection((self.host, resp[20] | resp[21] << 8), timeout=self.timeout)
        d.sendall(data)
        d.shutdown(socket.SHUT_WR)
        result = read_message(self.control)
        d.close()
        code, n = struct.unpack(">HH", result[14:18])
        return code, result[18:18 + n].rstrip(b"\0").decode(errors="replace")

    def close(self):
        self.control.close()


def standard_test_file():
    # Assembled here so the file itself never lies in the repository.
    return ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-" + "ANTIVIRUS-TEST-FILE!$H+H*").encode()


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    client = Client(int(argv[1]))
    options = b""
    for arg in argv[2:]:
        if arg.startswith("--options="):
            options = arg[len("--options="):].encode()
            continue
        name, _, path = arg.partition("=")
        data = standard_test_file() if path == "@testfile" else open(path, "rb").read()
        code, text = client.scan(data, name.encode(), options)
        print("%-20s result %d %s" % (name, code, text))
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Writes a set of varied Internet messages (header block and a short body)
for the header benchmarks: gen_messages.py OUTDIR [COUNT] [SEED]."""
import os
import random
import sys

NAMES = ["Alice Example", "Bob O'Neil", "Doe, John", "Ming Li", "Zoë Müller",
         "Support Team", "Jean-Luc Picard", "noreply"]
DOMAINS = ["example.com", "example.org", "mail.example.net", "lists.example.edu",
           "corp.example.co.uk"]
WORDS = ["invoice", "meeting", "report", "update", "quarterly", "results", "your",
         "account", "urgent", "hello", "lunch", "project", "status", "review"]


def addr(r):
    name = r.choice(NAMES)
    local = name.split()[0].lower().strip(",'") + str(r.randint(1, 999))
    dom = r.choice(DOMAINS)
    form = r.randint(0, 3)
    if form == 0:
        return f"{local}@{dom}"
    if form == 1:
        return f"{local}@{dom} ({name})"
    if "," in name or "'" in name:
        return f'"{name}" <{local}@{dom}>'
    return f"{name} <{local}@{dom}>"


def subject(r):
    words = " ".join(r.choice(WORDS) for _ in range(r.randint(2, 9)))
    if r.random() < 0.3:
        enc = "".join(f"={b:02X}" if b > 127 or b in b" =?_" else chr(b)
                      for b in ("Café " + words).encode("utf-8"))
        return f"=?utf-8?q?{enc}?="
    if r.random() < 0.2:
        return words + "\r\n " + " ".join(r.choice(WORDS) for _ in range(6))
    return words.capitalize()


def date(r):
    days = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
              "Nov", "Dec"]
    zone = r.choice(["+0000", "-0500", "+0200", "+0530", "-0800", "GMT", "EST"])
    return (f"{r.choice(days)}, {r.randint(1, 28)} {r.choice(months)} {r.randint(2001, 2026)} "
            f"{r.randint(0, 23):02d}:{r.randint(0, 59):02d}:{r.randint(0, 59):02d} {zone}")


def received(r, hop):
    ip = ".".join(str(r.randint(1, 254)) for _ in range(4))
    return (f"Received: from mx{hop}.{r.choice(DOMAINS)} (mx{hop}.{r.choice(DOMAINS)} [{ip}])\r\n"
            f"\tby relay{hop}.{r.choice(DOMAINS)} with ESMTPS id {r.getrandbits(48):012x}\r\n"
            f"\tfor <user@{r.choice(DOMAINS)}>; {date(r)}\r\n")


def message(r, i):
    h = []
    h.append(f"Return-Path: <bounce-{i}@{r.choice(DOMAINS)}>\r\n")
    for hop in range(r.randint(1, 5)):
        h.append(received(r, hop))
    if r.random() < 0.5:
        sig = "".join(r.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
                      for _ in range(344))
        folded = "\r\n\t".join(sig[k:k + 72] for k in range(0, len(sig), 72))
        h.append(f"DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d={r.choice(DOMAINS)};\r\n"
                 f"\ts=sel1; h=from:to:subject:date:message-id; bh={r.getrandbits(128):032x}=;\r\n"
                 f"\tb={folded}\r\n")
    h.append(f"From: {addr(r)}\r\n")
    to = ",\r\n    ".join(addr(r) for _ in range(r.randint(1, 6)))
    h.append(f"To: {to}\r\n")
    if r.random() < 0.4:
        h.append(f"Cc: {addr(r)}, {addr(r)}\r\n")
    h.append(f"Subject: {subject(r)}\r\n")
    h.append(f"Date: {date(r)}\r\n")
    h.append(f"Message-ID: <{r.getrandbits(64):016x}.{i}@{r.choice(DOMAINS)}>\r\n")
    h.append("MIME-Version: 1.0\r\n")
    kind = r.randint(0, 3)
    boundary = f"=_{r.getrandbits(80):020x}"
    if kind == 0:
        h.append('Content-Type: text/plain; charset="us-ascii"; format=flowed\r\n')
        h.append("Content-Transfer-Encoding: 7bit\r\n")
    elif kind == 1:
        h.append(f'Content-Type: multipart/alternative;\r\n\tboundary="{boundary}"\r\n')
    elif kind == 2:
        h.append(f'Content-Type: multipart/mixed; boundary="{boundary}";\r\n'
                 f'\tcharset=iso-8859-1; report-type=delivery-status\r\n')
    else:
        h.append('Content-Type: text/html; charset=utf-8\r\n')
        h.append("Content-Transfer-Encoding: quoted-printable\r\n")
    for k in range(r.randint(0, 6)):
        h.append(f"X-Header-{k}: {' '.join(r.choice(WORDS) for _ in range(r.randint(1, 12)))}\r\n")
    if r.random() < 0.3:
        h.append(f"List-Unsubscribe: <mailto:unsub-{i}@{r.choice(DOMAINS)}>,\r\n"
                 f" <https://{r.choice(DOMAINS)}/u/{r.getrandbits(64):x}>\r\n")
    body = "\r\n".join(" ".join(r.choice(WORDS) for _ in range(10)) for _ in range(r.randint(2, 20)))
    return "".join(h) + "\r\n" + body + "\r\n"


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    r = random.Random(seed)
    os.makedirs(out, exist_ok=True)
    for i in range(count):
        with open(os.path.join(out, f"msg{i:05d}.eml"), "wb") as f:
            f.write(message(r, i).encode("utf-8"))


if __name__ == "__main__":
    main()

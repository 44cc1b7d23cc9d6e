#!/usr/bin/env python3
"""Mails for scripts/demo.sh, and the text of what comes back.

  demo_mail.py tnef FROM TO SUBJECT TEXT   a mail whose winmail.dat carries TEXT
                                          as its (stored) RTF body
  demo_mail.py tnef-text FILE             the text lines of the stored RTF body
                                          of a winmail.dat (\\par line ends,
                                          \\uN characters)
  demo_mail.py show FILE                  a delivered mail's fields and parts:
                                          text decoded, attached mails opened
  demo_mail.py fields FILE NAME...        the named fields of a delivered mail,
                                          unfolded ("(none)" for a missing one)
"""
import base64
import email
import email.policy
import re
import struct
import sys
import zlib


def rtf_crc(data):
    # Reflected 0xEDB88320 from 0 without a final exclusive-or: zlib's CRC
    # started from all ones and inverted back.
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def record(level, attribute, data):
    return struct.pack("<BII", level, attribute, len(data)) + data + struct.pack("<H", sum(data) & 0xFFFF)


def tnef(subject, text):
    rtf = ("{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\\pard\\f0\\fs20 "
           + text.replace("\n", "\\par\r\n") + "\\par\r\n}").encode("ascii")
    body = struct.pack("<IIII", len(rtf) + 12, len(rtf), 0x414C454D, rtf_crc(rtf)) + rtf
    props = struct.pack("<I", 2)
    props += struct.pack("<III", 0x10090102, 1, len(body)) + body + b"\0" * (-len(body) % 4)
    wide = subject.encode("utf-16-le") + b"\0\0"
    props += struct.pack("<III", 0x0037001F, 1, len(wide)) + wide + b"\0" * (-len(wide) % 4)
    stream = struct.pack("<IH", 0x223E9F78, 0x0C1C)
    stream += record(1, 0x00089006, struct.pack("<I", 0x00010000))  # attTnefVersion
    stream += record(1, 0x00069003, props)  # attMsgProps
    return stream


def tnef_mail(sender, to, subject, text):
    attachment = base64.encodebytes(tnef(subject, text)).decode().replace("\n", "\r\n")
    return ("From: %s\r\nTo: %s\r\nSubject: %s\r\nMIME-Version: 1.0\r\n"
            "X-MS-TNEF-Correlator: <demo.%s>\r\n"
            "Content-Type: multipart/mixed; boundary=\"tnef-demo\"\r\n\r\n"
            "--tnef-demo\r\nContent-Type: application/ms-tnef; name=\"winmail.dat\"\r\n"
            "Content-Disposition: attachment; filename=\"winmail.dat\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n%s\r\n--tnef-demo--\r\n"
            % (sender, to, subject, sender, attachment))


def stored_rtf(stream):
    """The RTF of a stored ("MELA") body in the message's property list."""
    at = 6
    while at + 9 <= len(stream):
        level, attribute, size = struct.unpack_from("<BII", stream, at)
        data = stream[at + 9:at + 9 + size]
        at += 9 + size + 2
        if level != 1 or attribute != 0x00069003:
            continue
        count, = struct.unpack_from("<I", data, 0)
        pos = 4
        for _ in range(count):
            tag, = struct.unpack_from("<I", data, pos)
            pos += 4
            if tag & 0xFFFF in (0x0102, 0x001E, 0x001F):
                n, length = struct.unpack_from("<II", data, pos)
                value = data[pos + 8:pos + 8 + length]
                pos += 8 + length + (-length % 4)
                if tag == 0x10090102 and value[8:12] == b"MELA":
                    return value[16:].decode("latin-1")
            else:
                pos += 4
    return ""


def rtf_text(rtf):
    rtf = re.sub(r"\\uc0\s?", "", rtf)
    rtf = re.sub(r"\\u(-?\d+) ?", lambda m: chr(int(m.group(1)) % 65536), rtf)
    rtf = re.sub(r"\\(par|line)\b ?", "\n", rtf)
    rtf = re.sub(r"\{(\\\*)?\\(fonttbl|colortbl|stylesheet|generator)[^{}]*(\{[^{}]*\}[^{}]*)*\}", "", rtf)
    rtf = re.sub(r"\\[a-z]+-?\d* ?|[{}\r]", "", rtf)
    return "\n".join(line for line in rtf.split("\n") if line.strip(" \t\0"))


def show(message, indent="   "):
    for name in ("From", "To", "Subject", "Message-ID", "x-nvavag4mse-ts"):
        if message[name] is not None:
            print(f"{indent}{name}: {message[name]}")
    for part in message.iter_parts() if message.is_multipart() else [message]:
        kind = part.get_content_type()
        label = f"{indent}[{kind}" + (f" {part.get_filename()}" if part.get_filename() else "") + "]"
        if kind == "message/rfc822":
            print(label + " the mail it warns about:")
            show(part.get_content(), indent + "   ")
        elif kind == "text/plain":
            print(label)
            for line in part.get_content().strip().splitlines():
                print(f"{indent}   {line}")
        else:
            print(label)


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "tnef":
        sys.stdout.write(tnef_mail(*sys.argv[2:]))
    elif len(sys.argv) == 3 and sys.argv[1] == "tnef-text":
        with open(sys.argv[2], "rb") as f:
            print(rtf_text(stored_rtf(f.read())))
    elif len(sys.argv) >= 4 and sys.argv[1] == "fields":
        with open(sys.argv[2], "rb") as f:
            message = email.message_from_binary_file(f, policy=email.policy.compat32)
        for name in sys.argv[3:]:
            value = message[name]
            print(f"   {name}: " + ("(none)" if value is None else " ".join(str(value).split())))
    elif len(sys.argv) == 3 and sys.argv[1] == "show":
        with open(sys.argv[2], "rb") as f:
            show(email.message_from_binary_file(f, policy=email.policy.default))
    else:
        sys.exit(__doc__)

#!/usr/bin/env python3
"""The work of mime_parse done with Python's email package: parse each
message, walk every part, decode every leaf, write the message back and
compare it with the input. Prints the same key=value lines as mime_parse."""
import email
import email.generator
import email.policy
import io
import resource
import sys
import time


def main(argv):
    repeat, quiet, files = 1, False, []
    it = iter(argv)
    for a in it:
        if a == "--repeat":
            repeat = max(1, int(next(it)))
        elif a == "--quiet":
            quiet = True
        else:
            files.append(a)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    seconds = 0.0
    total = messages = different = parts = decoded = largest = 0
    for path in files:
        data = open(path, "rb").read()
        largest = max(largest, len(data))
        same = True
        t0 = time.perf_counter()
        for _ in range(repeat):
            msg = email.message_from_bytes(data, policy=email.policy.compat32)
            for part in msg.walk():
                parts += 1
                if not part.is_multipart():
                    payload = part.get_payload(decode=True)
                    decoded += len(payload or b"")
            out = io.BytesIO()
            email.generator.BytesGenerator(out, mangle_from_=False, policy=msg.policy.clone(linesep="\n")).flatten(msg)
            same = same and out.getvalue() == data
        seconds += time.perf_counter() - t0
        total += len(data) * repeat
        messages += repeat
        if not same:
            different += 1
        if not quiet or not same:
            print("%s: %s" % (path, "identical" if same else "DIFFERENT"))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    print("files=%d different=%d parts=%d decoded_bytes=%d" % (len(files), different, parts, decoded))
    print("MB_per_s=%.1f messages_per_s=%.1f seconds=%.3f" % (
        total / 1e6 / seconds if seconds else 0, messages / seconds if seconds else 0, seconds))
    print("peak_rss_over_baseline_kb=%d largest_message_kb=%d memory_ratio=%.2f" % (
        peak, largest // 1024, peak * 1024.0 / largest if largest else 0))


if __name__ == "__main__":
    main(sys.argv[1:])

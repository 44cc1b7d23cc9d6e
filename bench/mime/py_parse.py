#!/usr/bin/env python3
"""The work of mime_parse done with Python's email package: parse each
message, walk its parts as mime_parse does (multipart/* into its parts,
message/rfc822 into the message it holds, every other part a leaf decoded by
its transfer encoding), write the message back into memory and compare it
with the input. Prints the same key=value lines as mime_parse."""
import email
import email.generator
import email.policy
import io
import resource
import sys
import time


def flatten(msg, policy):
    out = io.BytesIO()
    email.generator.BytesGenerator(out, mangle_from_=False, policy=policy).flatten(msg)
    return out.getvalue()


def body_bytes(part, policy):
    """The body of a part that Python holds as messages (a digest's part,
    delivery-status blocks), as it stands: the messages one after another."""
    return b"\n".join(flatten(m, policy) for m in part.get_payload())


def walk(part, policy, counts):
    counts[0] += 1
    declared = part.get_content_type() if part.get("content-type") is not None else ""
    if declared.startswith("multipart/"):
        if part.is_multipart():
            for child in part.get_payload():
                walk(child, policy, counts)
        return
    if declared == "message/rfc822":
        payload = part.get_payload()
        if isinstance(payload, list) and payload:
            walk(payload[0], policy, counts)
        return
    if isinstance(part.get_payload(), list):
        # Parts Python reads as messages though they do not say so (a
        # digest's parts, delivery-status blocks): their body as it stands.
        counts[1] += len(body_bytes(part, policy))
    else:
        counts[1] += len(part.get_payload(decode=True) or b"")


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
            policy = msg.policy.clone(linesep="\n")
            counts = [0, 0]
            walk(msg, policy, counts)
            parts += counts[0]
            decoded += counts[1]
            same = same and flatten(msg, policy) == data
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

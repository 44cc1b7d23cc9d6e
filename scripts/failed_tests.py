#!/usr/bin/env python3
"""Prints, for each test that failed in a ctest run, the lines of its output
that say why: gtest's failure reports with the lines that follow them,
sanitizer reports, crashes and time-outs; then, as the very last lines, the
first of those reasons of each failed test in a few lines. test.sh prints
this after ctest's summary, so that a reader of only the log's tail sees why.

  scripts/failed_tests.py BUILD_TREE
"""
import re
import sys
from pathlib import Path

# A report's first line, and how many lines after it belong to it.
REPORTS = [
    (re.compile(r": Failure$|^Failure$"), 12),
    (re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer|ThreadSanitizer)|runtime error:"), 20),
    (re.compile(r"Segmentation fault|Aborted|terminate called|\*\*\*Exception|Timeout"), 4),
    (re.compile(r"^\[  FAILED  \]"), 0),
]
LINES_PER_TEST = 150
CHARS_PER_LINE = 400
# The closing summary: lines per failed test, and in all.
SUMMARY_PER_TEST = 5
SUMMARY_LINES = 12


def blocks(log: str):
    """Yields (name, lines) for each test's part of LastTest.log."""
    name, lines = None, []
    start = re.compile(r"^\d+/\d+ Testing: (.*)$")
    for line in log.splitlines():
        m = start.match(line)
        if m:
            if name is not None:
                yield name, lines
            name, lines = m.group(1), []
        elif name is not None:
            lines.append(line)
    if name is not None:
        yield name, lines


def reasons(lines):
    out, until = [], -1
    for i, line in enumerate(lines):
        for pattern, after in REPORTS:
            if pattern.search(line):
                until = max(until, i + after)
        if i <= until:
            out.append(line[:CHARS_PER_LINE])
    return out


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    log = Path(sys.argv[1]) / "Testing" / "Temporary" / "LastTest.log"
    if not log.is_file():
        return 0
    summary = []
    for name, lines in blocks(log.read_text(errors="replace")):
        if not any(l.startswith("Test Failed") or l.startswith("Test Fail Reason") for l in lines):
            continue
        why = reasons(lines)
        print(f"== failed: {name}")
        if len(why) > LINES_PER_TEST:
            print(f"   ({len(why) - LINES_PER_TEST} lines of reports left out; the whole output is in {log})")
            why = why[:LINES_PER_TEST]
        for line in why or lines[-40:]:
            print("   " + line)
        first = [l.strip()[:200] for l in why if l.strip()][:SUMMARY_PER_TEST - 1]
        summary += [f"== why {name} failed:"] + ["   " + l for l in (first or ["(no report in its output: a time-out or a crash)"])]
    if summary:
        print("\n".join(summary[:SUMMARY_LINES]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

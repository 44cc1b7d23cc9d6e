#!/usr/bin/env python3
"""Checks that every program's alert catalogue holds every alert its linked
libraries can raise.

  scripts/check_alert_catalogues.py <configured build tree>

A library keeps its alert entries (Alert<N> kName{id, severity}) in an
alerts.h next to its code and lists every one of them in its block there, an
array of AlertDef named k...Alerts; the protection service's own entries are
in foundation/alerts/service_alerts.h. A program's or module's catalogue (the
alert_catalogue.h its sources include) is JoinAlertBlocks of blocks (or lists entries
itself). With the
targets and what each links from CMake's file API, this reads the sources of
every library a catalogue's program links and prints each entry they name
that the catalogue's blocks do not hold, and each entry of an alerts.h that
its own block leaves out; it exits 1 when there is one.

An entry counts as named by a source file where it is qualified by its
namespace (alerts::kX, service_alerts::kX) or where the file includes its
header. The foundation's libraries are not read: their raises (the agent
provider's policy errors, the settings store's registry update, the
structured-exception report) happen only in programs that install or call
them, and those programs' catalogues join the blocks named for them.
"""
import pathlib
import re
import sys

from check_layers import is_test_code, load_targets, top

ENTRY = re.compile(r"\bAlert<\d+>\s+(k\w+)\s*\{\s*(\d+)\s*,")
BLOCK = re.compile(r"\bAlertDef\s+(k\w+Alerts)\s*\[\]\s*=\s*\{([^}]*)\}", re.S)
NAMESPACE = re.compile(r"^namespace\s+([\w:]+)\s*\{", re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CATALOGUE_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+/alert_catalogue\.h)"', re.M)
JOIN = re.compile(r"JoinAlertBlocks\s*\(([^;]*)\)\s*;", re.S)
REFERENCE = re.compile(r"(?:\b(\w+)::)?\b(k[A-Z]\w*)\b")
UNREAD = ("foundation/", "platform/", "standins/")


class Header:
    def __init__(self, rel, text):
        self.rel = rel
        self.entries = {name: int(i) for name, i in ENTRY.findall(text)}
        self.namespaces = set()
        for ns in NAMESPACE.findall(text):
            self.namespaces.update(ns.split("::"))
        self.blocks = {name: re.findall(r"(?:(\w+)::)?\b(k\w+)\b", body) for name, body in BLOCK.findall(text)}


def alert_headers():
    headers = []
    for path in sorted(top.rglob("*alerts.h")):
        rel = str(path.relative_to(top))
        if rel.startswith("build/") or is_test_code(rel):
            continue
        header = Header(rel, path.read_text())
        if header.entries:
            headers.append(header)
    return headers


def resolve(headers, qualifier, name, includes=None, folder=None):
    """The ids an entry name stands for: in the headers whose namespace the
    qualifier names or (unqualified) that the file includes or that sit in
    its folder."""
    ids = set()
    for h in headers:
        if name not in h.entries:
            continue
        if qualifier is not None and qualifier not in h.namespaces:
            continue
        if qualifier is None and includes is not None and h.rel not in includes and str(pathlib.Path(h.rel).parent) != folder:
            continue
        ids.add(h.entries[name])
    return ids


def block_offences(headers):
    offences = []
    for h in headers:
        if not h.rel.endswith("/alerts.h"):
            continue
        listed = {name for block in h.blocks.values() for _, name in block}
        if not h.blocks:
            offences.append(f"{h.rel}: no block (an AlertDef array named k...Alerts) lists its entries")
        for entry in h.entries:
            if h.blocks and entry not in listed:
                offences.append(f"{h.rel}: {entry} is not in its block")
    return offences


def catalogue_ids(headers, catalogue):
    """The ids a catalogue holds: its joined blocks' entries, and entries it
    lists itself in an AlertDef array."""
    text = (top / catalogue).read_text()
    ids = set()
    includes = set(INCLUDE.findall(text))
    for body in re.findall(r"\bAlertDef\s+kCatalogue\s*\[\]\s*=\s*\{([^}]*)\}", text, re.S):
        for qualifier, name in REFERENCE.findall(body):
            ids.update(resolve(headers, qualifier or None, name, includes, str(pathlib.Path(catalogue).parent)))
    for qualifier, name in re.findall(r"(?:(\w+)::)*\b(k\w+Alerts)\b", " ".join(JOIN.findall(text))):
        for h in headers:
            if name in h.blocks and (not qualifier or qualifier in h.namespaces):
                for q, entry in h.blocks[name]:
                    ids.update(resolve(headers, q or None, entry) if q else {h.entries[entry]})
    return ids


def catalogue_of(target):
    """The alert_catalogue.h a target's own sources include, or None."""
    for source in target.get("sources", []):
        path = top / source["path"]
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        match = CATALOGUE_INCLUDE.search(path.read_text(errors="replace"))
        if match:
            return match.group(1)
    return None


def raised(headers, target):
    """(source file, entry, ids) for each alert entry a target's sources name."""
    found = []
    for source in target.get("sources", []):
        rel = source["path"]
        path = top / rel
        if path.suffix != ".cpp" or not path.is_file() or is_test_code(rel):
            continue
        text = path.read_text(errors="replace")
        includes = set(INCLUDE.findall(text))
        for qualifier, name in set(REFERENCE.findall(text)):
            ids = resolve(headers, qualifier or None, name, includes, str(pathlib.Path(rel).parent))
            if ids:
                found.append((rel, name, ids))
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    targets = load_targets(pathlib.Path(sys.argv[1]).resolve())
    headers = alert_headers()
    offences = block_offences(headers)
    checked = 0
    for t in sorted(targets.values(), key=lambda t: t["name"]):
        if t["type"] not in ("EXECUTABLE", "SHARED_LIBRARY", "MODULE_LIBRARY"):
            continue
        if is_test_code(t["paths"]["source"] + "/") or t["name"].startswith("fuzz_"):
            continue
        catalogue = catalogue_of(t)
        if catalogue is None:
            continue
        checked += 1
        held = catalogue_ids(headers, catalogue)
        linked = [t] + [targets[d["id"]] for d in t.get("dependencies", []) if d["id"] in targets]
        for library in linked:
            if library["paths"]["source"].startswith(UNREAD) or is_test_code(library["paths"]["source"] + "/"):
                continue
            for rel, name, ids in sorted(raised(headers, library)):
                if not ids & held:
                    offences.append(f"{t['name']}: {rel} ({library['name']}) raises {name} "
                                    f"({'/'.join(map(str, sorted(ids)))}), not in {catalogue}")
    for o in offences:
        print(o)
    print(f"alert catalogues: {checked} checked, {len(offences)} offence(s)")
    return 1 if offences or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())

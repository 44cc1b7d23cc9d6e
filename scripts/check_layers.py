#!/usr/bin/env python3
"""Checks the layering of the tree.

  scripts/check_layers.py [--root TREE] [configured build tree]

The shared libraries form one list of layers (LIBRARY_LAYERS), each
program's folders one of its own (PROGRAM_LAYERS). A library folder may
include headers of its own folder and of the library layers below it, never
of a layer above or of a program; a program's folder may include every
library and the folders of its own program below it. Folders of one layer
do not use each other. Each program's home is private to it: product code of
another home includes of it only the folders the program publishes
(PUBLISHED); the shared libraries (LIBRARIES) are open to all. Product code
includes of standins/ only their public API headers, and nothing of tests/.
The top folders (a stand-in counts as one of its own) include each other
without a cycle. With a configured build tree the libraries' and programs'
link dependencies are checked the same way (through CMake's file API).
Tests, fuzz targets, demonstration programs, tests/support and bench/ may
use any layer; they are not checked. Prints each offence and exits 1 when
there is one.
"""
import json
import os
import pathlib
import re
import subprocess
import sys

# The shared code, lowest first: the folders of one entry do not use each
# other, and a library uses only those below it, never a program's folder.
# The stand-ins come in two kinds: the outside products' libraries the
# foundation reads (agent, language) with their shared text helpers, and the
# peer programs and engines, which may use the foundation and mime/.
LIBRARY_LAYERS = [
    ["platform"],
    ["standins/agent", "standins/language", "standins/text", "standins/submit", "standins/cfilt",
     "standins/dialogs"],
    ["foundation"],
    ["mime/cfb"],
    ["lib/quarantine/interface"],
    ["lib/quarantine"],
    ["mime", "lib/service/common", "lib/service/storage_api", "lib/service/managed_api"],
    ["standins/scanfw", "standins/antispam", "standins/exchange", "standins/typerec", "standins/console",
     "standins/mapi", "standins/update", "standins/scheduler", "standins/setup-engine", "standins/cluster"],
    ["lib/scan/protocol", "lib/directory", "lib/templates"],
    ["lib/pickup"],
    ["quarantine-client"],
    ["scan-client"],
    ["lib/service/storage", "lib/service/transport_agent"],
]
# Each program's own folders, lowest first: a folder uses every library and
# the folders of its own program below it, never one beside it, and nothing
# of another program.
PROGRAM_LAYERS = {
    "quarantine-manager": [["quarantine-manager"]],
    "scan-server": [
        ["scan-server/net", "scan-server/scan"],
        ["scan-server/engines"],
        ["scan-server/antispam"],
        ["scan-server/transactions"],
        ["scan-server/daemon"],
        ["scan-server/statistics", "scan-server/cleaner", "scan-server/updates"],
        ["scan-server/nvavsd"],
    ],
    "smtp-sink": [
        ["smtp-sink/settings"],
        ["smtp-sink/message"],
        ["smtp-sink/quarantine", "smtp-sink/storage"],
        ["smtp-sink/scanner"],
        ["smtp-sink/sink"],
    ],
    "store-scanner": [["store-scanner"]],
    "ondemand": [
        ["ondemand/common"],
        ["ondemand/report"],
        ["ondemand/item_scan"],
        ["ondemand/store_walk"],
        ["ondemand/nvstrods", "ondemand/odsreport", "ondemand/odsscan"],
    ],
    "service": [
        ["service/settings_xml", "service/health"],
        ["service/control", "service/housekeeping", "service/scheduling", "service/managed"],
        ["service/hooks"],
        ["service/process"],
        ["service/nvavmsed", "service/nvhkmngr"],
    ],
    "setup": [
        ["setup/common"],
        ["setup/accounts"],
        ["setup/nvrahin", "setup/nvagmsei", "setup/avremover", "setup/vltsetup"],
    ],
    "console-plugin": [["console-plugin"]],
    "update-handler": [["update-handler"]],
}
# Shared libraries: code that several programs use; any home may include
# and link them.
LIBRARIES = ("platform", "foundation", "mime", "scan-client", "quarantine-client", "lib")
# Programs' homes: their folders are private to them. Each stand-in
# (standins/<name>) is a home of its own too; what others may include of it
# is STANDIN_API below.
PROGRAMS = tuple(PROGRAM_LAYERS)
# The folders a program publishes to the other homes, each with its reason.
# None today: what two ends share is a library of lib/.
PUBLISHED = set()
# What product code outside standins/ may include of it: the outside
# products' own APIs.
STANDIN_API = {
    "standins/agent/nvma.h",
    "standins/agent/nvma_types.h",
    "standins/agent/nvpmapi.h",
    "standins/language/nvld.h",
    "standins/dialogs/dialogs.h",
    "standins/setup-engine/nvisu/nvisu.h",
    "standins/cluster/clusapi.h",
    "standins/console/nvmpi.h",
    "standins/scanfw/emx.h",
    "standins/scanfw/engine_dirs.h",
    "standins/antispam/csdk.h",
    "standins/submit/nvsubmit.h",
    "standins/scanfw/containers/containers.h",
    "standins/scanfw/containers/budget.h",
    "standins/scanfw/containers/byte_source.h",
    "standins/exchange/variant.h",
    "standins/exchange/directory/adsi.h",
    "standins/exchange/directory/ldap_text.h",
    "standins/exchange/store/ado.h",
    "standins/exchange/store/ado_stream.h",
    "standins/exchange/pickup/pickup_folder.h",
    "standins/exchange/cdo/cdo.h",
    "standins/exchange/cdoexm/cdoexm.h",
    "standins/exchange/mailmsg/mailmsg.h",
    "standins/exchange/seo/seo.h",
    "standins/exchange/infostore/vsapi.h",
    "standins/typerec/typerec.h",
    "standins/cfilt/cfiltlib.h",
    "standins/mapi/mapi.h",
    "standins/mapi/ole.h",
    "standins/scheduler/task_scheduler.h",
    "standins/update/manifest.h",
    "standins/update/mfverify.h",
}
EXEMPT = ("tests/", "bench/")

top = pathlib.Path(__file__).resolve().parent.parent


def home_of(path):
    """The home a repository path belongs to: a program's area, a stand-in
    (standins/<name>), or None for a shared library and anything else."""
    parts = path.split("/")
    if parts[0] == "standins" and len(parts) > 2:
        return "standins/" + parts[1]
    return parts[0] if parts[0] in PROGRAMS else None


def private_to_other(path, header):
    """True when `header` lies in the private folders of another home than
    `path`'s. Stand-ins' headers are left to the STANDIN_API rule."""
    other = home_of(header)
    if other is None or other.startswith("standins/") or other == home_of(path):
        return False
    return not any(header == f or header.startswith(f + "/") for f in PUBLISHED)


def unit_of(path):
    """The layer folder of a repository path as (folder, program or None,
    rank), or None. Library folders rank among the libraries, a program's
    folders among its own."""
    best = None
    lists = [(None, LIBRARY_LAYERS)] + list(PROGRAM_LAYERS.items())
    for program, layers in lists:
        for rank, folders in enumerate(layers):
            for f in folders:
                if path == f or path.startswith(f + "/"):
                    if best is None or len(f) > len(best[0]):
                        best = (f, program, rank)
    return best


def layer_offence(own, other):
    """Why a folder `own` may not use `other` (both unit_of results), or
    None when it may."""
    if other is None or other[0] == own[0]:
        return None
    if own[1] is None and other[1] is not None:
        return f"{own[0]} is a library and {other[0]} a program's folder"
    if own[1] is not None and other[1] is None:
        return None  # a program uses every library
    if own[1] != other[1]:
        return f"{other[0]} is another program's folder"
    if other[2] > own[2]:
        return f"{other[0]} above {own[0]}"
    if other[2] == own[2]:
        return f"{other[0]} and {own[0]} are one layer"
    return None


def is_test_code(path):
    # Demonstration programs stage their input like tests do.
    return path.startswith(EXEMPT) or any(f"/{d}/" in path for d in ("tests", "fuzz", "demo"))


def check_includes():
    offences = []
    files = sorted(str(p.relative_to(top)) for p in top.rglob("*") if p.suffix in (".h", ".cpp", ".c")
                   and not str(p.relative_to(top)).startswith("build/"))
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
    for path in files:
        if is_test_code(path):
            continue
        own = unit_of(path)
        if own is None:
            continue
        text = (top / path).read_text(errors="replace")
        for header in include.findall(text):
            if header.startswith("tests/"):
                offences.append(f"{path}: includes test code {header}")
                continue
            if header.startswith("standins/") and not path.startswith("standins/") and header not in STANDIN_API:
                offences.append(f"{path}: includes {header}, not a public header of the stand-in")
                continue
            if private_to_other(path, header):
                offences.append(f"{path}: includes {header}, private to {home_of(header)}")
                continue
            why = layer_offence(own, unit_of(header))
            if why:
                offences.append(f"{path}: includes {header} ({why})")
    return offences


def top_folder(path):
    """The top folder of a repository path (a stand-in is one of its own)."""
    parts = path.split("/")
    return "/".join(parts[:2]) if parts[0] == "standins" and len(parts) > 2 else parts[0]


def check_top_folders():
    """Cycles among the top folders in product code's includes: an arrow
    back up between them, whatever the layer lists say."""
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
    arrows = {}
    for p in sorted(top.rglob("*")):
        if p.suffix not in (".h", ".cpp", ".c"):
            continue
        path = str(p.relative_to(top))
        if path.startswith("build/") or is_test_code(path):
            continue
        for header in include.findall(p.read_text(errors="replace")):
            if not (top / header).is_file():
                continue
            a, b = top_folder(path), top_folder(header)
            if a != b:
                arrows.setdefault(a, {}).setdefault(b, path + " -> " + header)
    offences = []
    # Each arrow a -> b that b reaches back to a closes a cycle.
    def reaches(start, goal):
        seen, todo = {start}, [start]
        while todo:
            for n in arrows.get(todo.pop(), {}):
                if n == goal:
                    return True
                if n not in seen:
                    seen.add(n)
                    todo.append(n)
        return False
    for a in sorted(arrows):
        for b, example in sorted(arrows[a].items()):
            if reaches(b, a):
                offences.append(f"{a} and {b} include each other ({example})")
    return offences


def load_targets(build):
    """The targets of a configured build tree by id, as CMake's file API
    describes them (each with its source folder and every target it links,
    directly or not). Once the query is there every configure of the tree
    writes the reply anew; the tree is configured here only when it has none
    yet."""
    query = build / ".cmake/api/v1/query/codemodel-v2"
    query.parent.mkdir(parents=True, exist_ok=True)
    query.touch()
    reply = build / ".cmake/api/v1/reply"
    if not any(reply.glob("index-*.json")):
        subprocess.run(["cmake", str(build)], check=True, capture_output=True)
    index = json.loads(sorted(reply.glob("index-*.json"))[-1].read_text())
    model = json.loads((reply / index["reply"]["codemodel-v2"]["jsonFile"]).read_text())
    targets = {}
    for config in model["configurations"][:1]:
        for ref in config["targets"]:
            targets[ref["id"]] = json.loads((reply / ref["jsonFile"]).read_text())
    return targets


def check_links(build):
    targets = load_targets(build)
    offences = []
    for t in targets.values():
        source = t["paths"]["source"]
        name = t["name"]
        if is_test_code(source + "/") or name.endswith(("_tests", "_itests")) or name.startswith("fuzz_"):
            continue
        own = unit_of(source)
        if own is None:
            continue
        for dep in t.get("dependencies", []):
            d = targets.get(dep["id"])
            if d is None:
                continue
            dsource = d["paths"]["source"]
            other = unit_of(dsource)
            if dsource.startswith("tests/"):
                offences.append(f"{name} ({source}): depends on test support {d['name']}")
            elif not is_test_code(dsource + "/") and private_to_other(source, dsource + "/"):
                offences.append(f"{name} ({source}): depends on {d['name']}, private to {home_of(dsource)}")
            elif layer_offence(own, other):
                offences.append(f"{name} ({source}): depends on {d['name']} ({layer_offence(own, other)})")
    return offences


def main():
    global top
    args = sys.argv[1:]
    if args[:1] == ["--root"]:
        top = pathlib.Path(args[1]).resolve()
        args = args[2:]
    offences = check_includes() + check_top_folders()
    if args:
        offences += check_links(pathlib.Path(args[0]).resolve())
    for o in offences:
        print(o)
    print(f"layers: {len(offences)} offence(s)")
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())

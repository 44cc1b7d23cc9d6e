#!/usr/bin/env python3
"""Checks the layering of the tree.

  scripts/check_layers.py [--root TREE] [configured build tree]

Every source file may include headers of its own layer and the layers below
it, never of a layer above; folders of one layer do not use each other.
Each program's home is private to it: product code of another home includes
of it only the folders the program publishes (PUBLISHED); the shared
libraries (LIBRARIES) are open to all. Product code includes of standins/
only their public API headers, and nothing of tests/. With a configured build tree the libraries' and programs' link
dependencies are checked the same way (through CMake's file API). Tests,
fuzz targets, demonstration programs, tests/support and bench/ may use any
layer; they are not checked. Prints each offence and exits 1 when there is one.
"""
import json
import os
import pathlib
import re
import subprocess
import sys

# Lowest first; the folders of one entry do not use each other. The
# stand-ins come in two kinds: the outside products' libraries the
# foundation reads (agent, language) with their shared text helpers, and the
# peer programs and engines, which may use the foundation and mime/.
LAYERS = [
    ["platform"],
    ["standins/agent", "standins/language", "standins/text", "standins/submit", "standins/cfilt",
     "standins/dialogs"],
    ["foundation"],
    ["mime/cfb"],
    ["lib/quarantine/interface"],
    ["lib/quarantine"],
    ["mime", "quarantine-manager", "lib/service/common", "lib/service/storage_api", "service/settings_xml", "service/health",
     "lib/service/managed_api", "ondemand/common"],
    ["standins/scanfw", "standins/antispam", "standins/exchange", "standins/typerec", "standins/console",
     "standins/mapi", "standins/update", "standins/scheduler",
     "standins/setup-engine", "standins/cluster"],
    ["lib/scan/protocol", "quarantine-client", "smtp-sink/settings"],
    ["scan-server/net", "scan-server/scan", "scan-client", "smtp-sink/message"],
    ["scan-server/engines", "smtp-sink/quarantine", "smtp-sink/storage"],
    ["scan-server/antispam", "smtp-sink/scanner"],
    ["scan-server/transactions", "smtp-sink/sink"],
    ["scan-server/daemon"],
    ["scan-server/statistics", "scan-server/cleaner", "scan-server/updates"],
    ["scan-server/nvavsd"],
    ["update-handler"],
    ["store-scanner", "ondemand/report", "setup/common"],
    ["ondemand/item_scan", "setup/accounts"],
    ["lib/service/storage", "ondemand/store_walk", "console-plugin", "service/control", "service/housekeeping", "service/scheduling",
     "service/managed", "lib/service/transport_agent"],
    ["service/hooks"],
    ["service/process"],
    ["service/nvavmsed", "service/nvhkmngr", "ondemand/nvstrods", "setup/nvrahin", "setup/nvagmsei", "setup/avremover",
     "setup/vltsetup",
     "ondemand/odsreport", "ondemand/odsscan"],
]
# Shared libraries: code that several programs use; any home may include
# and link them.
LIBRARIES = ("platform", "foundation", "mime", "scan-client", "quarantine-client", "lib")
# Programs' homes: their folders are private to them. Each stand-in
# (standins/<name>) is a home of its own too; what others may include of it
# is STANDIN_API below.
PROGRAMS = ("scan-server", "quarantine-manager", "smtp-sink", "store-scanner", "ondemand", "service",
            "setup", "console-plugin", "update-handler")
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
    """The layer folder of a repository path and its rank, or None."""
    best = None
    for rank, folders in enumerate(LAYERS):
        for f in folders:
            if path == f or path.startswith(f + "/"):
                if best is None or len(f) > len(best[0]):
                    best = (f, rank)
    return best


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
            other = unit_of(header)
            if other is None or other[0] == own[0]:
                continue
            if other[1] > own[1]:
                offences.append(f"{path}: includes {header} of a higher layer ({other[0]} above {own[0]})")
            elif other[1] == own[1]:
                offences.append(f"{path}: includes {header} ({other[0]} and {own[0]} are one layer)")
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
            elif other is not None and other[0] != own[0] and other[1] >= own[1]:
                offences.append(f"{name} ({source}): depends on {d['name']} of {other[0]}, not below {own[0]}")
    return offences


def main():
    global top
    args = sys.argv[1:]
    if args[:1] == ["--root"]:
        top = pathlib.Path(args[1]).resolve()
        args = args[2:]
    offences = check_includes()
    if args:
        offences += check_links(pathlib.Path(args[0]).resolve())
    for o in offences:
        print(o)
    print(f"layers: {len(offences)} offence(s)")
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())

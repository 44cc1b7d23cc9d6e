#!/usr/bin/env python3
"""Checks the layering of the tree.

  scripts/check_layers.py [configured build tree]

Every source file may include headers of its own layer and the layers below
it, never of a layer above; folders of one layer do not use each other.
Product code includes of standins/ only their public API headers, and nothing
of tests/. With a configured build tree the libraries' and programs' link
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
    ["mime", "quarantine-manager", "service/common", "service/storage_api", "service/settings_xml", "service/health",
     "service/managed_api", "ondemand/common"],
    ["standins/scanfw", "standins/antispam", "standins/exchange", "standins/typerec", "standins/console",
     "standins/mapi", "standins/update", "standins/scheduler",
     "standins/setup-engine", "standins/cluster"],
    ["scan-server/protocol", "quarantine-client", "smtp-sink/settings"],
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
    ["service/storage", "ondemand/store_walk", "console-plugin", "service/control", "service/housekeeping", "service/scheduling",
     "service/managed", "service/transport_agent"],
    ["service"],
    ["service/process"],
    ["service/nvavmsed", "ondemand/nvstrods", "hook-manager", "setup/nvrahin", "setup/nvagmsei", "setup/avremover",
     "setup/vltsetup",
     "ondemand/odsreport", "ondemand/odsscan"],
]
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
    directly or not)."""
    query = build / ".cmake/api/v1/query/codemodel-v2"
    query.parent.mkdir(parents=True, exist_ok=True)
    query.touch()
    subprocess.run(["cmake", str(build)], check=True, capture_output=True)
    reply = build / ".cmake/api/v1/reply"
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
            other = unit_of(d["paths"]["source"])
            if d["paths"]["source"].startswith("tests/"):
                offences.append(f"{name} ({source}): depends on test support {d['name']}")
            elif other is not None and other[0] != own[0] and other[1] >= own[1]:
                offences.append(f"{name} ({source}): depends on {d['name']} of {other[0]}, not below {own[0]}")
    return offences


def main():
    offences = check_includes()
    if len(sys.argv) > 1:
        offences += check_links(pathlib.Path(sys.argv[1]).resolve())
    for o in offences:
        print(o)
    print(f"layers: {len(offences)} offence(s)")
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main())

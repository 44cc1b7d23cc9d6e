#!/usr/bin/env python3
"""The layer check on a small fixture tree: an include of another program's
private folder fails it; an include of a shared library or of the program's own
folders passes, and so would one of a folder the program published; the layers
hold among the libraries and within each program; two top folders may not
include each other."""
import importlib.util
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parent.parent / "check_layers.py"


def check(files):
    """Runs the check on a tree of `files` (path -> text); exit code, output."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            f = pathlib.Path(root) / path
            f.parent.mkdir(parents=True, exist_ok=True)
            f.write_text(text)
        run = subprocess.run([sys.executable, str(CHECK), "--root", root], capture_output=True, text=True)
        return run.returncode, run.stdout


def including(path, header):
    return {path: f'#include "{header}"\n', header: "#pragma once\n"}


class PrivateHomes(unittest.TestCase):
    def test_another_programs_private_folder_fails(self):
        cases = [
            ("ondemand/item_scan/a.cpp", "smtp-sink/scanner/virus_info.h", "smtp-sink"),
            ("ondemand/nvstrods/a.cpp", "service/process/x.h", "service"),
            ("setup/vltsetup/a.cpp", "quarantine-manager/vlt/x.h", "quarantine-manager"),
            ("standins/console/a.cpp", "quarantine-manager/manager/x.h", "quarantine-manager"),
            ("quarantine-client/a.cpp", "smtp-sink/sink/x.h", "smtp-sink"),
        ]
        for path, header, home in cases:
            with self.subTest(path=path, header=header):
                code, out = check(including(path, header))
                self.assertEqual(code, 1, out)
                self.assertIn(f"{path}: includes {header}, private to {home}", out)

    def test_libraries_and_own_folders_pass(self):
        cases = [
            ("scan-client/channel/a.cpp", "lib/scan/protocol/x.h"),
            ("smtp-sink/scanner/a.cpp", "lib/quarantine/interface/x.h"),
            ("ondemand/item_scan/a.cpp", "scan-client/filetype/x.h"),
            ("ondemand/nvstrods/a.cpp", "ondemand/item_scan/x.h"),
            ("service/hooks/a.cpp", "foundation/trace/x.h"),
            ("ondemand/nvstrods/a.cpp", "lib/service/storage/x.h"),
        ]
        for path, header in cases:
            with self.subTest(path=path, header=header):
                code, out = check(including(path, header))
                self.assertEqual(code, 0, out)

    def test_a_published_folder_is_open_to_other_homes(self):
        spec = importlib.util.spec_from_file_location("check_layers", CHECK)
        layers = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(layers)
        layers.PUBLISHED = {"smtp-sink/settings"}
        self.assertFalse(layers.private_to_other("ondemand/item_scan/a.cpp", "smtp-sink/settings/x.h"))
        self.assertTrue(layers.private_to_other("ondemand/item_scan/a.cpp", "smtp-sink/scanner/x.h"))

    def test_test_code_may_include_any_home(self):
        code, out = check(including("ondemand/item_scan/tests/a_test.cpp", "smtp-sink/scanner/virus_info.h"))
        self.assertEqual(code, 0, out)

    def test_layer_rules_hold_among_libraries_and_within_each_program(self):
        cases = [
            ("foundation/trace/a.cpp", "scan-client/manager/x.h", "scan-client above foundation"),
            ("lib/directory/a.cpp", "lib/templates/x.h", "are one layer"),
            ("lib/pickup/a.cpp", "smtp-sink/settings/x.h", "private to smtp-sink"),
            ("scan-server/engines/a.cpp", "scan-server/daemon/x.h", "scan-server/daemon above"),
            ("service/control/a.cpp", "service/housekeeping/x.h", "are one layer"),
        ]
        for path, header, why in cases:
            with self.subTest(path=path, header=header):
                code, out = check(including(path, header))
                self.assertEqual(code, 1, out)
                self.assertIn(why, out)

    def test_two_top_folders_that_include_each_other_fail(self):
        files = including("mime/a.cpp", "lib/templates/x.h")
        files.update(including("lib/templates/b.cpp", "mime/y.h"))
        code, out = check(files)
        self.assertEqual(code, 1, out)
        self.assertIn("include each other", out)


if __name__ == "__main__":
    unittest.main()

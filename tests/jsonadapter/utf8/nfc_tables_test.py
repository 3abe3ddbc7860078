#!/usr/bin/python3
"""The committed nfc_tables.cc is exactly what gen_nfc_tables.py writes."""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "jsonadapter", "utf8")


class TablesAreCurrent(unittest.TestCase):
    def test_generated_file_matches(self):
        with tempfile.TemporaryDirectory() as tmp:
            generated = os.path.join(tmp, "nfc_tables.cc")
            subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "gen_nfc_tables.py"),
                            generated], check=True)
            with open(generated, "rb") as f:
                want = f.read()
        with open(os.path.join(SOURCE_DIR, "nfc_tables.cc"), "rb") as f:
            self.assertTrue(f.read() == want, "nfc_tables.cc is stale: rerun gen_nfc_tables.py")


if __name__ == "__main__":
    unittest.main()

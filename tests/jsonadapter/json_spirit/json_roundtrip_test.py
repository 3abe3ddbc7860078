"""The json-roundtrip tool: exit 0 with the text, or exit 1 with a reason, never anything else.

Usage: json_roundtrip_test.py PATH_TO_JSON_ROUNDTRIP
"""

import os
import subprocess
import sys
import tempfile
import unittest

TOOL = None


def run(args, stdin=b""):
    return subprocess.run([TOOL] + args, input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)


class JsonRoundtrip(unittest.TestCase):
    def test_writes_with_the_given_options(self):
        document = b'// c\n{"a":[1,2],"s":"\xc3\xa9","r":0.1} trailing'
        cases = [
            ([], b'{"a":[1,2],"s":"\\u00E9","r":0.10000000000000001}\n'),
            (["--options=2"], b'{"a":[1,2],"s":"\xc3\xa9","r":0.10000000000000001}\n'),
            (["--options=4"], b'{"a":[1,2],"s":"\\u00E9","r":0.1}\n'),
            (["--precision=3"], b'{"a":[1,2],"s":"\\u00E9","r":0.1}\n'),
            (["--options=10"],
             b'{\n    "a" : [ 1, 2 ],\n    "s" : "\xc3\xa9",\n'
             b'    "r" : 0.10000000000000001\n}\n'),
        ]
        for args, expected in cases:
            result = run(args + ["-"], document)
            self.assertEqual(result.returncode, 0, (args, result.stderr))
            self.assertEqual(result.stdout, expected, args)

    def test_reads_a_file(self):
        with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
            f.write(b"[null, true]")
        try:
            result = run([f.name])
        finally:
            os.unlink(f.name)
        self.assertEqual((result.returncode, result.stdout), (0, b"[null,true]\n"))

    def test_failures_exit_1_with_a_reason(self):
        cases = [
            (["-"], b"[1,\n  2,]", b'JsonSpirit Error: "not an array" at line 2, column 4.'),
            (["-"], b'"\\q"', b'Unknown char "q" after backslash.'),
            (["-"], b'"\xff"', b"Octet 0xFF is illegal in UTF-8"),
            (["-"], b"[" * 10_000_000 + b"\n", b'"nesting too deep" at line 1, column 1025.'),
            (["/nonexistent/file.json"], b"", b"cannot open"),
            ([], b"", b"usage"),
            (["--options=x", "-"], b"1", b"bad number"),
            (["a", "b"], b"", b"usage"),
        ]
        for args, stdin, reason in cases:
            result = run(args, stdin)
            self.assertEqual(result.returncode, 1, (args, stdin[:20], result.stderr))
            self.assertEqual(result.stdout, b"")
            self.assertIn(reason, result.stderr)

    def test_raw_output_passes_invalid_utf8(self):
        result = run(["--options=2", "-"], b'"\xff"')
        self.assertEqual((result.returncode, result.stdout), (0, b'"\xff"\n'))


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()

#!/usr/bin/python3
"""Compares the normaliser with Python's unicodedata (Unicode 14.0.0).

Runs the probe named by the environment variable NFC_PROBE (see nfc_probe.cc) over every Unicode
scalar value, the decomposition of every character that has one, and random sequences of marks,
starters and Hangul jamo, and checks toNFC, isNFC, the quick check and the decomposition.
"""

import os
import random
import struct
import subprocess
import sys
import unicodedata
import unittest

PROBE = os.environ.get("NFC_PROBE")
SCALAR_VALUES = [cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF]
HANGUL_SYLLABLES = range(0xAC00, 0xD7A4)


def run_probe(texts):
    records = bytearray()
    for text in texts:
        data = text.encode("utf-8")
        records += struct.pack("<I", len(data)) + data
    out = subprocess.run([PROBE], input=bytes(records), stdout=subprocess.PIPE,
                         check=True).stdout
    results, pos = [], 0

    def take_text():
        nonlocal pos
        (n,) = struct.unpack_from("<I", out, pos)
        pos += 4 + n
        return out[pos - n:pos].decode("utf-8")

    for _ in texts:
        quick_check, is_nfc = out[pos], out[pos + 1]
        pos += 2
        results.append((quick_check, bool(is_nfc), take_text(), take_text()))
    assert pos == len(out), "probe wrote more results than texts"
    return results


def random_texts(count, seed):
    """Short sequences that stress ordering and composition."""
    rng = random.Random(seed)
    marks = [cp for cp in SCALAR_VALUES if unicodedata.combining(chr(cp))]
    composable = set()
    for cp in SCALAR_VALUES:
        nfd = unicodedata.normalize("NFD", chr(cp))
        if len(nfd) > 1:
            composable.update(nfd)
    starters = [ord(c) for c in composable if not unicodedata.combining(c)] + [0x61, 0x20]
    jamo = list(range(0x1100, 0x1113)) + list(range(0x1161, 0x1176)) + list(range(0x11A7, 0x11C3))
    syllables = [0xAC00, 0xAC01, 0xD7A3, 0xB098, 0xB2E4]
    pools = [marks, sorted(ord(c) for c in composable), starters, jamo, syllables]
    texts = ["\u09C7\u09BE", "\u1100\u1161\u11A8", "\u0B47\u0B3E\u0B57", "\u1100\u1161\u0301"]
    for _ in range(count):
        texts.append("".join(chr(rng.choice(rng.choice(pools))) for _ in range(rng.randint(1, 8))))
    return texts


class NormaliserAgreesWithUnicodedata(unittest.TestCase):
    def check(self, texts):
        failures = []
        for text, (quick_check, is_nfc, nfc, nfd) in zip(texts, run_probe(texts)):
            want_nfc = unicodedata.normalize("NFC", text)
            want_nfd = unicodedata.normalize("NFD", text)
            # Hangul syllables are left whole by the decomposition.
            if any(ord(c) in HANGUL_SYLLABLES for c in text):
                want_nfd = None
            problems = []
            if nfc != want_nfc:
                problems.append(f"toNFC {nfc!r} != {want_nfc!r}")
            if is_nfc != (text == want_nfc):
                problems.append(f"isNFC {is_nfc}")
            if (quick_check == 2 and text != want_nfc) or (quick_check == 0 and text == want_nfc):
                problems.append(f"quick check {quick_check}")
            if want_nfd is not None and nfd != want_nfd:
                problems.append(f"decomposition {nfd!r} != {want_nfd!r}")
            if problems:
                failures.append(f"{text!r}: " + ", ".join(problems))
        self.assertEqual(failures[:20], [], f"{len(failures)} texts disagree")

    def test_every_scalar_value(self):
        self.check([chr(cp) for cp in SCALAR_VALUES])

    def test_decompositions_recompose(self):
        self.check([unicodedata.normalize("NFD", chr(cp)) for cp in SCALAR_VALUES
                    if unicodedata.decomposition(chr(cp))])

    def test_random_sequences(self):
        self.check(random_texts(200_000, seed=20261213))


if __name__ == "__main__":
    if not PROBE:
        sys.exit("set NFC_PROBE to the nfc_probe executable")
    if unicodedata.unidata_version != "14.0.0":
        sys.exit(f"unicodedata carries Unicode {unicodedata.unidata_version}, need 14.0.0")
    unittest.main()

"""Differential test of the JSON reader and writer against Python's json module.

Usage: differential_test.py PATH_TO_DIFF_DRIVER

Valid documents must read to the value Python reads, and survive a write-read round trip.
Mutated documents that Python rejects and our reader accepts must be explained by one of our
reader's leniencies: the test rewrites those into strict JSON and expects Python to agree then.
"""

import json
import math
import random
import re
import subprocess
import sys
import unittest

DRIVER = None
SEED = 20260

# Reals are computed in double arithmetic that is not always correctly rounded.
REL_TOL = 1e-15


def run_driver(documents, *args):
    """Feeds `documents` (bytes) to the driver; returns (ok, end, text bytes) for each."""
    payload = b"".join(b"%d\n%s" % (len(d), d) for d in documents)
    out = subprocess.run([DRIVER, *args], input=payload, stdout=subprocess.PIPE, check=True).stdout
    results, pos = [], 0
    for _ in documents:
        eol = out.index(b"\n", pos)
        status, end, length = out[pos:eol].split(b" ")
        start = eol + 1
        text = out[start:start + int(length)]
        pos = start + int(length) + 1
        results.append((status == b"ok", int(end), text))
    assert pos == len(out)
    return results


def load(text):
    """Python's reading of str `text`, keeping every object member in order."""
    return json.loads(text, object_pairs_hook=lambda pairs: ("obj", pairs))


def load_ours(text):
    """Our writer's output (raw UTF-8, possibly carrying invalid bytes through)."""
    return load(text.decode("utf-8", "surrogateescape"))


def same(a, b):
    """Whether two loaded values agree; our null stands for an infinite or NaN real."""
    if isinstance(a, tuple) or isinstance(b, tuple):
        return (isinstance(a, tuple) and isinstance(b, tuple) and len(a[1]) == len(b[1]) and
                all(ka == kb and same(va, vb) for (ka, va), (kb, vb) in zip(a[1], b[1])))
    if isinstance(a, list) or isinstance(b, list):
        return (isinstance(a, list) and isinstance(b, list) and len(a) == len(b) and
                all(same(x, y) for x, y in zip(a, b)))
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    if a is None or b is None:
        other = b if a is None else a
        return other is None or (isinstance(other, float) and not math.isfinite(other))
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        if isinstance(a, int) and isinstance(b, int):
            return a == b
        if not (math.isfinite(a) and math.isfinite(b)):
            return a == b or (math.isnan(a) and math.isnan(b))
        return math.isclose(a, b, rel_tol=REL_TOL, abs_tol=0.0)
    return a == b


# --- Random valid documents ---------------------------------------------------------------

CHAR_POOL = (list("abcXYZ019 _-/'") + ['"', "\\", "\n", "\t", "\x00", "\x1f", "\x7f",
             "\u00e9", "\u07ff", "\u0800", "\u4e2d", "\ufffd", "\uffff", "\U0001F600",
             "\U0010FFFF"])


def random_string(rng):
    return "".join(rng.choice(CHAR_POOL) for _ in range(rng.randrange(0, 12)))


def random_int(rng):
    return rng.choice([
        rng.randrange(-100, 100),
        rng.randrange(-2**63, 2**63),
        rng.randrange(2**63, 2**64),
        rng.choice([-2**63, 2**63 - 1, 2**63, 2**64 - 1, 0]),
    ])


def random_real(rng):
    kind = rng.randrange(5)
    if kind == 0:
        return rng.choice([0.0, -0.0, 1.0, -2.5, 100.0, 0.1])
    if kind == 1:
        return rng.uniform(-1e6, 1e6)
    # Normal doubles well inside the range: no subnormals, no overflow by rounding.
    return rng.uniform(1, 10) * 10.0 ** rng.randrange(-300, 300) * rng.choice([1, -1])


def random_value(rng, depth=0):
    r = rng.random()
    if depth < 5 and r < 0.2:
        names = []
        while len(names) < rng.randrange(0, 6):
            name = random_string(rng)
            if name not in names:
                names.append(name)
        return {name: random_value(rng, depth + 1) for name in names}
    if depth < 5 and r < 0.4:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 6))]
    return rng.choice([random_string, random_int, random_real,
                       lambda _: rng.choice([True, False, None])])(rng)


def random_document(rng):
    value = random_value(rng)
    text = json.dumps(value, ensure_ascii=rng.random() < 0.5,
                      indent=rng.choice([None, None, 2, "\t"]),
                      separators=rng.choice([None, (",", ":"), (" ,", " : ")]))
    return text.encode("utf-8")


# --- Mutations and the leniencies that explain them ---------------------------------------

INSERTS = [b"/", b"*", b"// note\n", b"/* note */", b"//", b"/*", b"\v", b"\f", b"+", b".",
           b"0", b"e", b"-", b"\x01", b"\\x41", b"\\x4", b"\\", b'"', b",", b"]", b"}", b"[",
           b"{", b":", b"\xff", b"\xc3", b"NaN", b"1e400", b"\\ud800", b" tail", b"\t", b"\r",
           b"\\u0000", b"\n", b"00", b"1.", b".5", b"tru"]


def mutate(rng, doc):
    doc = bytearray(doc)
    for _ in range(rng.randrange(1, 4)):
        op = rng.randrange(4)
        pos = rng.randrange(0, len(doc) + 1)
        if op == 0 and doc:
            del doc[min(pos, len(doc) - 1)]
        elif op == 1:
            doc[pos:pos] = rng.choice(INSERTS)
        elif op == 2 and doc:
            end = rng.randrange(pos, min(len(doc), pos + 8) + 1)
            doc[pos:pos] = doc[pos:end]
        else:
            del doc[pos:]
    return bytes(doc)


REAL = re.compile(r"[+-]?(?:\d*\.\d*(?:[eE][+-]?\d+)?|\d+[eE][+-]?\d+)")
INTEGER = re.compile(r"[+-]?\d+")


def our_real(token):
    """A real the way our reader computes it, in double arithmetic."""
    m = re.fullmatch(r"([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?", token)
    sign, digits, fraction, exponent = m.groups()
    n = 0.0
    for d in digits:
        n = n * 10 + int(d)
    if sign == "-":
        n = -n
    if fraction:
        f = 0.0
        for d in fraction:
            f = f * 10 + int(d)
        f *= 10.0 ** -len(fraction)
        n = n - f if sign == "-" else n + f
    if exponent is not None:
        try:
            n *= 10.0 ** max(-100000, min(int(exponent), 100000))
        except OverflowError:
            n = n * math.inf if n != 0 else math.nan
    return n


def strict_number(token):
    if "." in token or "e" in token or "E" in token:
        value = our_real(token)
        if math.isnan(value):
            return "NaN"
        if math.isinf(value):
            return "Infinity" if value > 0 else "-Infinity"
        return repr(value)
    return str(int(token))


def strict_json(prefix):
    """Rewrites text our reader accepted into strict JSON with the same meaning."""
    s = prefix.decode("utf-8", "surrogateescape")
    out, i = [], 0
    while i < len(s):
        c = s[i]
        if c == '"':
            out.append('"')
            i += 1
            while s[i] != '"':
                if s[i] == "\\":
                    escape = s[i + 1]
                    if escape == "x":
                        if s[i + 3] == '"':  # one digit at the end stays as text
                            out.append(s[i + 2])
                            i += 3
                        else:
                            out.append("\\u00" + s[i + 2:i + 4])
                            i += 4
                    elif escape == "u":
                        out.append(s[i:i + 6])
                        i += 6
                    else:
                        out.append(s[i:i + 2])
                        i += 2
                elif ord(s[i]) < 0x20:
                    out.append("\\u%04x" % ord(s[i]))
                    i += 1
                else:
                    out.append(s[i])
                    i += 1
            out.append('"')
            i += 1
        elif c in " \t\n\v\f\r":
            out.append(" ")
            i += 1
        elif s.startswith("//", i):
            end = re.compile(r"\r\n|\r|\n").search(s, i)
            i = end.end() if end else len(s)
            out.append(" ")
        elif s.startswith("/*", i):
            i = s.index("*/", i + 2) + 2
            out.append(" ")
        elif c in "+-.0123456789":
            m = REAL.match(s, i)
            if not m or m.group() in ("+", "-", ".", "+.", "-."):
                m = INTEGER.match(s, i)
            out.append(strict_number(m.group()))
            i = m.end()
        else:
            out.append(c)
            i += 1
    return "".join(out)


# Things Python's reader accepts that ours refuses by design.
PYTHON_ONLY = re.compile(rb"NaN|Infinity|\\u[dD][89a-fA-F]|\d{19,}")


class Differential(unittest.TestCase):
    def test_valid_documents_read_and_round_trip(self):
        rng = random.Random(SEED)
        documents = [random_document(rng) for _ in range(1000)]
        first = run_driver(documents)
        for document, (ok, end, text) in zip(documents, first):
            self.assertTrue(ok, (document, text))
            self.assertEqual(end, len(document))
            self.assertTrue(same(load(document.decode()), load_ours(text)), (document, text))

        # Reals need not come back bit for bit: reading is not always correctly rounded.
        second = run_driver([text for _, _, text in first])
        for (_, _, text), (ok, _, again) in zip(first, second):
            self.assertTrue(ok, text)
            self.assertTrue(same(load_ours(text), load_ours(again)), (text, again))

        escaped = run_driver(documents, "--escape")
        for (_, _, text), (ok, _, ascii_text) in zip(first, escaped):
            self.assertTrue(ok, ascii_text)
            self.assertTrue(ascii_text.isascii(), ascii_text)
            self.assertTrue(same(load_ours(text), load(ascii_text.decode())), ascii_text)

    def test_mutated_documents_differ_only_by_leniencies(self):
        rng = random.Random(SEED + 1)
        documents = [mutate(rng, random_document(rng)) for _ in range(2000)]
        lenient = 0
        for document, (ok, end, text) in zip(documents, run_driver(documents)):
            try:
                python_value = load(document.decode("utf-8"))
            except ValueError:
                python_value = ValueError
            if not ok:
                if python_value is not ValueError:
                    self.assertRegex(document, PYTHON_ONLY, "ours rejects: %r" % (text,))
                continue
            if python_value is ValueError:
                lenient += 1
                strict = strict_json(document[:end])
                try:
                    python_value = load(strict)
                except ValueError as e:
                    self.fail("no leniency explains %r (as %r): %s" % (document, strict, e))
            self.assertTrue(same(python_value, load_ours(text)), (document, text))
        self.assertGreater(lenient, 100)


if __name__ == "__main__":
    DRIVER = sys.argv.pop(1)
    unittest.main()

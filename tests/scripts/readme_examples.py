"""Runs the examples of the README as they stand, so that the README stays true.

An example is every fenced code block right after a line "<!-- example: NAME -->", joined in the
order of the README; "sh" blocks run with bash -eu -o pipefail in the source folder (where a
reader runs scripts/serve), "python" blocks with this interpreter. A comment "# prints: TEXT"
says that the example's standard output has the line TEXT, whole, at that point: the lines must
come in that order. As a reader may, the test runs each example twice in a row in the same home,
per-user directory and temporary folder, the Python one after the HTTP one. Those are throw-away
folders; the servers started use the build tree as it is (TAVO_SKIP_SETUP=1).

Run as: readme_examples.py NAME. Environment (set by CTest): TAVO_SOURCE_DIR, TAVO_BUILD_DIR.
"""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ["TAVO_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "jsonadapter", "server"))
from server_process import sanitizer_report  # noqa: E402

BUILD_DIR = os.environ["TAVO_BUILD_DIR"]
MARKER = re.compile(r"^<!-- example: ([\w-]+) -->$")
FENCE = re.compile(r"^```(\w*)$")
PRINTS = re.compile(r"#\s*prints:\s*(.+?)\s*$")
# Sanitizer builds are slow; the example's own waits are bounded by scripts/serve.
TIMEOUT = 600


def examples(readme_text):
    """{name: (language, code)} of the marked blocks of readme_text."""
    found = {}
    lines = readme_text.splitlines()
    i = 0
    while i < len(lines):
        marker = MARKER.match(lines[i])
        i += 1
        if not marker:
            continue
        fence = FENCE.match(lines[i]) if i < len(lines) else None
        if not fence:
            raise ValueError("line %d: no code block after the example marker" % (i + 1))
        end = lines.index("```", i + 1)
        language, code = found.get(marker.group(1), (fence.group(1), ""))
        if language != fence.group(1):
            raise ValueError("line %d: example %s in two languages" % (i + 1, marker.group(1)))
        found[marker.group(1)] = (language, code + "\n".join(lines[i + 1:end]) + "\n")
        i = end + 1
    return found


def missing_prints(code, output):
    """The "# prints:" lines of code that output does not have, whole and in their order."""
    missing, lines, position = [], output.splitlines(), 0
    for line in code.splitlines():
        expected = PRINTS.search(line)
        if not expected:
            continue
        try:
            position = lines.index(expected.group(1), position) + 1
        except ValueError:
            missing.append(expected.group(1))
    return missing


class Example(unittest.TestCase):
    name = None
    # The examples each test runs, in order, in the same folders.
    RUNS = {"http": ["http", "http"], "python": ["http", "python", "python"]}

    def setUp(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            self.examples = examples(f.read())
        self.tmp = tempfile.mkdtemp(prefix="tavo-readme-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.server_pids = []
        self.addCleanup(self.stop_leftovers)
        home = os.path.join(self.tmp, "home")
        os.mkdir(home)
        self.env = dict(os.environ, HOME=home, TMPDIR=self.tmp,
                        TAVO_HOME=os.path.join(self.tmp, "tavo"),
                        GNUPGHOME=os.path.join(self.tmp, "gnupg"), TAVO_SKIP_SETUP="1",
                        TAVO_BUILD_DIR=BUILD_DIR, PYTHONPATH=os.path.join(BUILD_DIR, "python"))
        os.mkdir(self.env["GNUPGHOME"], 0o700)
        # As for a user: the engine's default mode.
        self.env.pop("TAVO_ENGINE_OPENPGP", None)

    def stop_leftovers(self):
        """Ends what a failed example may have left: servers it started, gpg agents."""
        for pid in self.server_pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for socket in glob.glob(os.path.join(self.tmp, "**", "S.gpg-agent"), recursive=True):
            subprocess.run(["gpgconf", "--homedir", os.path.dirname(socket), "--kill",
                            "gpg-agent"], env=self.without_preload(), timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def without_preload(self):
        # GnuPG runs without the sanitizer runtime that the module's tests preload.
        return {k: v for k, v in self.env.items() if k != "LD_PRELOAD"}

    def run_example(self, name, run):
        language, code = self.examples[name]
        if language == "sh":
            command = ["bash", "-eu", "-o", "pipefail", "-c", code]
            cwd, env = SOURCE_DIR, self.without_preload()
        else:
            # The sanitizer runtime must be loaded into this interpreter, not into the programs
            # the example starts.
            command = [sys.executable, "-c",
                       "import os; os.environ.pop('LD_PRELOAD', None); exec(compile("
                       "open(os.environ['TAVO_README_EXAMPLE']).read(), 'README.md', 'exec'))"]
            script = os.path.join(self.tmp, "example.py")
            with open(script, "w") as f:
                f.write(code)
            cwd, env = self.tmp, dict(self.env, TAVO_README_EXAMPLE=script)
        proc = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=TIMEOUT)
        pids = [int(pid) for pid in re.findall(r"^Process id: (\d+)$", proc.stdout, re.MULTILINE)]
        self.server_pids += pids
        report = "run %d, example %s: exit code %d\n--- stdout\n%s--- stderr\n%s" % (
            run, name, proc.returncode, proc.stdout, proc.stderr)
        self.assertEqual(proc.returncode, 0, report)
        self.assertEqual(missing_prints(code, proc.stdout), [], report)
        # The servers it started were told to shut down: once they are gone, nothing of a
        # sanitizer may stand in their standard error.
        deadline = time.monotonic() + 60
        while any(os.path.exists("/proc/%d/fd/0" % pid) for pid in pids):
            self.assertLess(time.monotonic(), deadline, "a server still runs")
            time.sleep(0.05)
        for errors in glob.glob(os.path.join(self.tmp, "**", "json-server-adapter.stderr"),
                                recursive=True):
            with open(errors, errors="replace") as f:
                text = f.read()
            self.assertIsNone(sanitizer_report(text), text)

    def test_example(self):
        for run, name in enumerate(self.RUNS[self.name], 1):
            self.run_example(name, run)


if __name__ == "__main__":
    Example.name = sys.argv[1]
    unittest.main(argv=sys.argv[:1])

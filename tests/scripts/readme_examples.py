"""Runs an example of the README as it stands, so that the README stays true.

An example is every fenced code block right after a line "<!-- example: NAME -->", joined in the
order of the README; "sh" blocks run with bash -eu -o pipefail in the source folder (where a
reader runs scripts/serve), "python" blocks with this interpreter. A comment "# prints: TEXT"
says the example's standard output shows TEXT at that point: the texts must come in that order.
The example runs with a throw-away per-user directory, home and temporary folder; the server
it starts uses the build tree as it is (TAVO_SKIP_SETUP=1).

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
    """The "# prints:" texts of code that output does not show in their order."""
    missing, position = [], 0
    for line in code.splitlines():
        expected = PRINTS.search(line)
        if not expected:
            continue
        found = output.find(expected.group(1), position)
        if found < 0:
            missing.append(expected.group(1))
        else:
            position = found + len(expected.group(1))
    return missing


class Example(unittest.TestCase):
    name = None

    def setUp(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            self.language, self.code = examples(f.read())[self.name]
        self.tmp = tempfile.mkdtemp(prefix="tavo-readme-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.addCleanup(self.stop_leftovers)
        self.tavo_home = os.path.join(self.tmp, "tavo")
        home = os.path.join(self.tmp, "home")
        os.mkdir(home)
        self.env = dict(os.environ, HOME=home, TMPDIR=self.tmp, TAVO_HOME=self.tavo_home,
                        GNUPGHOME=os.path.join(self.tmp, "gnupg"), TAVO_SKIP_SETUP="1",
                        TAVO_BUILD_DIR=BUILD_DIR, PYTHONPATH=os.path.join(BUILD_DIR, "python"))
        os.mkdir(self.env["GNUPGHOME"], 0o700)
        # As for a user: the engine's default mode.
        self.env.pop("TAVO_ENGINE_OPENPGP", None)

    def stop_leftovers(self):
        """Ends what a failed example may have left: servers it started, gpg agents."""
        for pid in getattr(self, "server_pids", []):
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

    def test_example(self):
        if self.language == "sh":
            command = ["bash", "-eu", "-o", "pipefail", "-c", self.code]
            cwd, env = SOURCE_DIR, self.without_preload()
        else:
            # The sanitizer runtime must be loaded into this interpreter, not into the programs
            # the example starts.
            command = [sys.executable, "-c",
                       "import os; os.environ.pop('LD_PRELOAD', None); exec(compile("
                       "open(os.environ['TAVO_README_EXAMPLE']).read(), 'README.md', 'exec'))"]
            script = os.path.join(self.tmp, "example.py")
            with open(script, "w") as f:
                f.write(self.code)
            cwd, env = self.tmp, dict(self.env, TAVO_README_EXAMPLE=script)
        proc = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=TIMEOUT)
        self.server_pids = [int(pid) for pid in re.findall(r"^Process id: (\d+)$", proc.stdout,
                                                            re.MULTILINE)]
        report = "exit code %d\n--- stdout\n%s--- stderr\n%s" % (proc.returncode, proc.stdout,
                                                                  proc.stderr)
        self.assertEqual(proc.returncode, 0, report)
        self.assertEqual(missing_prints(self.code, proc.stdout), [], report)
        # The servers it started were told to shut down: once they are gone, nothing of a
        # sanitizer may stand in their standard error.
        deadline = time.monotonic() + 60
        while any(os.path.exists("/proc/%d/fd/0" % pid) for pid in self.server_pids):
            self.assertLess(time.monotonic(), deadline, "a server still runs")
            time.sleep(0.05)
        errors = os.path.join(self.tavo_home, "json-server-adapter.stderr")
        if os.path.exists(errors):
            with open(errors, errors="replace") as f:
                text = f.read()
            self.assertIsNone(sanitizer_report(text), text)


if __name__ == "__main__":
    Example.name = sys.argv[1]
    unittest.main(argv=sys.argv[:1])

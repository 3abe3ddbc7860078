"""scripts/serve against the built tree as it is (TAVO_SKIP_SETUP=1): what it prints, the server
it leaves running, the server it does not start a second time, and the reason when it cannot
start. Each test has a per-user directory of its own; servers bind free ports.

Run as: serve_test.py <TestClass>. Environment (set by CTest): TAVO_SOURCE_DIR, TAVO_BUILD_DIR.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["TAVO_SOURCE_DIR"], "tests", "jsonadapter", "server"))
from server_process import Server, holders_of, sanitizer_report  # noqa: E402

SERVE = os.path.join(os.environ["TAVO_SOURCE_DIR"], "scripts", "serve")
PROGRAM = os.path.join(os.environ["TAVO_BUILD_DIR"], "jsonadapter", "server", "json-server-adapter")


class ServeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tavo-serve-test-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.home = os.path.join(self.tmp, "home")
        self.env = dict(os.environ, TAVO_HOME=self.home, TAVO_SKIP_SETUP="1")

    def serve(self, *args, **kwargs):
        """(exit code, stdout, stderr) of one run of scripts/serve."""
        proc = subprocess.run([SERVE, *args], env=self.env, cwd=self.tmp, capture_output=True,
                              text=True, timeout=120, **kwargs)
        return proc.returncode, proc.stdout, proc.stderr

    def token_file(self):
        with open(os.path.join(self.home, "json-token")) as f:
            return json.load(f)

    def started(self, out):
        """The server that scripts/serve reports in its last lines: a client of it, and its
        process id. The server is stopped after the test."""
        entry = self.token_file()
        client = Server(start=False)
        client.port, client.token = entry["port"], entry["security_token"]
        self.addCleanup(self.shutdown, client)  # whatever the checks below say
        lines = out.splitlines()[-4:]
        self.assertEqual(lines[:2], [
            "Address: 127.0.0.1, port %d (JSON-RPC at http://127.0.0.1:%d/ja/0.1/callFunction)"
            % (entry["port"], entry["port"]),
            "Token file: %s" % os.path.join(self.home, "json-token")], out)
        pid = int(re.fullmatch(r"Process id: (\d+)", lines[2]).group(1))
        self.assertEqual(lines[3], 'To stop it: call the method "shutdown", or kill %d.' % pid)
        self.assertEqual(os.path.realpath("/proc/%d/exe" % pid), os.path.realpath(PROGRAM))
        return client, pid

    @staticmethod
    def shutdown(client):
        try:
            client.call("shutdown")
        except OSError:  # not running
            pass
        client.close()

    def end(self, client, pid):
        """Stops the server with "shutdown" (it is not our child: wait for it to go) and checks
        its standard error."""
        self.shutdown(client)
        deadline = time.monotonic() + 60
        while os.path.exists("/proc/%d/fd/0" % pid):  # a zombie has no descriptors left
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                self.fail("the server did not end after shutdown")
            time.sleep(0.05)
        with open(os.path.join(self.home, "json-server-adapter.stderr"), errors="replace") as f:
            errors = f.read()
        self.assertIsNone(sanitizer_report(errors), errors)


class Start(ServeTest):
    def test_reports_the_server_and_starts_no_second_one(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        with open(write_end, "wb") as inherited:
            code, out, err = self.serve("-s", "0", "-e", "0", pass_fds=[inherited.fileno()])
        self.assertEqual(code, 0, err)
        client, pid = self.started(out)
        self.assertEqual(client.result("version")["return"][:7], "3.22.5 ")
        self.assertEqual(holders_of(read_end, exclude=os.getpid()), [],
                         "processes that still hold the descriptor scripts/serve inherited")

        # While it answers to the token, a second run starts nothing: the token file stays.
        before = self.token_file()
        code, out, err = self.serve("-s", "0", "-e", "0")
        self.assertEqual(code, 0, err)
        self.assertIn("A server already answers to the token of %s; not starting another."
                      % os.path.join(self.home, "json-token"), out)
        self.assertEqual(self.token_file(), before)
        self.end(client, pid)

        # A token file that no server answers to any more is no reason not to start.
        code, out, err = self.serve("-s", "0", "-e", "0")
        self.assertEqual(code, 0, err)
        client, second = self.started(out)
        self.assertNotEqual(self.token_file()["security_token"], before["security_token"])
        self.assertNotEqual(second, pid)
        self.end(client, second)


class Failure(ServeTest):
    def test_prints_the_servers_reason_and_exits_1(self):
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen()
            port = held.getsockname()[1]
            code, out, err = self.serve("-s", str(port), "-e", str(port))
        self.assertEqual(code, 1, out)
        self.assertIn('"Cannot bind to a port between %d and %d."' % (port, port), err)
        self.assertFalse(os.path.exists(os.path.join(self.home, "json-token")))

    def test_an_unusable_per_user_directory_is_one_line_and_exit_1(self):
        # Made of a regular file, so that not even root can write there.
        blocker = os.path.join(self.tmp, "file")
        with open(blocker, "w"):
            pass
        for home, reason in [(blocker, "File exists"),
                             (os.path.join(blocker, "tavo"), "Not a directory")]:
            with self.subTest(home=home):
                self.env["TAVO_HOME"] = home
                code, out, err = self.serve("-s", "0", "-e", "0")
                self.assertEqual(code, 1, out + err)
                self.assertEqual(err.splitlines(), [
                    "json-server-adapter did not start: the per-user directory %s cannot be"
                    " written (%s: %s)." % (home, home, reason)], err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], defaultTest=sys.argv[1:])

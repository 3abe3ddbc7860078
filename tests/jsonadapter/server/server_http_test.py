"""json-server-adapter as a program: command line, exit codes, token file, endpoint, static files,
events, sessions, version, debug console and shutdown, through Python's http.client and curl.

Run one test class per CTest test: server_http_test.py <ClassName>. Every server runs with its
own per-user directory (TAVO_HOME) on a free port (-s 0 -e 0); see server_process.py.
"""

import json
import os
import re
import resource
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from server_process import ENDPOINT, PROGRAM, Server, holders_of, sanitizer_report

WRONG_TOKEN = "Invalid request: Wrong security token."

# Methods of the table, for the tests that must hold for every method. When the server describes
# its table in /Tavo_functions.js, the names come from there instead.
KNOWN_METHODS = [
    "get_languagelist", "config_passive_mode", "key_reset_all_own_keys", "myself",
    "pollForEvents", "create_session", "close_session", "serverVersion", "version",
    "testMessageToSend", "shutdown",
]


def run_program(args, env=None, cwd=None, input=None, timeout=60):
    """(exit code, stdout, stderr) of one run of the program."""
    proc = subprocess.run([PROGRAM, *args], env=env, cwd=cwd, input=input, capture_output=True,
                          timeout=timeout)
    out = proc.stdout.decode(errors="replace")
    err = proc.stderr.decode(errors="replace")
    report = sanitizer_report(err)
    if report:
        raise AssertionError("sanitizer report: " + report + "\n" + err)
    return proc.returncode, out, err


def table_methods(server):
    """The method names of the server's table: from /Tavo_functions.js when it lists them,
    else KNOWN_METHODS."""
    status, _, body = server.request(b"", method="GET", target="/Tavo_functions.js")
    text = body.decode(errors="replace")
    start = text.find("[", text.find("Tavo_functions"))
    if status != 200 or "Tavo_functions" not in text or start < 0:
        return KNOWN_METHODS
    entries, _ = json.JSONDecoder().raw_decode(text[start:])
    return [e["name"] for e in entries if not e.get("separator")]


def message(shortmsg):
    return {"dir": 1, "shortmsg": shortmsg, "from": {"address": "alice@example.org"}}


class ServerTest(unittest.TestCase):
    """Servers made by self.server() are stopped (exit code 0) and removed after the test."""

    def setUp(self):
        self.servers = []
        self.tmp = tempfile.mkdtemp(prefix="tavo-server-test-")

    def tearDown(self):
        for s in self.servers:
            s.cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def server(self, *args, **kwargs):
        s = Server(*args, **kwargs)
        self.servers.append(s)
        return s

    def stop(self, server):
        self.assertEqual(server.stop(), 0, server.read_stderr())

    def env(self, **extra):
        env = dict(os.environ, TAVO_HOME=os.path.join(self.tmp, "home"))
        env.update(extra)
        return env

    def assertError(self, answer, code, message=None, id=None):
        self.assertIn("error", answer, answer)
        self.assertEqual(answer["error"]["code"], code, answer)
        if message is not None:
            self.assertEqual(answer["error"]["message"], message, answer)
        if id is not None:
            self.assertEqual(answer["id"], id, answer)


class Options(ServerTest):
    def test_help_and_version_print_and_start_no_log(self):
        for option, expected in (("--help", "Program options for the JSON Server Adapter"),
                                 ("-h", "--client-timeout"),
                                 ("--version", "Tavo JSON Adapter.\n\tversion 3.22.5 "),
                                 ("-v", "\tTavo protocol version 3.3\n\n")):
            with self.subTest(option):
                logfile = os.path.join(self.tmp, "log")
                code, out, err = run_program([option, "-l", logfile], env=self.env(), cwd=self.tmp)
                self.assertEqual(code, 0, err)
                self.assertIn(expected, out)
                self.assertEqual(err, "")
                self.assertFalse(os.path.exists(logfile))

    def test_parse_errors(self):
        for args in (["--bogus"], ["--debug"], ["-s", "70000"], ["--start-port", "65536"],
                     ["--client-timeout", "soon"], ["-s"]):
            with self.subTest(args):
                code, out, err = run_program(args, env=self.env())
                self.assertEqual(code, 2, err)
                self.assertTrue(err.startswith("Cannot parse command line: "), err)
                self.assertIn("\n\nProgram options for the JSON Server Adapter", err)

    def test_busy_port(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = str(busy.getsockname()[1])
            line = 'Inner exception caught in main(): "Cannot bind to a port between %s and %s."' % (port, port)
            code, _, err = run_program(["-s", port, "-e", port, "-D"], env=self.env())
            self.assertEqual((code, err.strip()), (1, line))
            # Detached: the launching process waits for the outcome and reports it.
            code, _, _ = run_program(["-s", port, "-e", port], env=self.env())
            self.assertEqual(code, 1)

    def test_port_range_errors(self):
        code, _, err = run_program(["-s", "5000", "-e", "4999", "-D"], env=self.env())
        self.assertEqual(code, 1)
        self.assertIn('"Cannot bind to a port between 5000 and 4999."', err)
        # An end above 65535 ends the range at 65535 instead of wrapping to port 0, which would
        # bind any free port.
        with socket.socket() as busy:
            try:
                busy.bind(("127.0.0.1", 65535))
            except OSError:
                self.skipTest("port 65535 is taken by someone else")
            busy.listen()
            code, _, err = run_program(["-s", "65535", "-e", "65600", "-D"], env=self.env())
            self.assertEqual(code, 1)
            self.assertIn('"Cannot bind to a port between 65535 and 65600."', err)

    def test_soft_limit_on_open_files_is_raised_to_the_hard_limit(self):
        def lower_soft_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 256))

        s = self.server(preexec_fn=lower_soft_limit)
        with open("/proc/%d/limits" % s.proc.pid) as f:
            line = next(l for l in f if l.startswith("Max open files"))
        self.assertEqual(line.split()[3:5], ["256", "256"], line)
        self.stop(s)

    def test_no_per_user_directory(self):
        code, _, err = run_program(["-s", "0", "-e", "0", "-D"], env=self.env(TAVO_HOME_NULL="1"))
        self.assertEqual(code, 1)
        self.assertEqual(err.strip(), 'Inner exception caught in main(): "per_user_directory() fails."')

    def test_detached_start_exits_0_once_serving(self):
        env = self.env()
        logfile = os.path.join(self.tmp, "server.log")
        # A descriptor the launching process inherits, such as a pipe that its caller reads to
        # the end: the detached server must not keep it open.
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        with open(write_end, "wb") as inherited:
            proc = subprocess.run([PROGRAM, "-s", "0", "-e", "0", "-l", logfile], env=env,
                                  pass_fds=[inherited.fileno()], capture_output=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""))
        # The token file is there when the launching process ends, and the server answers.
        with open(os.path.join(env["TAVO_HOME"], "json-token")) as f:
            token = json.load(f)
        server = Server(start=False)
        self.servers.append(server)
        server.port, server.token = token["port"], token["security_token"]

        def stop_if_running():
            try:
                server.call("shutdown")
            except OSError:
                pass
        self.addCleanup(stop_if_running)
        self.assertEqual(server.result("version")["return"][:7], "3.22.5 ")
        self.assertEqual(holders_of(read_end, exclude=os.getpid()), [],
                         "processes that still hold the inherited pipe")
        # The descriptors the server opened itself, its log file among them, stay open.
        with open(logfile) as f:
            self.assertIn("Bound to port %d" % token["port"], f.read())
        server.call("shutdown")
        server.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", token["port"]), timeout=1).close()
            except ConnectionRefusedError:
                return
            time.sleep(0.05)
        self.fail("the detached server still accepts connections after shutdown")


class TokenFile(ServerTest):
    def test_text_modes_and_address(self):
        home = os.path.join(self.tmp, "home")
        os.mkdir(home, 0o755)
        os.chmod(home, 0o755)
        s = self.server(env={"TAVO_HOME": home})
        path = os.path.join(home, "json-token")
        with open(path) as f:
            text = f.read()
        token = s.token
        self.assertEqual(len(token), 39)
        self.assertEqual(token[19], "_")
        self.assertRegex(token, r"^[0-9A-Za-z]{19}_[0-9A-Za-z]{19}$")
        self.assertEqual(text, '{\n    "address" : "127.0.0.1",\n    "port" : %d,\n'
                               '    "path" : "/ja/0.1/",\n    "security_token" : "%s"\n}\n'
                         % (s.port, token))
        self.assertNotEqual(s.port, 0)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(home).st_mode), 0o700)
        # Bound to the loopback address only.
        listening = []
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                address, port = local.split(":")
                if int(port, 16) == s.port and state == "0A":
                    listening.append(address)
        self.assertEqual(listening, ["0100007F"])
        self.stop(s)
        log = s.read_log()
        self.assertIn("Bound to port %d, sec_token=\"***\"." % s.port, log)

    def test_each_start_makes_a_new_token(self):
        a = self.server()
        first = a.token
        self.stop(a)
        b = self.server(env={"TAVO_HOME": a.home})
        self.assertNotEqual(b.token, first)
        self.assertError(b.call("version", token=first), -32600, WRONG_TOKEN)
        self.stop(b)


class Security(ServerTest):
    def test_every_method_refuses_missing_and_wrong_tokens(self):
        s = self.server()
        calls_before = s.engine_calls()
        token = s.token
        flipped = token[:5] + ("A" if token[5] != "A" else "B") + token[6:]
        wrong_tokens = [None, "", flipped, token + "x", token[:-1], 5, [token]]
        s.secrets.append(flipped)
        for method in table_methods(s):
            for wrong in wrong_tokens:
                request = {"jsonrpc": "2.0", "id": 7, "method": method, "params": []}
                if wrong is not None:
                    request["security_token"] = wrong
                answer = s.rpc(request)
                self.assertError(answer, -32600, WRONG_TOKEN)
                self.assertEqual(answer["error"]["data"], request)
        self.assertEqual(s.engine_calls(), calls_before)
        self.assertEqual(s.result("version")["return"][:7], "3.22.5 ")  # "shutdown" was refused
        self.stop(s)
        log = s.read_log()
        self.assertIn('sec_token="***" (len=39) is unequal to "***" (len=39)!', log)
        self.assertIn('sec_token="***" (len=39) is unequal to "***" (len=40)!', log)
        self.assertIn('sec_token="***" (len=39) is unequal to "***" (len=0)!', log)

    def test_passphrases_reach_no_log_line_in_any_form(self):
        s = self.server()
        core = "pw-7Qx9Zk"  # what no line may hold, whatever surrounds it
        forms = [b'"%s-\xc3\xa4"' % core.encode(),              # valid UTF-8
                 b'"%s-\xe4"' % core.encode(),                   # Latin-1: quoted by the UTF-8 check
                 b'["%s"]' % core.encode(),                        # in an array: quoted by the type check
                 b'{"p": "%s"}' % core.encode(),                   # in an object
                 b'[[{"p": ["%s\xff"]}]]' % core.encode()]        # nested, not UTF-8 either
        requests = []
        for form in forms:
            for method, before in (("config_passphrase", b""), ("config_passphrase_for_new_keys", b"true, ")):
                for extra in (b"", b", 1"):  # one element too many
                    params = b"[" + before + form + extra + b"]"
                    requests.append(b'{"jsonrpc": "2.0", "id": 1, "method": "%s", "security_token": "%s", '
                                    b'"params": %s}' % (method.encode(), s.token.encode(), params))
                    # Without the token, and with the method named twice.
                    requests.append(b'{"jsonrpc": "2.0", "method": "%s", "params": %s}' % (method.encode(), params))
                    requests.append(b'{"jsonrpc": "2.0", "method": "version", "method": "%s", "security_token": '
                                    b'"%s", "params": %s}' % (method.encode(), s.token.encode(), params))
        for body in requests:
            status, _, _ = s.request(body)
            self.assertEqual(status, 200)
            self.assertNotIn(core, s.read_log(), body)
        self.stop(s)
        self.assertIn('method_name="config_passphrase_for_new_keys"', s.read_log())
        self.assertNotIn(core, s.read_log() + s.read_stderr())


class Endpoint(ServerTest):
    def test_bodies_that_are_no_request(self):
        s = self.server()
        status, ctype, body = s.request(b"")
        self.assertEqual((status, ctype), (200, "text/plain"))
        self.assertEqual(json.loads(body)["error"], {"code": -32603, "message": "ZERO size request"})
        self.assertEqual(json.loads(body)["id"], -42)
        prefix = "request body is not a JSON object. js::read() returned"
        for text, digit in (('[{"jsonrpc": "2.0"}]', "1"), ('"text"', "1"), ("no json", "0"),
                            ('{"jsonrpc": "2.0", "method": "shutdown", "security_token": "%s"' % s.token, "0"),
                            ("[" * (1 << 20), "0"), ("[" * (10 << 20), "0")):
            with self.subTest(text[:30]):
                answer = json.loads(s.request(text)[2])
                self.assertError(answer, -32700, prefix + digit, id=42)
                self.assertEqual(answer["error"]["data"], text)
                # The connection goes on.
                self.assertEqual(s.result("version")["return"][:7], "3.22.5 ")
        log = s.read_log()
        self.assertIn("Data: %d bytes, not a JSON object." % (10 << 20), log)
        self.assertNotIn("[[[[[[[[", log)
        self.stop(s)

    def test_utf8_query_part_get_and_content_type(self):
        s = self.server()
        body = ('{"jsonrpc": "2.0", "id": 3, "security_token": "%s", "method": "close_session",'
                ' "params": ["a\xff"]}' % s.token).encode("latin-1")
        status, ctype, text = s.request(body)
        self.assertEqual((status, ctype), (200, "text/plain"))
        answer = json.loads(text.decode("utf-8", errors="surrogateescape"))
        self.assertError(answer, -32603, id=3)
        self.assertIn("Illegal UTF-8 string", answer["error"]["message"])
        # The pattern matches the whole target: a query part is another target.
        status, _, _ = s.request(json.dumps({"jsonrpc": "2.0"}), target=ENDPOINT + "?x=1")
        self.assertEqual(status, 404)
        # GET with a body is a request like POST; the dots of the path match any character.
        request = json.dumps({"jsonrpc": "2.0", "id": 4, "method": "version", "security_token": s.token})
        for method, target in (("GET", ENDPOINT), ("POST", "/ja/0x1/callFunction")):
            status, ctype, text = s.request(request, method=method, target=target)
            self.assertEqual((status, ctype), (200, "text/plain"))
            self.assertEqual(json.loads(text)["id"], 4)
        # An unknown method is a JSON-RPC error, still with status 200.
        self.assertError(s.call("Other"), -32601, 'Method "Other" is unknown to me.')
        out = subprocess.run(["curl", "-s", "-i", "--data-binary", request,
                              "http://127.0.0.1:%d%s" % (s.port, ENDPOINT)],
                             capture_output=True, check=True).stdout.decode()
        self.assertRegex(out, r"^HTTP/1.1 200 OK\r\n")
        self.assertIn("Content-Type: text/plain\r\n", out)
        self.stop(s)

    def test_every_answer_is_utf8(self):
        s = self.server()
        token = s.token.encode()
        # Each maximal ill-formed part becomes one U+FFFD, as Python's own decoder does it; the
        # last text is well-formed and comes back as it is.
        bad = [b"\xff", b"\xe4", b"\xc3", b"\xe2\x82", b"\xf0\x9f\x98", b"\xed\xa0\x80", b"\xc0\xaf",
               b"\xf4\x90\x80\x80", b"\x80\xbf", b"ok \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"]
        for octets in bad:
            text = b"a" + octets + b"z"
            expected = text.decode("utf-8", errors="replace")
            # (body, where the answer holds the text, what it holds there)
            cases = [
                (b'{"jsonrpc": "2.0", "method": "%s", "security_token": "%s"}' % (text, token),
                 lambda a: a["error"]["message"], 'Method "%s" is unknown to me.' % expected),
                (b'{"jsonrpc": "2.0", "method": "nope", "params": ["%s"], "security_token": "%s"}' % (text, token),
                 lambda a: a["error"]["data"]["params"][0], expected),
                (b'{"jsonrpc": "2.0", "method": "version", "%s": 1}' % text,
                 lambda a: list(a["error"]["data"])[2], expected),
                (b'[1, "%s"' % text, lambda a: a["error"]["data"], '[1, "%s"' % expected),
            ]
            for body, where, value in cases:
                with self.subTest(body=body):
                    reply = s.request(body)[2]
                    answer = json.loads(reply.decode("utf-8"))  # strict: fails on any invalid octet
                    self.assertEqual(where(answer), value)
        self.stop(s)


class StaticFiles(ServerTest):
    def setUp(self):
        super().setUp()
        self.html = os.path.join(self.tmp, "html")
        os.mkdir(self.html)
        for name, data in (("index.html", b"<html>index</html>"), ("interactive.js", b"// js"),
                           ("json-test.ico", b"\x00\x01ico")):
            with open(os.path.join(self.html, name), "wb") as f:
                f.write(data)
        # Beside the HTML directory: must never be reachable.
        with open(os.path.join(self.tmp, "x"), "w") as f:
            f.write("outside")

    def curl(self, port, target, *extra):
        out = subprocess.run(["curl", "-s", "--path-as-is", "-o", "/dev/stdout", "-w",
                              "\n%{http_code} %{content_type}", *extra,
                              "http://127.0.0.1:%d%s" % (port, target)],
                             capture_output=True, check=True).stdout
        body, _, tail = out.rpartition(b"\n")
        code, _, ctype = tail.decode().partition(" ")
        return int(code), ctype, body

    def test_the_four_files_only(self):
        s = self.server("-H", self.html)
        self.assertEqual(self.curl(s.port, "/"), (200, "text/html", b"<html>index</html>"))
        self.assertEqual(self.curl(s.port, "/", "--data", "x"), (200, "text/html", b"<html>index</html>"))
        self.assertEqual(self.curl(s.port, "/interactive.js"), (200, "text/javascript", b"// js"))
        self.assertEqual(self.curl(s.port, "/favicon.ico"),
                         (200, "image/vnd.microsoft.icon", b"\x00\x01ico"))
        for target in ("/index.html", "/../index.html", "/%2e%2e/x", "//etc/passwd", "/../x",
                       "/?x", "/interactive.js?x", "/json-test.ico"):
            with self.subTest(target):
                self.assertEqual(self.curl(s.port, target)[0], 404)
        self.assertEqual(self.curl(s.port, "/jquery.js")[0], 500)
        self.assertEqual(self.curl(s.port, "/Tavo_functions.js")[:2], (200, "text/javascript"))
        self.stop(s)
        self.assertIn('OnOtherRequest: Internal error caused by path "/jquery.js".  what:'
                      "Could not open the file: " + os.path.join(self.html, "jquery-2.2.0.min.js"),
                      s.read_log())

    def test_only_regular_files_are_served(self):
        # A FIFO would block the connection's thread for good; a device or directory is no file
        # either. Each is answered as a missing file.
        os.mkfifo(os.path.join(self.html, "jquery-2.2.0.min.js"))
        os.remove(os.path.join(self.html, "interactive.js"))
        os.mkdir(os.path.join(self.html, "interactive.js"))
        os.remove(os.path.join(self.html, "json-test.ico"))
        os.symlink("/dev/null", os.path.join(self.html, "json-test.ico"))
        s = self.server("-H", self.html)
        for target, name in (("/jquery.js", "jquery-2.2.0.min.js"), ("/interactive.js", "interactive.js"),
                             ("/favicon.ico", "json-test.ico")):
            with self.subTest(target):
                self.assertEqual(self.curl(s.port, target, "--max-time", "20")[0], 500)
        self.assertEqual(self.curl(s.port, "/")[:2], (200, "text/html"))
        self.stop(s)
        log = s.read_log()
        for name in ("jquery-2.2.0.min.js", "interactive.js", "json-test.ico"):
            self.assertIn("what:Could not open the file: " + os.path.join(self.html, name), log)

    def test_no_html(self):
        s = self.server("-H", self.html, "--no-html")
        for target in ("/", "/favicon.ico", "/Tavo_functions.js", "/jquery.js"):
            with self.subTest(target):
                self.assertEqual(self.curl(s.port, target)[0], 404)
        self.assertEqual(s.result("version")["return"][:7], "3.22.5 ")
        self.stop(s)


def process_status(pid, field):
    """A field of /proc/<pid>/status in bytes (VmHWM, VmRSS)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


class Memory(ServerTest):
    """A request's cost in memory, from the server's own peak (VmHWM), and in log lines."""

    SIZE = 64 << 20  # large enough to dominate the server's few megabytes, quick to send
    SHAPE_SIZE = 16 << 20  # the shapes that cost many times their size unless bounded

    def shapes(self):
        """(name, body bytes made on demand for a token, expected error code or None for a
        result)."""
        big = b"x" * self.SIZE
        n = self.SHAPE_SIZE
        head = b'{"jsonrpc": "2.0", "id": 1, "method": "version", "params": ['

        def with_token(token, rest):
            return b'{"jsonrpc": "2.0", "id": 1, "security_token": "%s", "method": %s' % (token.encode(), rest)

        def dense(item):
            return lambda token: head + item * (n // len(item)) + b"0]}"

        return [
            ("without token", lambda token: head + b'"%s"]}' % big, -32600),
            ("unknown method", lambda token: with_token(token, b'"nope", "params": ["%s"]}' % big), -32601),
            ("valid", lambda token: with_token(token, b'"version", "params": [], "pad": "%s"}' % big), None),
            # Values far smaller than their place in memory, without the token.
            ("dense numbers", dense(b"0,"), -32700),
            ("dense empty arrays", dense(b"[],"), -32700),
            ("dense short strings", dense(b'"ab",'), -32700),
            ("many members", lambda token: head + b"{" + b'"a":0,' * (n // 6) + b'"a":0}]}', -32700),
            # Texts that an answer would echo several times over: in its message and its data,
            # as \u escapes, as U+FFFD for each invalid octet.
            ("huge method name", lambda token: with_token(token, b'"%s", "params": []}' % (b"m" * n)), -32601),
            ("huge invalid UTF-8 parameter",
             lambda token: with_token(token, b'"close_session", "params": ["%s"]}' % (b"\xff" * n)), -32603),
            ("control characters", lambda token: head + b'"%s"]}' % (b"\x01" * n), -32600),
            # A method's own copies of its parameters.
            ("close_session with a huge id",
             lambda token: with_token(token, b'"close_session", "params": ["%s"]}' % (b"x" * n)), None),
        ]

    def test_peak_memory_of_a_large_request_stays_within_2_5_times_its_size(self):
        # AddressSanitizer keeps freed memory in quarantine to catch late uses, and returns free
        # pages to the system only now and then: memory that the server no longer holds. Its
        # shadow (an eighth) still counts.
        asan = os.environ.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": asan + (":" if asan else "") +
               "quarantine_size_mb=0:allocator_release_to_os_interval_ms=0"}
        for name, make_body, code in self.shapes():
            with self.subTest(name):
                # A server of its own: memory that an earlier request left resident would hide
                # this one's cost.
                s = self.server(env=env)
                body = make_body(s.token)
                log_size = os.path.getsize(s.logfile)
                # The peak falls back to what is resident now.
                with open("/proc/%d/clear_refs" % s.proc.pid, "w") as f:
                    f.write("5")
                before = process_status(s.proc.pid, "VmHWM")
                status, _, reply = s.request(body)
                peak = process_status(s.proc.pid, "VmHWM")
                self.assertEqual(status, 200)
                self.assertLessEqual(peak - before, 2.5 * len(body),
                                     "%s: peak %d MiB above %d MiB" % (name, (peak - before) >> 20, before >> 20))
                answer = json.loads(reply)
                if code is None:
                    self.assertIn("result", answer)
                else:
                    self.assertEqual(answer["error"]["code"], code)
                    # The answer echoes the request at most once, and quotes only a prefix.
                    self.assertLessEqual(len(reply), len(body) + (16 << 10))
                del body, reply, answer
                # Each request adds lines of a few KiB to the Debug log, not its size again.
                self.assertLess(os.path.getsize(s.logfile) - log_size, 64 << 10)
                # Ids of event sessions show by a prefix too.
                if name == "valid":
                    big = "x" * (1 << 20)
                    s.result("pollForEvents", big, 0)
                    s.result("close_session", big)
                    self.assertLess(os.path.getsize(s.logfile) - log_size, 64 << 10)
                self.stop(s)

    def test_values_beyond_the_reading_budget_are_a_parse_error_that_says_why(self):
        s = self.server()
        body = b'{"jsonrpc": "2.0", "id": 1, "method": "version", "params": [' + b"0," * (8 << 20) + b"0]}"
        answer = json.loads(s.request(body)[2])
        self.assertError(answer, -32700, "request body not read: JSON values would take more than %d bytes of memory"
                         % (len(body) + len(body) // 8), id=42)
        self.assertEqual(answer["error"]["data"], body.decode())
        # A small request dense in values still has the fixed room of small requests.
        small = [[i, "ab", {"c": []}] for i in range(20000)]
        self.assertEqual(s.result("version")["return"][:7], "3.22.5 ")
        self.assertError(s.call("close_session", small), -32603)
        self.stop(s)


class Nesting(ServerTest):
    """Requests nested up to the reader's limit of 1,024 levels and far beyond: each is answered
    and the server goes on serving. The deepest ones overflowed the stack of a connection thread in
    sanitizer builds."""

    def test_deep_requests_are_answered(self):
        sys.setrecursionlimit(10000)  # Python's own reader recurses too
        s = self.server()
        for depth in (1000, 1023, 1024, 1025, 1000000):
            for kind, opening, closing in (("arrays", "[", "]"), ("objects", '{"a":', "}")):
                # The request object and its "params" array are two of the levels.
                nested = opening * (depth - 2) + "1" + closing * (depth - 2)
                for token in (s.token, None):
                    with self.subTest(depth=depth, kind=kind, token=token is not None):
                        member = ', "security_token": "%s"' % token if token else ""
                        body = '{"jsonrpc": "2.0", "id": 5, "method": "close_session", "params": [%s]%s}' % (
                            nested, member)
                        answer = json.loads(s.request(body)[2])
                        if depth > 1024:
                            self.assertEqual(answer["error"]["code"], -32700)
                            self.assertEqual(answer["error"]["data"], body)
                        elif token:
                            self.assertEqual(answer["error"]["code"], -32603)
                            self.assertIn("get_value< string > called on", answer["error"]["message"])
                        else:
                            self.assertEqual(answer["error"]["code"], -32600)
                            self.assertEqual(json.dumps(answer["error"]["data"]["params"], separators=(",", ":")),
                                             "[%s]" % nested)
                        self.assertEqual(s.result("version")["return"][:7], "3.22.5 ")
        self.stop(s)


class Events(ServerTest):
    def poll_in_thread(self, server, session, timeout):
        """Starts a poll on its own connection; join() the thread, then read .answer."""
        conn = server.connection()

        def run():
            started = time.monotonic()
            thread.answer = server.call("pollForEvents", session, timeout, conn=conn)
            thread.took = time.monotonic() - started
            conn.close()

        thread = threading.Thread(target=run)
        thread.start()
        return thread

    def test_poll_wakes_on_event_from_another_connection(self):
        s = self.server()
        sid = s.result("create_session")["return"]
        self.assertRegex(sid, r"^[0-9A-Za-z]{6}_[0-9A-Za-z]{6}$")
        # An event before the first poll is not kept for the id.
        s.result("testMessageToSend", message("early"))
        self.assertEqual(s.result("pollForEvents", sid, 0)["return"], [])
        poll = self.poll_in_thread(s, sid, 5)
        time.sleep(0.3)
        s.result("testMessageToSend", message("hello"))
        poll.join()
        self.assertLess(poll.took, 4.5)
        events = poll.answer["result"]["return"]
        self.assertEqual(len(events), 1, events)
        self.assertEqual(list(events[0]), ["method", "request_nr", "thread_id", "params"])
        self.assertEqual(events[0]["method"], "messageToSend")
        self.assertEqual(events[0]["params"][0]["shortmsg"], "hello")
        self.stop(s)

    def test_queued_events_oldest_first_then_wait(self):
        s = self.server()
        sid = s.result("create_session")["return"]
        s.result("pollForEvents", sid, 0)
        for text in ("one", "two", "three"):
            s.result("testMessageToSend", message(text))
        events = s.result("pollForEvents", sid, 5)["return"]
        self.assertEqual([e["params"][0]["shortmsg"] for e in events], ["one", "two", "three"])
        numbers = [e["request_nr"] for e in events]
        self.assertEqual(numbers, [numbers[0], numbers[0] + 1, numbers[0] + 2])
        started = time.monotonic()
        self.assertEqual(s.result("pollForEvents", sid, 1)["return"], [])
        self.assertGreater(time.monotonic() - started, 0.9)
        self.stop(s)

    def test_close_wakes_every_waiting_poll(self):
        s = self.server()
        sid = s.result("create_session")["return"]
        polls = [self.poll_in_thread(s, sid, 30) for _ in range(2)]
        time.sleep(0.5)
        started = time.monotonic()
        self.assertIsNone(s.result("close_session", sid)["return"])
        for poll in polls:
            poll.join(timeout=10)
            self.assertFalse(poll.is_alive())
            self.assertEqual(poll.answer["result"]["return"], [{"queue_close": True}])
        self.assertLess(time.monotonic() - started, 5)
        # Closing an unknown id is answered normally.
        self.assertIsNone(s.result("close_session", "nobody")["return"])
        self.stop(s)

    def test_concurrent_polls_on_one_id_never_hang(self):
        s = self.server()
        sid = s.result("create_session")["return"]
        s.result("pollForEvents", sid, 0)
        conns = [s.connection() for _ in range(3)]
        for round in range(30):
            s.result("testMessageToSend", message("r%d" % round))
            s.result("testMessageToSend", message("s%d" % round))
            answers = [None] * 3
            threads = [threading.Thread(target=lambda i=i: answers.__setitem__(
                i, s.result("pollForEvents", sid, 0, conn=conns[i]))) for i in range(3)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=20)
                self.assertFalse(t.is_alive(), "a poll hangs")
            self.assertEqual(sum(len(a["return"]) for a in answers), 2)
        for c in conns:
            c.close()
        self.stop(s)

    def test_queues_only_for_issued_ids_and_only_while_polled(self):
        s = self.server("--client-timeout", "1")
        closed = [{"queue_close": True}]

        def poll(sid):
            return s.result("pollForEvents", sid, 0)["return"]

        # An id that create_session never returned gets no queue, so it collects nothing.
        self.assertEqual(poll("made_up_id"), closed)
        s.result("testMessageToSend", message("to nobody"))
        self.assertEqual(poll("made_up_id"), closed)

        kept, left, never, waited = (s.result("create_session")["return"] for _ in range(4))
        self.assertEqual(poll(kept), [])
        self.assertEqual(poll(left), [])
        waiting = self.poll_in_thread(s, waited, 6)
        # Past the client timeout (1 s) for the ones not polled; checks run once a second.
        for _ in range(6):
            time.sleep(0.5)
            self.assertEqual(poll(kept), [])
        s.result("testMessageToSend", message("late"))
        self.assertEqual([e["params"][0]["shortmsg"] for e in poll(kept)], ["late"])
        waiting.join()
        self.assertEqual([e["params"][0]["shortmsg"] for e in waiting.answer["result"]["return"]], ["late"])
        self.assertEqual(poll(left), closed)
        self.assertEqual(poll(never), closed)
        s.result("close_session", kept)
        self.assertEqual(poll(kept), closed)
        self.stop(s)

    def test_engine_message_reaches_poller(self):
        s = self.server()
        sid = s.result("create_session")["return"]
        s.result("pollForEvents", sid, 0)
        s.result("myself", {"address": "me@example.org", "username": "Me"})
        poll = self.poll_in_thread(s, sid, 10)
        time.sleep(0.3)
        self.assertEqual(s.result("key_reset_all_own_keys")["return"]["status"], 0)
        poll.join()
        events = poll.answer["result"]["return"]
        self.assertEqual([e["method"] for e in events], ["messageToSend"])
        self.assertEqual(events[0]["params"][0]["shortmsg"], "key reset")
        self.stop(s)


class Registry(ServerTest):
    def test_one_init_per_connection_thread(self):
        s = self.server()
        conns = [s.connection() for _ in range(3)]
        for _ in range(2):
            for i, conn in enumerate(conns):
                answer = s.result("myself", {"address": "u%d@example.org" % i}, conn=conn)
                self.assertEqual(answer["return"]["status"], 0)
        inits = [line for line in s.engine_calls() if line.split()[1:2] == ["init"]]
        self.assertEqual(len(inits), 3, s.engine_calls())
        for conn in conns:
            conn.close()
        self.stop(s)

    def test_every_connection_gets_a_session_of_its_own(self):
        s = self.server()

        def one_call(client_id, method, *params):
            conn = s.connection()
            s.result(method, *params, conn=conn, client_id=client_id)
            conn.close()
            # Time for the connection's thread to end, so that a new thread may take its id.
            time.sleep(0.2)

        for round in range(3):
            one_call("A", "config_passive_mode", True)
            one_call("B", "myself", {"address": "b%d@example.org" % round})
        one_call("C", "config_unencrypted_subject", True)
        one_call("C", "myself", {"address": "c@example.org"})

        def calls_by_session():
            sessions = {}
            for line in s.engine_calls():
                sid, function = line.split()[:2]
                sessions.setdefault(sid, []).append(function)
            return sessions

        sessions = calls_by_session()
        b_sessions = [sid for sid, calls in sessions.items()
                      if "myself" in calls and "config_unencrypted_subject" not in calls]
        self.assertEqual(len(b_sessions), 3, sessions)
        for sid in b_sessions:
            # A fresh session, with nothing of client A replayed on it.
            self.assertEqual(sessions[sid][0], "init", sessions)
            self.assertNotIn("config_passive_mode", sessions[sid], sessions)
        # The next connection of a client that configured gets the client's replay first.
        c_sessions = [calls for calls in sessions.values() if "config_unencrypted_subject" in calls]
        self.assertEqual(c_sessions[-1][:2], ["init", "config_unencrypted_subject"], sessions)
        self.assertIn("myself", c_sessions[-1], sessions)
        # Every connection's session is released when the connection ends.
        deadline = time.monotonic() + 20
        while any(calls[-1] != "release" for sid, calls in calls_by_session().items() if sid != "0"):
            self.assertLess(time.monotonic(), deadline, calls_by_session())
            time.sleep(0.05)
        self.stop(s)

    def test_descriptors_and_memory_return_after_a_burst_of_connections(self):
        # In OpenPGP mode every engine session holds the key database open. Under
        # AddressSanitizer, freed memory waits in quarantine and would look like a leak.
        asan = os.environ.get("ASAN_OPTIONS", "")
        s = self.server(env={"TAVO_ENGINE_OPENPGP": "1",
                             "ASAN_OPTIONS": asan + (":" if asan else "") + "quarantine_size_mb=0"})

        def burst(n=100):
            barrier = threading.Barrier(n)
            errors = []

            def client():
                try:
                    conn = s.connection()
                    s.result("get_languagelist", None, conn=conn)
                    barrier.wait(timeout=60)  # all sessions exist at once
                    conn.close()
                except Exception as e:  # reported below
                    errors.append(repr(e))
                    barrier.abort()

            threads = [threading.Thread(target=client) for _ in range(n)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(errors, [])

        def usage():
            with open("/proc/%d/status" % s.proc.pid) as f:
                status = dict(line.split(":", 1) for line in f)
            return (len(os.listdir("/proc/%d/fd" % s.proc.pid)), int(status["VmRSS"].split()[0]),
                    int(status["Threads"]))

        def settled(level_fds, level_threads):
            """The usage once the connection threads have ended (at most 20 s)."""
            deadline = time.monotonic() + 20
            while True:
                fds, rss, threads = usage()
                if (fds <= level_fds and threads <= level_threads) or time.monotonic() > deadline:
                    return fds, rss
                time.sleep(0.1)

        base_fds, _, base_threads = usage()
        burst()  # the first burst sets up what later ones reuse (allocator arenas, caches)
        level_fds, level_rss = settled(base_fds, base_threads)
        self.assertEqual(level_fds, base_fds)
        for round in range(3):
            burst()
            fds, rss = settled(level_fds, base_threads)
            self.assertEqual(fds, level_fds, "round %d" % round)
            self.assertLess(rss, level_rss + 8 * 1024, "round %d: %d kB after %d kB" % (round, rss, level_rss))
        self.stop(s)

    def test_engine_init_fails(self):
        s = self.server(env={"TAVO_ENGINE_INIT_STATUS": str(0x121)})
        answer = s.call("myself", {"address": "a@example.org"})
        self.assertError(answer, -32603)
        self.assertIn("init() fails: 0x121 ", answer["error"]["message"])
        # Methods without a session still work.
        self.assertEqual(s.result("version")["return"][:7], "3.22.5 ")
        self.stop(s)


class Version(ServerTest):
    CASES = [
        # (file text or None for no file, expected package version or None)
        (None, None),
        ("1.2.3\n", "1.2.3"),
        ('{"package_version": "2.0-beta"}', "2.0-beta"),
        ("{}", None),
        ('{"package_version": null}', None),
        ('  {"package_version": 5}\n', '{"package_version": 5}'),
        ('"7.0"', '"7.0"'),
        ("", ""),
        (" \t\n", ""),
    ]

    def work_dir(self, text):
        cwd = tempfile.mkdtemp(dir=self.tmp)
        if text is not None:
            with open(os.path.join(cwd, "PackageVersion"), "w") as f:
                f.write(text)
        return cwd

    def test_version_option(self):
        for text, expected in self.CASES:
            with self.subTest(text):
                code, out, err = run_program(["--version"], env=self.env(), cwd=self.work_dir(text))
                self.assertEqual(code, 0, err)
                line = out.splitlines()[1]
                suffix = "" if expected is None else '. package_version="%s" ' % expected
                self.assertRegex(line, r'^\tversion 3\.22\.5 "[^"]+"%s$' % re.escape(suffix))

    def test_server_version_method(self):
        for text, expected in self.CASES[:4]:
            with self.subTest(text):
                s = self.server(cwd=self.work_dir(text))
                v = s.result("serverVersion")["return"]
                self.assertEqual(list(v), ["major", "minor", "patch", "api_version", "name",
                                           "package_version", "engine_version",
                                           "tavo_protocol_version"])
                self.assertEqual((v["major"], v["minor"], v["patch"], v["api_version"]), (3, 22, 5, "3.22.5"))
                self.assertEqual(v["package_version"], expected)
                self.assertEqual(v["tavo_protocol_version"], "3.3")
                text_form = s.result("version")["return"]
                self.assertEqual(text_form, '3.22.5 "%s"' % v["name"] +
                                 ("" if expected is None else '. package_version="%s" ' % expected))
                self.stop(s)
                log = s.read_log()
                if text is None:
                    self.assertIn('Cannot read file "PackageVersion": Could not open the file: PackageVersion', log)
                elif expected == "1.2.3":
                    self.assertIn('Cannot parse file "PackageVersion" as JSON object: ', log)


class Debug(ServerTest):
    def run_debug(self, stdin):
        home = tempfile.mkdtemp(dir=self.tmp)
        code, out, err = run_program(["--debug", "true", "-s", "0", "-e", "0"], input=stdin,
                                     env=self.env(TAVO_HOME=home))
        self.assertEqual(code, 0, err)
        return out

    def test_console(self):
        out = self.run_debug(b"x\nq\nnot read\n")
        self.assertEqual(out.count("Press <Q> <Enter> to quit.\n"), 3)
        self.assertEqual(re.findall(r"Oh, I got a '(-?\d+)'\. \n", out), ["120", "10", "113"])
        out = self.run_debug(b"")
        self.assertEqual(re.findall(r"Oh, I got a '(-?\d+)'\. \n", out), ["-1"])


class Shutdown(ServerTest):
    def test_shutdown_while_polls_wait(self):
        for run in range(20):
            s = self.server(log=False)
            sid = s.result("create_session")["return"]
            conns = [s.connection() for _ in range(2)]
            for conn in conns:
                conn.request("POST", ENDPOINT, json.dumps(
                    {"jsonrpc": "2.0", "id": 1, "method": "pollForEvents", "params": [sid, 60],
                     "security_token": s.token}))
            time.sleep(0.05)
            started = time.monotonic()
            self.assertIsNone(s.result("shutdown")["return"])
            self.assertEqual(s.wait(timeout=30), 0)
            self.assertLess(time.monotonic() - started, 3, "run %d" % run)
            for conn in conns:
                conn.close()
            s.cleanup()
            self.servers.remove(s)


class Load(ServerTest):
    """16 connections of mixed calls, polls and events at once; run under ThreadSanitizer too."""

    def test_mixed_load(self):
        s = self.server()
        sids = [s.result("create_session")["return"] for _ in range(4)]
        errors = []

        def client(n):
            try:
                conn = s.connection()
                for i in range(100):
                    kind = (n + i) % 5
                    sid = sids[(n + i) % len(sids)]
                    if kind == 0:
                        s.result("serverVersion", conn=conn)
                    elif kind == 1:
                        s.result("myself", {"address": "c%d@example.org" % n}, conn=conn)
                    elif kind == 2:
                        s.result("testMessageToSend", message("m%d.%d" % (n, i)), conn=conn)
                    elif kind == 3:
                        s.result("pollForEvents", sid, 0 if i % 2 else 1, conn=conn)
                    elif i % 10 == 4:
                        s.result("close_session", sid, conn=conn)
                    else:
                        s.result("key_reset_all_own_keys", conn=conn)
                conn.close()
            except Exception as e:  # reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=240)
            self.assertFalse(t.is_alive())
        self.assertEqual(errors, [])
        self.stop(s)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[1:]], verbosity=2)

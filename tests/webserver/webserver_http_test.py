"""HTTP behaviour of Tavo::Webserver, through webserver_test_server, raw sockets and curl.

Run one test class per CTest test: webserver_http_test.py <ClassName>. The server program
comes from the environment variable WEBSERVER_TEST_SERVER.
"""

import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SERVER = os.environ.get("WEBSERVER_TEST_SERVER", "webserver_test_server")
# The same program built without UBSan's vptr check, for running out of descriptors.
FD_SERVER = os.environ.get("WEBSERVER_FD_TEST_SERVER", SERVER)


def status_page(code, reason):
    return b"<html><body>%d %s</body></html>" % (code, reason.encode())


NOT_FOUND = status_page(404, "Not Found")
NOT_ALLOWED = status_page(405, "Method Not Allowed")
SERVER_ERROR = status_page(500, "Internal Server Error")


class ServerProcess:
    """webserver_test_server with its standard error collected line by line. With `fd_limit`,
    prlimit sets both of its descriptor limits, the soft and the hard one."""

    def __init__(self, *args, env=None, program=SERVER, fd_limit=None):
        command = [program, *args]
        if fd_limit is not None:
            command = ["prlimit", "--nofile=%d:%d" % (fd_limit, fd_limit), "--", *command]
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("port "):
            self.proc.kill()
            raise RuntimeError("server did not start: %r %r" % (line, self.proc.stderr.read()))
        self.port = int(line.split()[1])
        self._lines = []
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            with self._cv:
                self._lines.append(raw.decode(errors="replace"))
                self._cv.notify_all()

    def stderr(self):
        with self._cv:
            return "".join(self._lines)

    def count(self, text):
        with self._cv:
            return sum(text in line for line in self._lines)

    def wait_for_stderr(self, text, timeout, times=1):
        """Waits until `times` lines contain `text`; false when that takes over `timeout` s."""
        with self._cv:
            return self._cv.wait_for(lambda: sum(text in l for l in self._lines) >= times,
                                     timeout)

    def stop(self):
        """Closes standard input and returns the exit code; the server then waits for its
        connections to end."""
        self.proc.stdin.close()
        try:
            code = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self._reader.join(timeout=10)
        return code


def make_request(method, target, body=b"", headers=()):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1"]
    lines += ["%s: %s" % h for h in headers]
    if body or method in ("POST", "PUT"):
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class Conn:
    """One client connection that reads responses by Content-Length."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.file = self.sock.makefile("rb")

    def send(self, data):
        self.sock.sendall(data)

    def read_response(self):
        """(status, {lower-case name: value}, body), or None when the server closed."""
        line = self.file.readline()
        if not line:
            return None
        status = int(line.split()[1])
        headers = {}
        while True:
            line = self.file.readline()
            if line in (b"\r\n", b""):
                break
            name, _, value = line.decode().partition(":")
            headers[name.strip().lower()] = value.strip()
        body = self.file.read(int(headers.get("content-length", "0")))
        return status, headers, body

    def ask(self, method, target, body=b"", headers=()):
        self.send(make_request(method, target, body, headers))
        return self.read_response()

    def closed_without_answer(self):
        try:
            return self.file.read(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.file.close()
        self.sock.close()


def curl(*args):
    """Runs curl; returns (stdout, stderr)."""
    done = subprocess.run(["curl", "-sS", *args], capture_output=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError("curl failed: %s" % done.stderr.decode())
    return done.stdout.decode(), done.stderr.decode()


class ServerCase(unittest.TestCase):
    server_args = ()
    server_env = None
    server_program = SERVER

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(*cls.server_args, env=cls.server_env, program=cls.server_program)
        cls.url = "http://127.0.0.1:%d" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.stop_cleanly(cls.server)

    @staticmethod
    def stop_cleanly(server):
        code = server.stop()
        err = server.stderr()
        assert code == 0, "server exit code %d, stderr:\n%s" % (code, err)
        assert "Sanitizer" not in err, err

    def setUp(self):
        self.conns = []

    def tearDown(self):
        for c in self.conns:
            c.close()

    def connect(self, timeout=10, server=None):
        c = Conn((server or self.server).port, timeout)
        self.conns.append(c)
        return c

    def ask(self, method, target, body=b"", headers=()):
        return self.connect().ask(method, target, body, headers)


class Routing(ServerCase):
    """No generic handler, no document root."""

    def test_methods_other_than_get_and_post_get_405(self):
        c = self.connect()
        for method in ("PUT", "HEAD", "DELETE", "OPTIONS"):
            for target in ("/a.b", "/nowhere"):
                with self.subTest(method=method, target=target):
                    status, headers, body = c.ask(method, target)
                    self.assertEqual(status, 405)
                    self.assertEqual(body, NOT_ALLOWED)
                    self.assertEqual(headers, {"content-type": "text/html; charset=utf-8",
                                               "content-length": str(len(NOT_ALLOWED))})

    def test_targets_choose_handlers(self):
        cases = [
            # method, target, status, body, why
            ("GET", "/a.b", 200, b"a.b matched /a.b", "plain match"),
            ("GET", "/axb", 200, b"a.b matched /axb", "a dot in a pattern takes any character"),
            ("GET", "/a.b?x=1", 404, NOT_FOUND, "a query part defeats the full match"),
            ("GET", "/a.bc", 404, NOT_FOUND, "the whole target must match"),
            ("GET", "/x/a.b", 404, NOT_FOUND, "no search inside the target"),
            ("GET", "/m/abc_1", 200, b"captured abc_1", "match results reach the handler"),
            ("GET", "/dup", 200, b"first", "the same pattern twice keeps the first handler"),
            ("GET", "/removed", 404, NOT_FOUND, "a removed pattern takes nothing"),
            ("GET", "/nowhere", 404, NOT_FOUND, "no pattern, no generic handler"),
            ("POST", "/nowhere", 404, NOT_FOUND, "POST alike"),
            ("GET", "/index.html", 404, NOT_FOUND, "no document root"),
        ]
        c = self.connect()
        for method, target, status, body, why in cases:
            with self.subTest(why, target=target):
                got = c.ask(method, target)
                self.assertEqual(got[0], status)
                self.assertEqual(got[2], body)

    def test_request_body_reaches_handler_whole(self):
        body = os.urandom(1 << 20)
        status, _, got = self.ask("POST", "/echo", body)
        self.assertEqual(status, 200)
        self.assertEqual(got, b"POST /echo\n" + body)

    def test_throwing_handler_gets_500_and_connection_goes_on(self):
        c = self.connect()
        for target in ("/throw", "/throw-int"):
            with self.subTest(target=target):
                status, headers, body = c.ask("GET", target)
                self.assertEqual(status, 500)
                self.assertEqual(body, SERVER_ERROR)
        self.assertEqual(c.ask("GET", "/a.b")[:3:2], (200, b"a.b matched /a.b"))

    def test_pipelined_requests_are_answered_in_order(self):
        c = self.connect()
        c.send(make_request("GET", "/slow") + make_request("POST", "/echo", b"one")
               + make_request("PUT", "/a.b") + make_request("GET", "/nowhere")
               + make_request("GET", "/a.b"))
        got = [c.read_response() for _ in range(5)]
        self.assertEqual([(g[0], g[2]) for g in got], [
            (200, b"slow"), (200, b"POST /echo\none"), (405, NOT_ALLOWED),
            (404, NOT_FOUND), (200, b"a.b matched /a.b")])

    def test_answer_then_close_when_the_client_asks(self):
        for method, target, status in (("GET", "/a.b", 200), ("GET", "/nowhere", 404),
                                       ("PUT", "/a.b", 405), ("GET", "/throw", 500)):
            with self.subTest(method=method, target=target):
                c = self.connect()
                got = c.ask(method, target, headers=[("Connection", "close")])
                self.assertEqual(got[0], status)
                self.assertEqual(got[1].get("connection"), "close")
                self.assertTrue(c.closed_without_answer())

    def test_http_1_0_closes_unless_kept_alive(self):
        c = self.connect()
        c.send(b"GET /nowhere HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        status, headers, body = c.read_response()
        self.assertEqual((status, body), (404, NOT_FOUND))
        self.assertEqual(headers.get("connection"), "keep-alive")
        c.send(b"GET /a.b HTTP/1.0\r\n\r\n")
        self.assertEqual(c.read_response()[0], 200)
        self.assertTrue(c.closed_without_answer())

    def test_body_of_unknown_length_is_refused_and_the_connection_closed(self):
        # The bytes after the header would otherwise be read as the next request.
        smuggled = make_request("GET", "/a.b")
        for codings in ("gzip", "chunked, gzip", "chunked, chunked", "identity",
                        "gzip\r\nContent-Length: %d" % len(smuggled)):
            with self.subTest(codings):
                c = self.connect()
                c.send(("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: %s\r\n\r\n"
                        % codings).encode() + smuggled)
                status, headers, body = c.read_response()
                self.assertEqual((status, body), (400, status_page(400, "Bad Request")))
                self.assertEqual(headers.get("connection"), "close")
                self.assertTrue(c.closed_without_answer())
        # Chunked as the last coding frames the body.
        for codings in ("chunked", "gzip, chunked"):
            with self.subTest(codings):
                c = self.connect()
                c.send(("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: %s\r\n\r\n"
                        "3\r\nabc\r\n0\r\n\r\n" % codings).encode() + smuggled)
                self.assertEqual(c.read_response()[:3:2], (200, b"POST /echo\nabc"))
                self.assertEqual(c.read_response()[:3:2], (200, b"a.b matched /a.b"))

    def test_over_long_header_closes_without_answer(self):
        c = self.connect()
        c.send(make_request("GET", "/a.b", headers=[("X-Filler", "a" * 9000)]))
        self.assertTrue(c.closed_without_answer())
        self.assertTrue(self.server.wait_for_stderr(
            "TavoWebserver: header limit exceeded\n", timeout=10), self.server.stderr())
        # The server goes on.
        self.assertEqual(self.ask("GET", "/a.b")[0], 200)

    def test_endless_chunk_size_line_closes_without_answer(self):
        # A chunk-size line has no limit in the parser: the server's read buffer must have one.
        c = self.connect()
        c.send(b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;")
        try:
            for _ in range(64):
                c.send(b"e" * (1 << 20))
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertTrue(c.closed_without_answer())
        self.assertTrue(self.server.wait_for_stderr("TavoWebserver: buffer overflow\n", timeout=10),
                        self.server.stderr())
        self.assertEqual(self.ask("GET", "/a.b")[0], 200)

    def test_malformed_request_closes_without_answer(self):
        c = self.connect()
        c.send(b"GET /a.b HTTP/1.1\r\nContent-Length: x\r\n\r\n")
        self.assertTrue(c.closed_without_answer())
        self.assertTrue(self.server.wait_for_stderr("TavoWebserver: bad Content-Length",
                                                    timeout=10), self.server.stderr())

    def test_peer_close_is_reported_as_end_of_stream(self):
        before = self.server.count("TavoWebserver: end of stream\n")
        c = Conn(self.server.port)
        self.assertEqual(c.ask("GET", "/a.b")[0], 200)
        c.close()
        deadline = time.monotonic() + 10
        while self.server.count("TavoWebserver: end of stream\n") == before:
            self.assertLess(time.monotonic(), deadline, self.server.stderr())
            time.sleep(0.01)

    def test_curl_reuses_the_connection_after_a_500(self):
        with tempfile.TemporaryDirectory() as tmp:
            bodies = [os.path.join(tmp, name) for name in ("1", "2", "3")]
            out, err = curl("-v", "-d", "x", "-o", bodies[0], "-o", bodies[1], "-o", bodies[2],
                            "-w", "%{http_code} %{num_connects}\n",
                            self.url + "/throw", self.url + "/a.b", self.url + "/nowhere")
        self.assertEqual(out.split("\n"), ["500 1", "200 0", "404 0", ""])
        self.assertIn("Re-using existing connection", err)


class Generic(ServerCase):
    """A generic handler and a document root: the generic handler takes what no pattern takes,
    so no file is served."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.TemporaryDirectory()
        with open(os.path.join(cls.root.name, "index.html"), "w") as f:
            f.write("index")
        cls.server_args = ("--generic", "--doc-root", cls.root.name)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.root.cleanup()

    def test_generic_handler_takes_unmatched_targets(self):
        c = self.connect()
        for method, target, body in (
                ("GET", "/index.html", b"generic /index.html 0 groups"),
                ("GET", "/m/abc?x", b"generic /m/abc?x 0 groups"),
                ("POST", "/nowhere?q=1", b"generic /nowhere?q=1 0 groups"),
                ("GET", "/a.b", b"a.b matched /a.b")):
            with self.subTest(method=method, target=target):
                self.assertEqual(c.ask(method, target)[:3:2], (200, body))
        self.assertEqual(c.ask("HEAD", "/nowhere")[:3:2], (405, NOT_ALLOWED))


class Files(ServerCase):
    """A document root and no generic handler."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = os.path.join(cls.tmp.name, "root")
        os.mkdir(root)
        os.mkdir(os.path.join(root, "sub"))
        os.mkdir(os.path.join(root, "dir.txt"))
        cls.big = os.urandom(300 * 1024)
        files = {
            "index.html": b"<p>index</p>",
            "pic.PNG": b"\x89PNG fake",
            "big.bin": cls.big,
            "a.jsonld": b"{}",
            os.path.join("sub", "x.txt"): b"sub",
            os.path.join("..", "x.txt"): b"outside",
            "x" * 100 + ".txt": b"long name",
            "x" * 101 + ".txt": b"too long",
        }
        for name, data in files.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        os.symlink("loop.txt", os.path.join(root, "loop.txt"))
        os.symlink("nothing.txt", os.path.join(root, "gone.txt"))
        os.mkfifo(os.path.join(root, "pipe.txt"))
        cls.server_args = ("--doc-root", root)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.tmp.cleanup()

    def test_files_by_curl(self):
        cases = [
            # target, status, content type, body, why
            ("/index.html", 200, "text/html; charset=utf-8", b"<p>index</p>", "a file"),
            ("/pic.PNG", 200, "image/png", b"\x89PNG fake", "extension without regard to case"),
            ("/big.bin", 200, "application/octet-stream", None, "streamed, larger than a read"),
            ("/" + "x" * 100 + ".txt", 200, "text/plain; charset=utf-8", b"long name",
             "100 characters of name"),
            ("/" + "x" * 101 + ".txt", 404, None, NOT_FOUND, "101 characters of name"),
            ("/a.jsonld", 404, None, NOT_FOUND, "an extension over 4 characters"),
            ("/sub/x.txt", 404, None, NOT_FOUND, "no subdirectories"),
            ("/../x.txt", 404, None, NOT_FOUND, "no way out of the root"),
            ("/index.html?x=1", 404, None, NOT_FOUND, "no query part"),
            ("/missing.txt", 404, None, NOT_FOUND, "a missing file"),
            ("/gone.txt", 404, None, NOT_FOUND, "a dangling link is missing"),
            ("/loop.txt", 500, None, SERVER_ERROR, "a file that cannot be opened"),
            ("/dir.txt", 500, None, SERVER_ERROR, "a directory is no file"),
            ("/pipe.txt", 500, None, SERVER_ERROR, "a FIFO is no file and must not block"),
        ]
        with tempfile.TemporaryDirectory() as out:
            args = ["--path-as-is", "-w", "%{http_code} %{content_type}\n"]
            for i, case in enumerate(cases):
                args += ["-o", os.path.join(out, str(i)), self.url + case[0]]
            lines = curl(*args)[0].splitlines()
            for i, (target, status, ctype, body, why) in enumerate(cases):
                with self.subTest(why, target=target):
                    code, _, got_type = lines[i].partition(" ")
                    self.assertEqual(int(code), status)
                    if ctype is None:
                        ctype = "text/html; charset=utf-8"
                    self.assertEqual(got_type, ctype)
                    with open(os.path.join(out, str(i)), "rb") as f:
                        self.assertEqual(f.read(), self.big if body is None else body)

    def test_post_does_not_read_the_document_root(self):
        self.assertEqual(self.ask("POST", "/index.html")[:3:2], (404, NOT_FOUND))

    def test_connection_close_after_a_file(self):
        c = self.connect()
        got = c.ask("GET", "/index.html", headers=[("Connection", "close")])
        self.assertEqual((got[0], got[1].get("connection"), got[2]),
                         (200, "close", b"<p>index</p>"))
        self.assertTrue(c.closed_without_answer())


class AcceptFailure(ServerCase):
    """With few descriptors, accepting fails with "Too many open files": the server reports it,
    keeps trying without spinning, and serves the waiting connections once descriptors free."""

    server_args = ("--max-fds", "32")
    server_program = FD_SERVER
    failure = "TavoWebserver: accept: Too many open files"

    def test_server_survives_running_out_of_descriptors(self):
        conns = []
        for _ in range(64):
            c = self.connect()
            c.send(make_request("GET", "/a.b"))
            conns.append(c)
            if self.server.wait_for_stderr(self.failure, timeout=0.05):
                break
        self.assertTrue(self.server.wait_for_stderr(self.failure, timeout=10),
                        self.server.stderr())

        # Retries are paced: a spinning loop would write thousands of lines meanwhile.
        before = self.server.count(self.failure)
        time.sleep(1)
        self.assertLessEqual(self.server.count(self.failure) - before, 20)
        self.assertIsNone(self.server.proc.poll())

        # Each closed connection frees a descriptor for the next waiting one.
        for c in conns:
            self.assertEqual(c.read_response()[:3:2], (200, b"a.b matched /a.b"))
            c.close()
        self.conns = []
        self.assertEqual(self.ask("GET", "/a.b")[0], 200)


class IdleClients(ServerCase):
    """Clients that send nothing, or too slowly, hold every descriptor the server may open; the
    server closes them once a request's header is 60 s late, a body has paused for 60 s or a
    keep-alive connection has been idle for 75 s, and the clients waiting behind them get their
    answers. A body that keeps coming, a handler that runs long and an answer the client is slow
    to read are not cut.

    Why it waits: the limits are the server's fixed defaults, so the test waits them out for
    real (about 80 s, mostly asleep), once for all cases: each is started, then all are checked.
    CTest starts it early (COST) so that it runs beside the other tests."""

    server_args = ("--max-fds", "256")
    server_program = FD_SERVER
    failure = "TavoWebserver: accept: Too many open files"
    timed_out = "TavoWebserver: The socket was closed due to a timeout"

    @classmethod
    def setUpClass(cls):
        # This process holds some 1,500 connections at once.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2048 <= hard:
            resource.setrlimit(resource.RLIMIT_NOFILE, (2048, hard))
        super().setUpClass()
        # Stalled bodies get a server of their own, held to 1,024 descriptors as many a host
        # holds its services.
        cls.body_server = ServerProcess(program=FD_SERVER, fd_limit=1024)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.stop_cleanly(cls.body_server)
        finally:
            super().tearDownClass()

    def close_time(self, conn, since):
        """Seconds from `since` until the server closes `conn` without an answer, or None."""
        return time.monotonic() - since if conn.closed_without_answer() else None

    def in_thread(self, function, *args):
        """Runs function(*args) in a thread; .result holds what it returned, .finished when."""
        def run():
            thread.result = function(*args)
            thread.finished = time.monotonic()
        thread = threading.Thread(target=run, daemon=True)
        thread.result = None
        thread.start()
        return thread

    def result(self, thread):
        """What `thread` returned, waiting for it no later than the test's deadline."""
        thread.join(timeout=max(0, self.deadline - time.monotonic()))
        return thread.result

    @staticmethod
    def send_at(conn, schedule):
        """Sends each (time, data) of `schedule` at its time, until the server closes."""
        try:
            for when, data in schedule:
                time.sleep(max(0, when - time.monotonic()))
                conn.send(data)
        except OSError:
            pass

    def test_slow_and_idle_clients_give_way(self):
        self.deadline = time.monotonic() + 150
        checks = [self.start_idle_clients(), self.start_bodies()]
        for check in checks:
            check()

    def start_idle_clients(self):
        """Silent clients, a header that never ends and an idle keep-alive connection on the
        server with 256 descriptors. Returns the checks to run once the limits have passed."""
        started = time.monotonic()
        keep_alive = self.connect(timeout=150)
        self.assertEqual(keep_alive.ask("GET", "/a.b")[0], 200)
        answered = time.monotonic()
        dripping = self.connect(timeout=150)
        dripping.send(b"GET /a.b HTTP/1.1\r\n")
        # A header line every 10 s: busy, but the header never ends.
        self.in_thread(self.send_at, dripping,
                       [(started + 10 * (n + 1), b"X-%d: y\r\n" % n) for n in range(12)])

        # Silent connections until the server runs out of descriptors.
        silent = [self.connect(timeout=150) for _ in range(300)]
        self.assertTrue(self.server.wait_for_stderr(self.failure, timeout=30), self.server.stderr())
        newcomer = self.connect(timeout=150)
        asked = self.in_thread(newcomer.ask, "GET", "/a.b")

        closings = {name: self.in_thread(self.close_time, conn, since) for name, conn, since in (
            ("silent", silent[0], started), ("dripping", dripping, started),
            ("keep-alive", keep_alive, answered))}

        def check():
            answer = self.result(asked)
            self.assertIsNotNone(answer, "no answer for the client that came last")
            self.assertEqual(answer[:3:2], (200, b"a.b matched /a.b"))
            self.assertLess(asked.finished - started, 75)
            times = {name: self.result(closing) for name, closing in closings.items()}
            for name, low, high in (("silent", 55, 70), ("dripping", 55, 70),
                                    ("keep-alive", 70, 90)):
                self.assertIsNotNone(times[name], name)
                self.assertTrue(low < times[name] < high, (name, times[name]))
            self.assertIn(self.timed_out, self.server.stderr())
        return check

    def start_bodies(self):
        """On the server held to 1,024 descriptors: 1,100 connections that each send a header
        and one octet of a 1,000-octet body, after a body that keeps coming slowly, a chunked
        body cut short, a handler that runs past the limits and an answer left unread as long.
        Returns the checks to run once the limits have passed."""
        server = self.body_server
        started = time.monotonic()

        def connect():
            return self.connect(timeout=150, server=server)

        # One octet every 10 s: the body takes 70 s, but never pauses for long.
        trickling = connect()
        trickling.send(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n")
        self.in_thread(self.send_at, trickling,
                       [(started + 10 * (n + 1), b"trickle"[n:n + 1]) for n in range(7)])
        # Chunk lines ended by a bare LF: the parser waits for a CRLF that never comes.
        bare_lf = connect()
        bare_lf.send(b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"5\nhello\n0\n\n")
        bare_lf_sent = time.monotonic()
        running = connect()
        running.send(make_request("GET", "/sleep/65"))
        # More than the sockets' buffers hold, so that the server waits to write it.
        big = bytes(range(256)) * (128 << 10)
        unread = connect()
        unread.send(make_request("POST", "/echo", big))

        stalled = [connect() for _ in range(1100)]
        first_sent = time.monotonic()
        for c in stalled:
            c.send(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nx")
        self.assertTrue(server.wait_for_stderr(self.failure, timeout=30), server.stderr())
        newcomer = connect()
        asked = self.in_thread(newcomer.ask, "GET", "/a.b")
        closings = {name: self.in_thread(self.close_time, conn, since) for name, conn, since in (
            ("stalled", stalled[0], first_sent), ("bare LF", bare_lf, bare_lf_sent))}

        def check():
            answer = self.result(asked)
            self.assertIsNotNone(answer, "no answer for the client that came last")
            self.assertEqual(answer[:3:2], (200, b"a.b matched /a.b"))
            self.assertLess(asked.finished - started, 75)
            for name, closing in closings.items():
                took = self.result(closing)
                self.assertIsNotNone(took, name)
                self.assertTrue(55 < took < 70, (name, took))
            # Every stalled body the server took has ended, not only the first.
            self.assertTrue(server.wait_for_stderr(self.timed_out, timeout=30, times=950),
                            server.count(self.timed_out))
            self.assertEqual(running.read_response()[:3:2], (200, b"slept 65"))
            self.assertEqual(running.ask("GET", "/a.b")[:3:2], (200, b"a.b matched /a.b"))
            self.assertEqual(trickling.read_response()[:3:2], (200, b"POST /echo\ntrickle"))
            # The answer has waited unread for longer than any limit.
            self.assertGreater(time.monotonic() - started, 70)
            self.assertEqual(unread.read_response()[:3:2], (200, b"POST /echo\n" + big))
        return check


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])

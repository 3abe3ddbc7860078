"""A json-server-adapter process for tests: its own per-user directory, working directory,
engine call log and log file, started on a free port ("-s 0 -e 0") in the foreground.

The program comes from the environment variable JSON_SERVER_ADAPTER.
"""

import http.client
import json
import os
import shutil
import subprocess
import tempfile
import time

PROGRAM = os.environ.get("JSON_SERVER_ADAPTER", "json-server-adapter")
ENDPOINT = "/ja/0.1/callFunction"
# Sanitizers are slow to start; a server that is not up by then is broken.
START_TIMEOUT = 60
SANITIZER_MARKS = ("Sanitizer", "runtime error:")


def sanitizer_report(text):
    """The first line of a sanitizer report in `text`, or None."""
    for line in text.splitlines():
        if any(mark in line for mark in SANITIZER_MARKS):
            return line
    return None


def holders_of(fd, exclude):
    """The ids of the processes other than `exclude` that hold the pipe of descriptor `fd`."""
    pipe = os.readlink("/proc/self/fd/%d" % fd)
    holders = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
            if any(os.readlink("/proc/%s/fd/%s" % (pid, n)) == pipe for n in fds):
                holders.append(int(pid))
        except OSError:  # gone, or not ours
            pass
    return [pid for pid in holders if pid != exclude]


class Server:
    """One server in the foreground. Every line of its log and engine call log is kept in
    files under `self.dir`; `secrets` collects texts that must never reach the log."""

    def __init__(self, *args, env=None, cwd=None, log=True, start=True, preexec_fn=None):
        self.dir = tempfile.mkdtemp(prefix="tavo-server-")
        self.home = os.path.join(self.dir, "home")
        self.cwd = cwd or os.path.join(self.dir, "cwd")
        os.makedirs(self.cwd, exist_ok=True)
        self.logfile = os.path.join(self.dir, "server.log") if log else None
        self.trace = os.path.join(self.dir, "engine.log")
        self.stdout = os.path.join(self.dir, "stdout")
        self.stderr = os.path.join(self.dir, "stderr")
        self.env = dict(os.environ, TAVO_HOME=self.home, TAVO_ENGINE_TRACE=self.trace)
        self.env.update(env or {})
        self.home = self.env["TAVO_HOME"]
        self.args = ["-s", "0", "-e", "0", "-D", *args]
        if self.logfile:
            self.args += ["-l", self.logfile]
        self.secrets = []
        self.preexec_fn = preexec_fn  # run in the child before the program starts
        self.proc = None
        self._conn = None
        if start:
            self.start()

    # ---- process ----

    def start(self):
        try:
            os.remove(os.path.join(self.home, "json-token"))  # left by an earlier server
        except FileNotFoundError:
            pass
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.proc = subprocess.Popen([PROGRAM, *self.args], cwd=self.cwd, env=self.env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         preexec_fn=self.preexec_fn)
        deadline = time.monotonic() + START_TIMEOUT
        while not self._read_token():
            if self.proc.poll() is not None:
                raise RuntimeError("server ended with %d: %s" % (self.proc.returncode, self.read_stderr()))
            if time.monotonic() > deadline:
                self.proc.kill()
                raise RuntimeError("server did not start: " + self.read_stderr())
            time.sleep(0.02)
        self.secrets.append(self.token)

    def _read_token(self):
        try:
            with open(os.path.join(self.home, "json-token")) as f:
                data = json.load(f)
        except (OSError, ValueError):
            return False
        self.port = data["port"]
        self.token = data["security_token"]
        return True

    def wait(self, timeout=60):
        """The exit code; fails the test on a sanitizer report."""
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        report = sanitizer_report(self.read_stderr())
        if report:
            raise AssertionError("sanitizer report: " + report + "\n" + self.read_stderr())
        return code

    def stop(self):
        """Calls "shutdown" and returns the exit code, after checking that the log holds no
        secret."""
        if self.proc.poll() is None:
            try:
                self.call("shutdown")
            except (OSError, http.client.HTTPException):
                pass
        code = self.wait()
        self.check_log_has_no_secret()
        self.close()
        return code

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.close()

    def close(self):
        if self._conn:
            self._conn.close()
            self._conn = None

    def cleanup(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def read_stderr(self):
        with open(self.stderr, errors="replace") as f:
            return f.read()

    def read_stdout(self):
        with open(self.stdout, errors="replace") as f:
            return f.read()

    def read_log(self):
        try:
            with open(self.logfile, "rb") as f:
                return f.read().decode("utf-8", errors="replace")
        except OSError:
            return ""

    def engine_calls(self):
        """The engine's call log: one line per call."""
        try:
            with open(self.trace) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def check_log_has_no_secret(self):
        log = self.read_log()
        for secret in self.secrets:
            if secret and secret in log:
                raise AssertionError("the log holds the secret %r" % secret)

    # ---- HTTP ----

    def connection(self, timeout=60):
        """A new keep-alive connection."""
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, body, conn=None, method="POST", target=ENDPOINT, headers=None):
        """(status, content type, body bytes) of one request on `conn` (the server's own
        connection when None)."""
        if conn is None:
            if self._conn is None:
                self._conn = self.connection()
            conn = self._conn
        if isinstance(body, str):
            body = body.encode()
        conn.request(method, target, body=body, headers=headers or {})
        res = conn.getresponse()
        return res.status, res.getheader("Content-Type"), res.read()

    def rpc(self, request, conn=None):
        """The JSON answer to a request object (a dict, sent as it is)."""
        status, ctype, body = self.request(json.dumps(request), conn)
        assert status == 200 and ctype == "text/plain", (status, ctype, body)
        return json.loads(body)

    def call(self, method, *params, conn=None, token=None, client_id=None, id=1):
        """The answer to `method` with `params`, with the server's token unless given."""
        request = {"jsonrpc": "2.0", "id": id, "method": method, "params": list(params),
                   "security_token": self.token if token is None else token}
        if client_id is not None:
            request["client_id"] = client_id
        return self.rpc(request, conn)

    def result(self, method, *params, **kwargs):
        """The "result" of a call that must succeed."""
        answer = self.call(method, *params, **kwargs)
        assert "result" in answer, answer
        return answer["result"]

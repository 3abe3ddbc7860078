"""A json-server-adapter of its own for each test: its own per-user directory, a free port, a log
file at every level and the engine's call log, stopped with "shutdown" and checked for a clean
exit (no sanitizer report)."""

import base64
import http.client
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

SERVER = os.environ["JSON_SERVER_ADAPTER"]
ROWS_FILE = os.environ["TAVO_METHOD_ROWS"]
CACHE_ID_FIELD = "X-Tavo-Adapter-Cache-ID"


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


def load_rows():
    with open(ROWS_FILE, encoding="utf-8") as f:
        return json.load(f)


class RpcError(Exception):
    def __init__(self, error):
        super().__init__(json.dumps(error))
        self.error = error


class Server:
    """One server process. `env` adds engine test controls to the environment."""

    def __init__(self, *args, env=None):
        self.home = tempfile.mkdtemp(prefix="tavo-method-table-")
        self.log_path = os.path.join(self.home, "server.log")
        self.trace_path = os.path.join(self.home, "engine.trace")
        environment = {k: v for k, v in os.environ.items() if not k.startswith("TAVO_ENGINE_")}
        environment.update(TAVO_HOME=self.home, TAVO_ENGINE_TRACE=self.trace_path)
        environment.update(env or {})
        self.stderr = open(os.path.join(self.home, "stderr"), "w+", encoding="utf-8", errors="replace")
        self.process = subprocess.Popen(
            [SERVER, "-s", "0", "-e", "0", "--foreground", "-l", self.log_path, *args],
            env=environment, cwd=self.home, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=self.stderr)
        self.connections = []
        self.secrets = []  # texts the log must not hold
        info = self._token_file()
        self.port, self.token, self.path = info["port"], info["security_token"], info["path"]
        self.default = self.connect()

    def _token_file(self):
        deadline = time.monotonic() + 60
        while True:
            try:
                with open(os.path.join(self.home, "json-token"), encoding="utf-8") as f:
                    return json.load(f)
            except (OSError, ValueError):
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.stderr.seek(0)
                    raise RuntimeError("the server did not start: " + self.stderr.read())
                time.sleep(0.02)

    def connect(self):
        """A new connection: the server serves it on a thread (and engine session) of its own."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        self.connections.append(connection)
        return connection

    def request(self, method, params, connection=None, token=True, client_id=None, request_id=1):
        """The whole answer object. token=True sends the server's token, None sends none."""
        body = {"jsonrpc": "2.0", "id": request_id, "method": method, "params": params}
        if token is True:
            body["security_token"] = self.token
        elif token is not None:
            body["security_token"] = token
        if client_id is not None:
            body["client_id"] = client_id
        connection = connection or self.default
        connection.request("POST", self.path + "callFunction", json.dumps(body))
        response = connection.getresponse()
        return json.loads(response.read())

    def call(self, method, params, **kwargs):
        """The result ({"outParams", "return"}); RpcError for an error answer."""
        answer = self.request(method, params, **kwargs)
        if "error" in answer:
            raise RpcError(answer["error"])
        return answer["result"]

    def get(self, target):
        connection = self.connect()
        connection.request("GET", target)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()

    def trace(self):
        """The engine's call log so far, one entry per line."""
        try:
            with open(self.trace_path, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stub(self, mime):
        """A message stub of the message cache and its cache id."""
        stub = self.call("cache_mime_decode_message", [mime, None, None])["outParams"][0]
        return stub, stub["opt_fields"][0]["value"]

    def stop(self, test):
        """Ends the server with "shutdown" and checks that it left cleanly."""
        try:
            self.call("shutdown", [], connection=self.connect())
        except (OSError, http.client.HTTPException):
            pass
        for connection in self.connections:
            connection.close()
        try:
            code = self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            code = "killed"
        self.stderr.seek(0)
        errors = self.stderr.read()
        self.stderr.close()
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            log = f.read()
        shutil.rmtree(self.home, ignore_errors=True)
        test.assertEqual(code, 0, errors)
        test.assertNotIn("Sanitizer", errors)
        test.assertNotIn("runtime error", errors)
        test.assertIn("method_name=", log, "the log is written at Debug")
        for secret in self.secrets:
            test.assertNotIn(secret, log, "a configured passphrase is in the log")


class ServerTest(unittest.TestCase):
    """Starts a server before each test and stops it after."""

    server_args = ()
    server_env = None

    def setUp(self):
        self.server = Server(*self.server_args, env=self.server_env)

    def tearDown(self):
        self.server.stop(self)


def status(code, text):
    return {"status": code, "hex": text}


OK = status(0, '0 "TAVO_STATUS_OK"')

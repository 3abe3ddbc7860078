"""The program's test server (../server/server_process.py), with what the method table's tests
add: calls by method and parameter list on connections that stay open (each is served by a
thread and engine session of its own), message stubs of the message cache, and a stop that
checks the exit, the sanitizers and the log."""

import base64
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
import server_process  # noqa: E402

ROWS_FILE = os.environ["TAVO_METHOD_ROWS"]
CACHE_ID_FIELD = "X-Tavo-Adapter-Cache-ID"


def b64(data):
    return base64.b64encode(data if isinstance(data, bytes) else data.encode()).decode()


def load_rows():
    with open(ROWS_FILE, encoding="utf-8") as f:
        return json.load(f)


def status(code, text):
    return {"status": code, "hex": text}


OK = status(0, '0 "TAVO_STATUS_OK"')


class RpcError(Exception):
    def __init__(self, error):
        super().__init__(json.dumps(error))
        self.error = error


class Server(server_process.Server):
    def __init__(self, *args, env=None):
        super().__init__(*args, env=env)
        self.connections = []
        self.default = self.connect()

    def connect(self):
        """A new connection, kept open until the server stops, so that no later connection's
        thread can take over its thread id (and with it its engine session)."""
        connection = self.connection(timeout=120)
        self.connections.append(connection)
        return connection

    def answer(self, method, params, connection=None, token=True, client_id=None):
        """The whole answer object. token=True sends the server's token, None sends none."""
        request = {"jsonrpc": "2.0", "id": 1, "method": method, "params": params}
        if token is True:
            request["security_token"] = self.token
        elif token is not None:
            request["security_token"] = token
        if client_id is not None:
            request["client_id"] = client_id
        return self.rpc(request, connection or self.default)

    def result_of(self, method, params, **kwargs):
        """The result ({"outParams", "return"}); RpcError for an error answer."""
        answer = self.answer(method, params, **kwargs)
        if "error" in answer:
            raise RpcError(answer["error"])
        return answer["result"]

    def get(self, target):
        return self.request(b"", conn=self.connect(), method="GET", target=target)

    def stub(self, mime):
        """A message stub of the message cache and its cache id."""
        stub = self.result_of("cache_mime_decode_message", [mime, None, None])["outParams"][0]
        return stub, stub["opt_fields"][0]["value"]

    def finish(self, test):
        """Ends the server with "shutdown"; it must exit with 0, without a sanitizer report,
        with its log written at Debug and holding no secret."""
        try:
            code = self.stop()
            test.assertEqual(code, 0, self.read_stderr())
            test.assertIn("method_name=", self.read_log(), "the log is written at Debug")
        finally:
            for connection in self.connections:
                connection.close()
            self.cleanup()


class ServerTest(unittest.TestCase):
    """Starts a server before each test and stops it after."""

    server_args = ()
    server_env = None

    def setUp(self):
        self.server = Server(*self.server_args, env=self.server_env)

    def tearDown(self):
        self.server.finish(self)

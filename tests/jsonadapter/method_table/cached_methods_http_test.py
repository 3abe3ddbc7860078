"""Configuration calls stored per client and replayed on the engine sessions made later for it,
engine calls retried with the cached passphrases, and the message cache's methods end to end,
over HTTP, read from the engine's call log."""

import json
import sys
import unittest

from harness import OK, CACHE_ID_FIELD, RpcError, ServerTest, b64, status

DECRYPTED = status(0x402, '0x402 "TAVO_DECRYPTED"')
REQUIRED = status(0xa00, '0xa00 "TAVO_PASSPHRASE_REQUIRED"')


class CallLog:
    """The engine's call log of one server, read in steps."""

    def __init__(self, server):
        self.server = server
        self.seen = len(server.engine_calls())

    def new(self):
        """The lines since the last look, as (session id, call)."""
        lines = self.server.engine_calls()
        new, self.seen = lines[self.seen:], len(lines)
        return [tuple(line.split(" ", 1)) for line in new]

    def new_session(self):
        """The calls on the one session made since the last look, without its init."""
        lines = self.new()
        sessions = [s for s, call in lines if call == "init"]
        assert len(sessions) == 1, lines
        return [call for s, call in lines if s == sessions[0] and call != "init"]


class CachedMethods(ServerTest):
    def connection(self, client, first_call=None):
        """A new connection (a new thread and engine session) of `client`; its first call."""
        connection = self.server.connect()
        if first_call:
            self.server.result_of(*first_call, connection=connection, client_id=client)
        return connection

    def test_stored_call_runs_before_the_first_engine_call_of_a_new_session(self):
        log = CallLog(self.server)
        a1 = self.connection("A", ("get_languagelist", [None]))
        log.new()
        result = self.server.result_of("config_passive_mode", [True], connection=a1, client_id="A")
        self.assertEqual(result, {"outParams": [], "return": None})
        self.assertEqual([call for _, call in log.new()], ["config_passive_mode enable=true"])

        self.connection("A", ("get_languagelist", [None]))
        self.assertEqual(log.new_session(), ["config_passive_mode enable=true", "config_passphrase passphrase=",
                                             "get_languagelist"])
        # Another client's sessions never get A's calls.
        self.connection("B", ("get_languagelist", [None]))
        self.assertEqual(log.new_session(), ["config_passphrase passphrase=", "get_languagelist"])

    def test_configuring_first_on_a_new_connection_configures_once(self):
        # The call is stored after it ran, so the new session gets no replay of it as well.
        log = CallLog(self.server)
        self.connection("A", ("config_passive_mode", [True]))
        self.assertEqual(log.new_session(), ["config_passive_mode enable=true"])

    def test_calls_answered_with_an_error_store_nothing(self):
        connection = self.connection("A", ("get_languagelist", [None]))
        log = CallLog(self.server)
        self.server.secrets += ["never-stored"]
        latin1 = '"never-stored\xe4"'.encode("latin-1")
        size = 'std::exception caught: "Size mismatch: Array has %d element(s), but I expect %d element(s)! ".'
        utf8 = 'std::exception caught: "Illegal UTF-8 string "never-stored\xabe4\xbb" at position 13: Unexpected end of string".'
        nul = 'std::exception caught: "Illegal string "never-stored\xab00\xbb" at position 12 of params[%d]: NUL character".'
        rows = [("config_passive_mode", b"[]", 'std::exception caught: "Missing element 0 of params, which has 0 element(s).".'),
                ("config_passive_mode", b"[1]", "std::exception caught: \"get_value< boolean > called on 'integer' value: 1\"."),
                ("config_passive_mode", b"[true, true]", size % (2, 1)),
                ("config_passphrase", b'["never-stored", 1]', size % (2, 1)),
                ("config_passphrase", b"[" + latin1 + b"]", utf8),
                ("config_passphrase_for_new_keys", b'[true, "never-stored", 1]', size % (3, 2)),
                ("config_passphrase_for_new_keys", b"[true, " + latin1 + b"]", utf8),
                ("config_passphrase", b'["never-stored\\u0000"]', nul % 0),
                ("config_passphrase_for_new_keys", b'[true, "never-stored\\u0000"]', nul % 1)]
        for method, params, message in rows:
            with self.subTest(method=method, params=params):
                body = (b'{"jsonrpc": "2.0", "id": 1, "client_id": "A", "method": "%s", "security_token": "%s", '
                        b'"params": %s}' % (method.encode(), self.server.token.encode(), params))
                status, _, text = self.server.request(body, conn=connection)
                answer = json.loads(text)
                self.assertEqual((answer["error"]["code"], answer["error"]["message"]), (-32603, message))
                self.assertEqual(log.new(), [], "the engine was called")
                # Nothing is replayed into the client's next session.
                self.connection("A", ("get_languagelist", [None]))
                self.assertEqual(log.new_session(), ["config_passphrase passphrase=", "get_languagelist"])

    def test_all_six_replay_in_the_order_of_their_keys(self):
        connection = self.connection("K", ("get_languagelist", [None]))
        self.server.secrets += ["kept-secret", "new-keys-secret"]
        calls = [("config_passphrase_for_new_keys", [True, "new-keys-secret"]), ("config_passphrase", ["kept-secret"]),
                 ("config_cipher_suite", [3]), ("config_unencrypted_subject", [True]),
                 ("config_service_log", [True]), ("config_passive_mode", [False])]
        for method, params in calls:
            self.assertEqual(self.server.result_of(method, params, connection=connection, client_id="K"),
                             {"outParams": [], "return": None})
        log = CallLog(self.server)
        self.connection("K", ("get_languagelist", [None]))
        self.assertEqual(log.new_session()[:6], [
            "config_passive_mode enable=false",                        # conf_p_m
            "config_service_log enable=true",                          # conf_service_log
            "config_unencrypted_subject enable=true",                  # conf_u_s
            "config_cipher_suite suite=3",                             # config_cipher_suite
            "config_passphrase passphrase=kept-secret",                # config_passphrase
            "config_passphrase_for_new_keys enable=true passphrase=new-keys-secret"])  # config_passphrase4nk

    def test_a_suite_the_engine_rejects_still_answers_null_and_is_stored(self):
        connection = self.connection("A", ("get_languagelist", [None]))
        log = CallLog(self.server)
        self.assertEqual(self.server.result_of("config_cipher_suite", [99], connection=connection, client_id="A"),
                         {"outParams": [], "return": None})
        self.assertEqual([call for _, call in log.new()], ["config_cipher_suite suite=99"])
        self.connection("A", ("get_languagelist", [None]))
        self.assertEqual(log.new_session()[0], "config_cipher_suite suite=99")


class RetryingMethods(ServerTest):
    # Every key of the engine is gated by this passphrase.
    server_env = {"TAVO_ENGINE_PASSPHRASE": "gate-secret"}

    CALLS = [
        ("decrypt_message", [{"shortmsg": "s", "to": [{"address": "me@x"}], "from": {"address": "you@x"}},
                             None, [], None, 0], DECRYPTED),
        ("encrypt_message", [{"shortmsg": "s", "from": {"address": "me@x"}, "to": [{"address": "you@x"}]},
                             [], None, 3, 0], OK),
        ("encrypt_message_and_add_priv_key", [{"shortmsg": "s", "from": {"address": "me@x"}}, None, "F1", 3, 0], OK),
        ("encrypt_message_for_self", [{"address": "me@x"}, {"shortmsg": "s", "from": {"address": "me@x"}},
                                      [], None, 3, 0], OK),
        ("key_reset_all_own_keys", [], OK),
        ("revoke", ["1111AAAA", "superseded"], OK),
    ]

    def test_cached_passphrases_are_tried_after_the_empty_and_the_stored_one(self):
        connection = self.server.connect()
        key = "-----BEGIN TAVO TEST KEY-----\nfpr: 1111AAAA\naddress: me@x\nsecret: yes\n-----END TAVO TEST KEY-----\n"
        self.server.result_of("import_key", [b64(key), None, None], connection=connection)
        for method, params, _ in self.CALLS:
            with self.subTest(method, configured=False):
                self.assertEqual(self.server.result_of(method, params, connection=connection)["return"], REQUIRED)
        self.server.secrets += ["gate-secret", "new-keys-guess", "wrong-guess"]
        for method, params in (("config_passphrase_for_new_keys", [False, "new-keys-guess"]),
                               ("config_passphrase", ["wrong-guess"]), ("config_passphrase", ["gate-secret"])):
            self.server.result_of(method, params, connection=connection)
        log = CallLog(self.server)
        for method, params, answer in self.CALLS:
            with self.subTest(method, configured=True):
                self.assertEqual(self.server.result_of(method, params, connection=connection)["return"], answer)
                attempts = [call for _, call in log.new() if call.startswith("config_passphrase ")]
                self.assertEqual(attempts, ["config_passphrase passphrase=", "config_passphrase passphrase=new-keys-guess",
                                            "config_passphrase passphrase=wrong-guess",
                                            "config_passphrase passphrase=gate-secret"])

    def test_passphrases_of_failed_configurations_are_not_tried(self):
        connection = self.server.connect()
        key = "-----BEGIN TAVO TEST KEY-----\nfpr: 1111AAAA\naddress: me@x\nsecret: yes\n-----END TAVO TEST KEY-----\n"
        self.server.result_of("import_key", [b64(key), None, None], connection=connection)
        self.server.secrets += ["gate-secret"]
        for method, params in (("config_passphrase", ["gate-secret", 1]),
                               ("config_passphrase_for_new_keys", [True, "gate-secret", 1])):
            with self.assertRaises(RpcError):
                self.server.result_of(method, params, connection=connection)
        log = CallLog(self.server)
        self.assertEqual(self.server.result_of("revoke", ["1111AAAA", "superseded"], connection=connection)["return"],
                         REQUIRED)
        attempts = [call for _, call in log.new() if call.startswith("config_passphrase ")]
        self.assertEqual(attempts, ["config_passphrase passphrase="])


class CachedMessages(ServerTest):
    def test_a_pgp_mime_pair_is_put_in_order_before_decryption(self):
        mime = ("From: you@x\nTo: me@x\nSubject: encrypted\n"
                'Content-Type: multipart/encrypted; boundary="pgp"\n\n'
                "--pgp\nContent-Type: text/plain\n\nThis is an encrypted message.\n"
                '--pgp\nContent-Type: application/octet-stream; name="encrypted.asc"\n\nCIPHERTEXT\n'
                "--pgp\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n"
                "--pgp--\n")
        # Decoded as it came.
        decoded = self.server.result_of("mime_decode_message", [mime, None, None])["outParams"][0]
        self.assertEqual([a["mime_type"] for a in decoded["attachments"]],
                         ["application/octet-stream", "application/pgp-encrypted"])
        stub, _ = self.server.stub(mime)
        self.assertNotIn("attachments", stub)
        result = self.server.result_of("cache_decrypt_message", [stub, None, [], None, 0])
        self.assertEqual(result["return"], DECRYPTED)
        text = self.server.result_of("cache_mime_encode_message", [1, stub, False, None])["outParams"][0]
        self.assertLess(text.index("Content-Type: application/pgp-encrypted\n\nVersion: 1\n"),
                        text.index('Content-Type: application/octet-stream\nContent-Disposition: attachment; '
                                   'filename="encrypted.asc"\n\nCIPHERTEXT\n'))

    def test_a_formatted_body_alone_is_hinted_at_by_a_placeholder(self):
        mime = "From: me@x\nTo: you@x\nContent-Type: text/html\n\n<p>only formatted</p>"
        stub, _ = self.server.stub(mime)
        self.assertEqual(stub["longmsg_formatted"], "<Tavo/>")
        self.assertNotIn("longmsg", stub)
        self.assertNotIn("shortmsg", stub)
        text = self.server.result_of("cache_mime_encode_message", [0, stub, False, None])["outParams"][0]
        self.assertTrue(text.endswith("Content-Type: text/html\n\n<p>only formatted</p>"), text)
        # A plain body without subject has its own placeholder.
        stub, _ = self.server.stub("From: me@x\n\nplain only")
        self.assertEqual(stub["longmsg"], "Tavo")

    def test_optional_fields_whose_first_node_holds_no_pair(self):
        stub, cache_id = self.server.stub("From: me@x\nTo: you@x\nSubject: s\n\nbody")
        id_field = {"key": CACHE_ID_FIELD, "value": cache_id}
        # [null] is a list of one node without a pair: no cache id is found behind it.
        no_pair = dict(stub, opt_fields=[None])
        for method, params in (("cache_decrypt_message", [no_pair, None, [], None, 0]),
                               ("cache_mime_encode_message", [0, no_pair, False, None])):
            with self.subTest(method):
                self.assertEqual(self.server.result_of(method, params)["return"], status(-4, '-4 "TAVO_ILLEGAL_VALUE"'))
        with self.assertRaises(RpcError) as failure:
            self.server.result_of("cache_encrypt_message", [dict(stub, opt_fields=[None]), [], None, 3, 0])
        self.assertEqual(failure.exception.error["message"],
                         'std::exception caught: "unordered_map::at: key not found".')
        # A pair after such a node fills it: the id is found.
        message = dict(stub, opt_fields=[None, id_field])
        result = self.server.result_of("cache_decrypt_message", [message, None, [], None, 0])
        self.assertEqual(result["return"], DECRYPTED)
        self.assertEqual(result["outParams"][3]["longmsg"], "body")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)

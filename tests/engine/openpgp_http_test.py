"""End to end over HTTP: json-server-adapter with the engine in OpenPGP mode, called by a
JSON-RPC client made of Python's standard library, with GnuPG as the correspondent. Each test
starts a server with a per-user directory of its own (where the engine keeps "keys.db" and the
server its "json-token") and uses a throw-away gpg home.

Run as: openpgp_http_test.py <TestClass>. Environment: JSON_SERVER_ADAPTER, the program.
"""

import base64
import os
import re
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "jsonadapter", "server"))
sys.path.insert(0, os.path.join(here, "..", "python"))
import gpg_peer  # noqa: E402
import server_process  # noqa: E402

ALICE, BOB, CAROL = "alice@example.org", "bob@example.org", "carol@example.org"
CIPHER_SUITE_CV25519 = 1


def b64(text):
    return base64.b64encode(text.encode()).decode()


def status_name(result):
    """The status name of a method's "return" object."""
    return re.search(r'"(\w+)"$', result["return"]["hex"]).group(1)


class OpenPgpServerTest(unittest.TestCase):
    def setUp(self):
        self.gpg = gpg_peer.Gpg()
        self.addCleanup(self.gpg.close)
        self.server = server_process.Server(env={"TAVO_ENGINE_OPENPGP": "1"})
        self.addCleanup(self.server.cleanup)
        # Keys made for every session of this client are Curve25519 keys: quick to make.
        self.call("config_cipher_suite", CIPHER_SUITE_CV25519)

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0, self.server.read_stderr())
        # Every engine session of the server was attached to the backend (an init that fails
        # to is logged with session 0), and so kept its keys here.
        calls = self.server.engine_calls()
        self.assertEqual([line for line in calls if line.startswith("0 init")], [])
        self.assertTrue(os.path.exists(os.path.join(self.server.home, "keys.db")))
        return calls

    def call(self, method, *params, conn=None):
        answer = self.server.call(method, *params, conn=conn)
        self.assertIn("result", answer, answer)
        return answer["result"]


class Correspondence(OpenPgpServerTest):
    def tearDown(self):
        calls = super().tearDown()
        # The synchronisation thread had a session too.
        self.assertTrue(any(line.split()[1:2] == ["do_sync_protocol"] for line in calls), calls)

    def test_four_steps_with_gnupg(self):
        self.call("startSync")
        # 1. "myself" makes our key; what "export_key" gives imports into gpg with its fpr.
        result = self.call("myself", {"address": ALICE, "username": "Alice"})
        self.assertEqual(status_name(result), "TAVO_STATUS_OK")
        me = result["outParams"][0]
        self.assertRegex(me["fpr"], "^[0-9A-F]{40}$")
        size, key_data = self.call("export_key", me["fpr"], None, None)["outParams"]
        self.assertEqual(size, len(key_data.encode()))
        self.gpg.import_key(key_data)
        self.assertEqual(self.gpg.fingerprint(ALICE), me["fpr"])

        # 2. gpg's public key, as Base64, is imported; "update_identity" finds it.
        bob_fpr = self.gpg.make_key("Bob", BOB)
        result = self.call("import_key", b64(self.gpg.export(bob_fpr)), None, None)
        self.assertEqual(status_name(result), "TAVO_KEY_IMPORTED")
        bob = self.call("update_identity", {"address": BOB})["outParams"][0]
        self.assertEqual(bob["fpr"], bob_fpr)

        # 3. A message to gpg, inline: gpg decrypts it, and the signature is ours.
        src = {"dir": 1, "shortmsg": "Hello", "longmsg": "Hello, Bob.\n",
               "from": {"address": ALICE, "username": "Alice"}, "to": [{"address": BOB}]}
        result = self.call("encrypt_message", src, [], None, 1, 0)
        self.assertEqual(status_name(result), "TAVO_STATUS_OK")
        encrypted = result["outParams"][0]
        self.assertEqual((encrypted["enc_format"], encrypted["shortmsg"]), (1, "Hello"))
        status, plaintext = self.gpg.decrypt(encrypted["longmsg"])
        self.assertEqual(plaintext, b"Hello, Bob.\n")
        self.assertIn("[GNUPG:] DECRYPTION_OKAY", status)
        self.assertEqual(self.gpg.good_signers(status), [me["fpr"]])

        # 4. gpg encrypts to us and signs; read on a connection of its own (another thread,
        # another engine session on the same key store).
        incoming = {"shortmsg": "Re: Hello", "from": {"address": BOB}, "to": [{"address": ALICE}],
                    "longmsg": self.gpg.encrypt("Hello, Alice.\n", me["fpr"], bob_fpr)}
        connection = self.server.connection()
        self.addCleanup(connection.close)
        result = self.call("decrypt_message", incoming, None, [], None, 0, conn=connection)
        self.assertEqual(status_name(result), "TAVO_DECRYPTED_AND_VERIFIED")
        flags, rating, keys, decrypted, _ = result["outParams"]
        self.assertEqual(decrypted["longmsg"], "Hello, Alice.\n")
        self.assertEqual(keys, [bob_fpr, me["fpr"]])
        self.assertEqual(rating, {"rating": 6})  # reliable
        self.call("stopSync")


class ProtectedKey(OpenPgpServerTest):
    def test_passphrase_is_asked_for_and_then_used(self):
        carol_fpr = self.gpg.make_key("Carol", CAROL, passphrase="carol secret")
        secret = self.gpg.export(carol_fpr, secret=True, passphrase="carol secret")
        result = self.call("import_key", b64(secret), None, None)
        self.assertEqual(status_name(result), "TAVO_KEY_IMPORTED")
        message = {"shortmsg": "Secret", "to": [{"address": CAROL}],
                   "longmsg": self.gpg.encrypt("For Carol only.\n", carol_fpr)}

        def decrypt():
            return self.call("decrypt_message", message, None, [], None, 0)

        result = decrypt()
        self.assertEqual(status_name(result), "TAVO_PASSPHRASE_REQUIRED")
        self.assertEqual(result["outParams"][3], None)  # no decrypted message
        self.call("config_passphrase", "wrong")
        self.assertEqual(status_name(decrypt()), "TAVO_WRONG_PASSPHRASE")
        self.call("config_passphrase", "carol secret")
        result = decrypt()
        self.assertEqual(status_name(result), "TAVO_DECRYPTED")  # not signed
        self.assertEqual(result["outParams"][3]["longmsg"], "For Carol only.\n")
        self.assertEqual(result["outParams"][1], {"rating": 4})  # unreliable
        self.server.secrets += ["carol secret"]  # the server's log must not hold it


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], defaultTest=sys.argv[1:])

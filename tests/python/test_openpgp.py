"""End to end through _tavo with the engine in OpenPGP mode: our key made and exported to
GnuPG, GnuPG's key imported, a message to GnuPG and one from it, with a key store of the
process's own (tavo_testing gives it a fresh per-user directory) and a throw-away gpg home.
CTest runs each class in a process of its own, so that each has its own key store."""

import os
import threading
import unittest

os.environ["TAVO_ENGINE_OPENPGP"] = "1"  # read by the engine at first use

import gpg_peer  # noqa: E402
import tavo_testing  # noqa: E402
import _tavo  # noqa: E402

ALICE, BOB = "alice@example.org", "bob@example.org"
CIPHER_SUITE_CV25519 = 1

engine = tavo_testing.Engine()


def setUpModule():
    _tavo._init_session(False)
    # Keys made on this thread are Curve25519 keys: quick to make.
    engine.config_cipher_suite(engine.session(), CIPHER_SUITE_CV25519)


def on_own_thread(function):
    """function() on a thread of its own (with an engine session of its own); its result."""
    result = {}

    def run():
        try:
            result["value"] = function()
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            result["error"] = e
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


class CorrespondenceTest(unittest.TestCase):
    def setUp(self):
        self.gpg = gpg_peer.Gpg()
        self.addCleanup(self.gpg.close)

    def test_four_steps_with_gnupg(self):
        # 1. Our key, made by myself, imports into gpg with its fingerprint.
        me = _tavo.Identity(ALICE, "Alice")
        _tavo.myself(me)
        self.assertRegex(me.fpr, "^[0-9A-F]{40}$")
        self.gpg.import_key(_tavo.export_key(me))
        self.assertEqual(self.gpg.fingerprint(ALICE), me.fpr)
        self.assertTrue(os.path.exists(os.path.join(os.environ["TAVO_HOME"], "keys.db")))

        # 2. gpg's key imports, and update_identity finds it for its address.
        bob_fpr = self.gpg.make_key("Bob", BOB)
        self.assertEqual(_tavo.import_key(self.gpg.export(bob_fpr)), [])  # no secret key
        bob = _tavo.Identity(BOB)
        _tavo.update_identity(bob)
        self.assertEqual(bob.fpr, bob_fpr)

        # 3. A message to gpg: it decrypts, and the signature is ours.
        m = _tavo.Message(1, me)
        m.shortmsg = "Hello"
        m.longmsg = "Hello, Bob.\n"
        m.to = [_tavo.Identity(BOB)]
        encrypted = m.encrypt([], 1)
        self.assertEqual(encrypted.enc_format, 1)
        self.assertEqual(encrypted.shortmsg, "Hello")
        self.assertTrue(encrypted.longmsg.startswith("-----BEGIN PGP MESSAGE-----"))
        status, plaintext = self.gpg.decrypt(encrypted.longmsg)
        self.assertEqual(plaintext, b"Hello, Bob.\n")
        self.assertIn("[GNUPG:] DECRYPTION_OKAY", status)
        self.assertEqual(self.gpg.good_signers(status), [me.fpr])

        # 4. A message gpg encrypts to us and signs, read on another thread: a session of its
        # own on the same key store.
        incoming = _tavo.Message(0, _tavo.Identity(BOB))
        incoming.to = [_tavo.Identity(ALICE)]
        incoming.shortmsg = "Re: Hello"
        incoming.longmsg = self.gpg.encrypt("Hello, Alice.\n", me.fpr, bob_fpr)
        decrypted, keys, rating, _ = on_own_thread(incoming.decrypt)
        self.assertEqual(decrypted.longmsg, "Hello, Alice.\n")
        self.assertEqual(keys, [bob_fpr, me.fpr])
        self.assertEqual(rating, _tavo.rating.reliable)  # only DECRYPTED_AND_VERIFIED gives it


class OwnKeyTest(unittest.TestCase):
    def setUp(self):
        self.gpg = gpg_peer.Gpg()
        self.addCleanup(self.gpg.close)

    def test_key_without_secret_material_is_no_own_key(self):
        # gpg's key for an address of ours is no own key: myself makes a new one.
        carol_fpr = self.gpg.make_key("Carol", "carol@example.org")
        _tavo.import_key(self.gpg.export(carol_fpr))
        carol = _tavo.Identity("carol@example.org", "Carol")
        _tavo.myself(carol)
        self.assertRegex(carol.fpr, "^[0-9A-F]{40}$")
        self.assertNotEqual(carol.fpr, carol_fpr)
        again = _tavo.Identity("carol@example.org", "Carol")
        _tavo.myself(again)
        self.assertEqual(again.fpr, carol.fpr)  # the stored own key is kept


if __name__ == "__main__":
    unittest.main()

"""Module functions over identities and keys: argument checks, key import and export, key
resets, trustwords and the functions that complete identities in place."""

import unittest

import tavo_testing
import _tavo

engine = tavo_testing.Engine()
OWN = _tavo.Identity.TAVO_OWN_USERID


def setUpModule():
    _tavo._init_session(False)


def ident(address="alice@example.org", username="", user_id="", fpr="", lang=""):
    return _tavo.Identity(address, username, user_id, fpr, 0, lang)


def key_block(fpr, address, secret=False):
    return ("-----BEGIN TAVO TEST KEY-----\n"
            f"fpr: {fpr}\naddress: {address}\nsecret: {'yes' if secret else 'no'}\n"
            "-----END TAVO TEST KEY-----\n")


class ArgumentCheckTest(unittest.TestCase):
    # (function, arguments, exception, text): the checks in their order, before any engine call.
    CASES = [
        (_tavo.update_identity, (ident(""),), ValueError, "address needed"),
        (_tavo.update_identity, (ident(user_id=OWN),), RuntimeError,
         "update_identity: 'Tavo_own_userId' may only be used for own identities"),
        (_tavo.myself, (ident("", user_id=OWN),), ValueError, "address needed"),
        (_tavo.myself, (ident(),), ValueError, "username needed"),
        (_tavo.trustwords, (ident(fpr=""), ident(fpr="F2"), "", False), ValueError,
         "fingerprint needed in Identities"),
        (_tavo.trustwords, (ident(fpr="F1"), ident(fpr=""), "en", True), ValueError,
         "fingerprint needed in Identities"),
        (_tavo.trust_personal_key, (ident(user_id="u1"),), ValueError,
         "fingerprint needed in Identities"),
        (_tavo.trust_personal_key, (ident(fpr="F1"),), ValueError, "user_id must be provided"),
        (_tavo.set_identity_flags, (ident("", user_id="u1"), 1), ValueError, "address needed"),
        (_tavo.set_identity_flags, (ident(), 1), ValueError, "user_id needed"),
        (_tavo.unset_identity_flags, (ident("", user_id="u1"), 1), ValueError,
         "address needed"),
        (_tavo.unset_identity_flags, (ident(), 1), ValueError, "user_id needed"),
        (_tavo.key_reset_trust, (ident("", user_id="u1"),), ValueError, "fpr needed"),
        (_tavo.key_reset_trust, (ident("", user_id="u1", fpr="F1"),), ValueError,
         "address needed"),
        (_tavo.key_reset_trust, (ident(fpr="F1"),), ValueError, "user_id needed"),
        (_tavo.set_own_key, (ident("", "Alice Smith", OWN), "F1"), ValueError,
         "address needed"),
        (_tavo.set_own_key, (ident(user_id=OWN), "F1"), ValueError, "username needed"),
        (_tavo.set_own_key, (ident(username="Alice Smith"), "F1"), ValueError,
         "user_id needed"),
        (_tavo.set_own_key, (ident(username="Alice Smith", user_id=OWN), ""), ValueError,
         "fpr needed"),
        (_tavo.send_ping, (ident(), ident("bob@example.org")), ValueError,
         "user_id needed for own identity"),
        (_tavo.send_ping, (ident(user_id="u1"), ident("bob@example.org")), ValueError,
         "suppesedly own identity not own"),
        (_tavo.key_reset, ("", "F1"), ValueError, "user_id required"),
        (_tavo.Identity("").update, (), ValueError, "address needed"),
    ]

    def test_refused_arguments_reach_no_engine_function(self):
        for function, arguments, exception, text in self.CASES:
            with self.subTest(function=function.__name__, text=text):
                engine.reset()
                with self.assertRaises(exception) as caught:
                    function(*arguments)
                self.assertIs(type(caught.exception), exception)
                self.assertEqual(str(caught.exception), text)
                self.assertEqual(engine.calls(), [])


class IdentityFunctionTest(unittest.TestCase):
    def setUp(self):
        engine.reset()

    def test_myself_gives_an_empty_user_id_the_address_first(self):
        me = ident(username="Alice Smith")
        engine.force_status("myself", 0)  # the engine leaves the record as it is
        _tavo.myself(me)
        self.assertEqual(me.user_id, "alice@example.org")
        _tavo.myself(me)
        self.assertEqual((me.user_id, len(me.fpr)), (OWN, 40))  # completed in place
        self.assertEqual(engine.calls("myself"), ["myself ident=alice@example.org"] * 2)

    def test_update_identity_completes_in_place(self):
        bob = ident("bob@example.org")
        _tavo.update_identity(bob)
        self.assertEqual(bob.comm_type, 3)  # the engine's "key not found"
        bob.comm_type = 0
        bob.update()
        self.assertEqual(bob.comm_type, 3)
        engine.force_status("update_identity", 0x301)
        with self.assertRaisesRegex(RuntimeError, "^TAVO_CANNOT_FIND_IDENTITY$"):
            bob.update()

    def test_identities_taken_by_value_are_still_the_callers(self):
        target = ident(user_id="u1", fpr="F1")
        _tavo.set_identity_flags(target, _tavo.identity_flags.TAVO_idf_list)
        _tavo.set_identity_flags(target, 0x100)
        _tavo.unset_identity_flags(target, 2)
        self.assertEqual(target.flags, 0x100)
        _tavo.trust_personal_key(target)
        self.assertEqual(target.comm_type, 184)  # OpenPGP
        _tavo.key_reset_trust(target)
        self.assertEqual(target.comm_type, 56)  # OpenPGP, unconfirmed
        _tavo.set_comm_partner_key(target, "F9")
        self.assertEqual(target.fpr, "F9")
        me = ident(username="Alice Smith", user_id=OWN)
        _tavo.set_own_key(me, "F7")
        self.assertEqual(me.fpr, "F7")
        names = [line.split(" ")[0] for line in engine.calls()
                 if not line.startswith(("init", "register_sync_callbacks"))]
        self.assertEqual(names, ["set_identity_flags", "set_identity_flags",
                                 "unset_identity_flags", "trust_personal_key", "key_reset_trust",
                                 "set_comm_partner_key", "set_own_key"])

    def test_statuses_raise(self):
        cases = [("trust_personal_key", lambda: _tavo.trust_personal_key(
                     ident(user_id="u1", fpr="F1"))),
                 ("set_own_key", lambda: _tavo.set_own_key(
                     ident(username="Alice Smith", user_id=OWN), "F1")),
                 ("set_comm_partner_key", lambda: _tavo.set_comm_partner_key(ident(), "F1")),
                 ("send_ping", lambda: _tavo.send_ping(ident(user_id=OWN), ident("b@x"))),
                 ("key_reset_user", lambda: _tavo.key_reset("u1", "")),
                 ("key_reset_all_own_keys", _tavo.key_reset_all_own_keys)]
        for function, call in cases:
            with self.subTest(function):
                engine.force_status(function, 0x205)
                with self.assertRaisesRegex(RuntimeError, "^TAVO_CANNOT_EDIT_KEY$"):
                    call()

    def test_key_reset_passes_a_null_fpr_for_all_keys(self):
        _tavo.key_reset("u1", "")
        _tavo.key_reset("u1", "F1")
        self.assertEqual(engine.calls("key_reset_user"),
                         ["key_reset_user user_id=u1 fpr=(null)",
                          "key_reset_user user_id=u1 fpr=F1"])

    def test_settings_reach_the_engine_and_their_status_is_not_looked_at(self):
        engine.force_status("*", 0x201, -1)
        _tavo.passive_mode(True)
        _tavo.unencrypted_subject(False)
        self.assertEqual(engine.calls()[-2:], ["config_passive_mode enable=true",
                                               "config_unencrypted_subject enable=false"])


class TrustwordsTest(unittest.TestCase):
    def setUp(self):
        engine.reset()

    def test_language_rule(self):
        # (own lang, partner lang, lang given, lang the engine gets)
        cases = [("de", "de", "", "de"), ("en", "de", "", ""), ("de", "de", "fr", "fr"),
                 ("", "", "", ""), ("de", "", "", "")]
        for own_lang, partner_lang, given, used in cases:
            with self.subTest(own=own_lang, partner=partner_lang, given=given):
                engine.reset()
                own = ident(fpr="AAAA1111", lang=own_lang)
                partner = ident("bob@example.org", fpr="BBBB2222", lang=partner_lang)
                words = _tavo.trustwords(own, partner, given, False)
                self.assertIsInstance(words, str)
                self.assertEqual(engine.calls("get_trustwords"),
                                 [f"get_trustwords id1=alice@example.org id2=bob@example.org "
                                  f"lang={used} full=false"])

    def test_words_and_statuses(self):
        own, partner = ident(fpr="00000000"), ident("bob@example.org", fpr="11111111")
        self.assertEqual(_tavo.trustwords(own, partner, "de", True), "ANTON ANTON EMIL EMIL")
        engine.force_status("get_trustwords", 0x503)
        with self.assertRaisesRegex(RuntimeError, "^TAVO_TRUSTWORDS_DUPLICATE_FPR$"):
            _tavo.trustwords(own, partner, "", False)
        engine.force_status("get_trustwords", 0)  # passing, but no words came back
        with self.assertRaisesRegex(RuntimeError, "^get_trustwords returned no result$"):
            _tavo.trustwords(own, partner, "", False)


class KeyImportExportTest(unittest.TestCase):
    def setUp(self):
        engine.reset()

    def test_import_key_statuses(self):
        public = key_block("F1", "bob@example.org")
        secret = key_block("F2", "alice@example.org", secret=True)
        self.assertEqual(_tavo.import_key(public), [])  # TAVO_KEY_IMPORTED
        imported = _tavo.import_key(public + secret)
        self.assertEqual([(i.address, i.fpr) for i in imported], [("alice@example.org", "F2")])
        engine.force_status("import_key", 0)  # passing, with no list
        self.assertEqual(_tavo.import_key(public), [])
        for status, name in [(0x221, "TAVO_NO_KEY_IMPORTED"),
                             (0x222, "TAVO_KEY_IMPORT_STATUS_UNKNOWN"),
                             (0x223, "TAVO_SOME_KEYS_IMPORTED")]:
            for function in (_tavo.import_key, _tavo.import_key_with_fpr_return):
                with self.subTest(function=function.__name__, status=name):
                    engine.force_status(function.__name__, status)
                    with self.assertRaisesRegex(RuntimeError, "^" + name + "$"):
                        function(public)

    def test_import_key_with_fpr_return(self):
        data = key_block("F1", "bob@example.org") + key_block("F2", "alice@example.org", True)
        fprs, idents = _tavo.import_key_with_fpr_return(data)
        self.assertEqual(fprs, ["F1", "F2"])
        self.assertEqual([(i.address, i.fpr) for i in idents], [("alice@example.org", "F2")])
        engine.force_status("import_key_with_fpr_return", 0)
        self.assertEqual(_tavo.import_key_with_fpr_return(data), ([], []))

    def test_lists_returned_with_a_failing_status_are_freed(self):
        # The engine hands out both lists with TAVO_SOME_KEYS_IMPORTED.
        data = key_block("F2", "alice@example.org", True) + key_block("", "broken@example.org")
        with engine.no_records_left():
            with self.assertRaisesRegex(RuntimeError, "^TAVO_SOME_KEYS_IMPORTED$"):
                _tavo.import_key(data)
            with self.assertRaisesRegex(RuntimeError, "^TAVO_SOME_KEYS_IMPORTED$"):
                _tavo.import_key_with_fpr_return(data)
            _tavo.import_key_with_fpr_return(data[:data.index("-----BEGIN", 10)])

    def test_key_data_goes_as_utf8_bytes_with_their_length(self):
        for data in ["é\0x", b"\xff\0\x80x"]:  # binary key data may come as bytes
            with self.assertRaisesRegex(RuntimeError, "^TAVO_NO_KEY_IMPORTED$"):
                _tavo.import_key(data)
        self.assertEqual(engine.calls("import_key"), ["import_key size=4"] * 2)

    def test_export_round_trip(self):
        me = ident(username="Alice Smith")
        _tavo.myself(me)
        public = _tavo.export_key(me)
        self.assertIn("fpr: " + me.fpr + "\n", public)
        self.assertIn("secret: no\n", public)
        secret = _tavo.export_secret_key(me)
        self.assertIn("secret: yes\n", secret)
        engine.reset()
        self.assertEqual(_tavo.import_key(public), [])
        self.assertEqual([i.fpr for i in _tavo.import_key(secret)], [me.fpr])

    def test_export_statuses_and_missing_results(self):
        unknown = ident(fpr="")
        with self.assertRaisesRegex(RuntimeError, "^TAVO_KEY_NOT_FOUND$"):
            _tavo.export_key(unknown)
        self.assertEqual(engine.calls("export_key"), ["export_key fpr="])  # unchecked
        for name in ("export_key", "export_secret_key"):
            with self.subTest(name):
                engine.force_status(name, 0)  # passing, but no data came back
                with self.assertRaisesRegex(RuntimeError, "^" + name + " returned no result$"):
                    getattr(_tavo, name)(unknown)


if __name__ == "__main__":
    unittest.main()

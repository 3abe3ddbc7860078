"""The Identity class: its fields, text forms, copies and engine methods."""

import copy
import unittest

import tavo_testing
import _tavo

engine = tavo_testing.Engine()


def setUpModule():
    _tavo._init_session(False)


class FieldTest(unittest.TestCase):
    def test_username_needs_five_bytes_unless_empty(self):
        ident = _tavo.Identity("bob@example.org", "Robert")
        for refused in ["Bob!", "Ωμ", "a"]:
            with self.subTest(refused=refused):
                with self.assertRaisesRegex(RuntimeError,
                                            "^username must be at least 5 characters$"):
                    ident.username = refused
                self.assertEqual(ident.username, "Robert")
        for accepted in ["Bobby", "Ωμa", ""]:
            with self.subTest(accepted=accepted):
                ident.username = accepted
                self.assertEqual(ident.username, accepted)

    def test_lang_is_two_letters_or_empty(self):
        ident = _tavo.Identity("alice@example.org")
        ident.lang = "de"
        self.assertEqual(ident.lang, "de")
        for refused in ["deu", "d"]:
            with self.subTest(refused=refused):
                with self.assertRaisesRegex(RuntimeError, "^length of lang must be 2$"):
                    ident.lang = refused
                self.assertEqual(ident.lang, "de")
        ident.lang = ""
        self.assertEqual(ident.lang, "")
        self.assertEqual(_tavo.Identity("a", "b", "c", "d", 0, "en").lang, "en")
        with self.assertRaisesRegex(RuntimeError, "^length of lang must be 2$"):
            _tavo.Identity("a", "b", "c", "d", 0, "eng")

    def test_text_setters_compose_and_integers_are_stored_unchecked(self):
        ident = _tavo.Identity("alice@example.org")
        for name in ["address", "fpr", "user_id", "username"]:
            with self.subTest(name):
                setattr(ident, name, "e\u0301abcd")
                self.assertEqual(getattr(ident, name), "\u00e9abcd")
        ident.comm_type = 0x7FFFFFFF
        ident.flags = 0xFFFFFFFF
        self.assertEqual((ident.comm_type, ident.flags), (0x7FFFFFFF, 0xFFFFFFFF))
        with self.assertRaises(OverflowError):
            ident.flags = -1

    def test_str_and_repr(self):
        cases = [
            (("alice@example.org", "Alice Smith"), "Alice Smith <alice@example.org>",
             "Identity('alice@example.org', 'Alice Smith', '', '', 0, '')"),
            (("alice@example.org",), "alice@example.org",
             "Identity('alice@example.org', '', '', '', 0, '')"),
            (("", "Alice Smith"), "", "Identity('', 'Alice Smith', '', '', 0, '')"),
            (("a'b", "O\"Hara", "u\n", "F", -3, "en"), "O\"Hara <a'b>",
             "Identity(\"a'b\", 'O\"Hara', 'u\\n', 'F', -3, 'en')"),
        ]
        for args, text, representation in cases:
            with self.subTest(args=args):
                ident = _tavo.Identity(*args)
                self.assertEqual(str(ident), text)
                self.assertEqual(repr(ident), representation)

    def test_copies_are_independent_but_plain_references_share(self):
        original = _tavo.Identity("alice@example.org", "Alice Smith", "", "F1")
        for make in (copy.copy, copy.deepcopy):
            with self.subTest(make.__name__):
                duplicate = make(original)
                duplicate.fpr = "F2"
                duplicate.lang = "fr"
                self.assertEqual((original.fpr, original.lang), ("F1", ""))
                self.assertEqual(duplicate.fpr, "F2")


class EngineMethodTest(unittest.TestCase):
    def setUp(self):
        engine.reset()

    def test_key_reset_passes_a_null_fpr_unless_one_is_given(self):
        ident = _tavo.Identity("alice@example.org", "Alice Smith", "", "F1")
        ident.key_reset()
        ident.key_reset(fpr="F9")
        self.assertEqual(engine.calls("key_reset_identity"),
                         ["key_reset_identity ident=alice@example.org fpr=(null)",
                          "key_reset_identity ident=alice@example.org fpr=F9"])

    def test_methods_call_the_engine_with_the_record(self):
        ident = _tavo.Identity("alice@example.org", "Alice Smith", "", "F1")
        ident.flags = _tavo.identity_flags.TAVO_idf_not_for_sync
        ident.enable_for_sync()
        self.assertEqual(ident.flags, 0)  # the engine cleared the flag in the record
        ident.disable_for_sync()
        self.assertEqual(ident.flags, _tavo.identity_flags.TAVO_idf_not_for_sync)
        ident.key_mistrusted()
        self.assertIsInstance(ident.rating, int)
        self.assertIsInstance(ident.color, _tavo.colorvalue)
        self.assertIs(ident.is_Tavo_user, False)
        # Without the synchronisation step that enable_for_sync sets off.
        names = [line.split(" ")[0] for line in engine.calls()
                 if not line.startswith(("sync_event", "callback:", "do_sync_protocol_step"))]
        self.assertEqual(names, ["enable_identity_for_sync", "disable_identity_for_sync",
                                 "key_mistrusted", "identity_rating", "identity_rating",
                                 "is_Tavo_user"])

    def test_engine_status_raises(self):
        ident = _tavo.Identity("alice@example.org")
        engine.force_status("key_reset_identity", 0x201)
        with self.assertRaisesRegex(RuntimeError, "^TAVO_KEY_NOT_FOUND$"):
            ident.key_reset()


if __name__ == "__main__":
    unittest.main()

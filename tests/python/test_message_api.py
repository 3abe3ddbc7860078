"""Message functions: encryption and decryption with their result shapes, colours, and new
outgoing and incoming messages."""

import unittest

import tavo_testing
import _tavo

engine = tavo_testing.Engine()
OWN = _tavo.Identity.TAVO_OWN_USERID


def setUpModule():
    _tavo._init_session(False)


def outgoing(sender=None, to=("bob@example.org",), subject="Hello"):
    """An outgoing message from `sender` (Alice by default) to `to`."""
    m = _tavo.Message(1, sender or _tavo.Identity("alice@example.org", "Alice Smith"))
    m.shortmsg = subject
    m.longmsg = "Body text"
    m.to = [_tavo.Identity(address) for address in to]
    return m


class ArgumentCheckTest(unittest.TestCase):
    CASES = [
        (lambda: _tavo.Message().encrypt(), IndexError, "no identity assigned"),
        (lambda: _tavo.Message(1, _tavo.Identity("")).encrypt(), ValueError,
         "encrypt_message: src.from_.address empty"),
        (lambda: _tavo.Message(1, _tavo.Identity("alice@example.org")).encrypt([], 4, 0),
         ValueError, "encrypt_message: src.from_.username empty"),
        (lambda: _tavo.outgoing_message(_tavo.Identity("alice@example.org", "Alice Smith")),
         RuntimeError, "at least address and user_id of own user needed"),
        (lambda: _tavo.outgoing_message(_tavo.Identity("", "Alice Smith", OWN)),
         RuntimeError, "at least address and user_id of own user needed"),
    ]

    def test_refused_arguments_reach_no_engine_function(self):
        for call, exception, text in self.CASES:
            with self.subTest(text=text):
                engine.reset()
                with self.assertRaises(exception) as caught:
                    call()
                self.assertIs(type(caught.exception), exception)
                self.assertEqual(str(caught.exception), text)
                self.assertEqual(engine.calls(), [])

    def test_extra_keys_must_be_texts(self):
        m = outgoing()
        engine.reset()
        with self.assertRaises(TypeError):
            m.encrypt(["K1", 2])
        self.assertEqual(engine.calls(), [])


class EncryptTest(unittest.TestCase):
    def setUp(self):
        engine.reset()

    def test_formats_extra_keys_and_flags_reach_the_engine(self):
        m = outgoing()
        engine.reset()
        m.encrypt()
        m.encrypt([])
        m.encrypt([], 0)
        m.encrypt([], 1)
        m.encrypt(["K1", "K2"], 4, 1)
        m.encrypt([], 0, -1)
        self.assertEqual(engine.calls("encrypt_message"), [
            "encrypt_message src=Hello enc_format=3 flags=0",
            "encrypt_message src=Hello enc_format=3 flags=0",
            "encrypt_message src=Hello enc_format=3 flags=0",
            "encrypt_message src=Hello enc_format=1 flags=0",
            "encrypt_message src=Hello enc_format=4 flags=1 extra=K1 extra=K2",
            "encrypt_message src=Hello enc_format=3 flags=4294967295"])

    def test_result_shapes(self):
        for mode in (tavo_testing.DST_NEW, tavo_testing.DST_NULL, tavo_testing.DST_SRC):
            with self.subTest(mode=mode), engine.no_records_left():
                engine.set_dst_mode("encrypt_message", mode)
                m = outgoing()
                encrypted = m.encrypt()
                # The source changed in place, and the caller shares it.
                self.assertEqual(m.opt_fields, {"X-Tavo-Version": "3.3"})
                new = mode == tavo_testing.DST_NEW
                self.assertEqual((encrypted.enc_format, len(encrypted.attachments)),
                                 (3, 1) if new else (0, 0))
                # Always a record of its own.
                encrypted.shortmsg = "Changed"
                self.assertEqual((m.shortmsg, encrypted.shortmsg), ("Hello", "Changed"))
                del m, encrypted

    def test_unencrypted_answers_do_not_raise(self):
        with engine.no_records_left():
            m = outgoing(to=())  # the engine answers TAVO_UNENCRYPTED without a message
            copy = m.encrypt()
            self.assertEqual((copy.shortmsg, copy.enc_format), ("Hello", 0))
            del m, copy

    def test_sender_user_id_is_filled_in_for_the_caller(self):
        m = outgoing()
        m.encrypt()
        self.assertEqual(m.from_.user_id, "alice@example.org")
        named = outgoing(_tavo.Identity("alice@example.org", "Alice Smith", "u1"))
        named.encrypt()
        self.assertEqual(named.from_.user_id, "u1")

    def test_failing_status_raises_and_frees(self):
        m = outgoing()
        with engine.no_records_left():
            engine.force_status("encrypt_message", 0xA00)
            with self.assertRaisesRegex(RuntimeError, "^TAVO_PASSPHRASE_REQUIRED$"):
                m.encrypt(["K1"])
        self.assertEqual(m.from_.user_id, "alice@example.org")  # filled in before the call


class DecryptTest(unittest.TestCase):
    def setUp(self):
        engine.reset()

    def test_decrypted_message_keys_rating_and_flags(self):
        m = outgoing().encrypt()
        with engine.no_records_left():
            decrypted, keys, rating, flags = m.decrypt(flags=1)
            self.assertEqual((decrypted.enc_format, decrypted.attachments), (0, ()))
            self.assertEqual(len(keys), 1)
            self.assertIsInstance(keys[0], str)
            self.assertIs(type(rating), _tavo.rating)
            self.assertEqual((rating, flags), (_tavo.rating.reliable, 0x101))
            decrypted.shortmsg = "Changed"
            self.assertEqual(m.shortmsg, "Hello")
            del decrypted
        self.assertEqual(m.decrypt()[3], 0x100)

    def test_unencrypted_answer_without_result_shares_the_source(self):
        m = outgoing()
        engine.set_dst_mode("decrypt_message", tavo_testing.DST_UNENCRYPTED)
        with engine.no_records_left():
            same, keys, rating, flags = m.decrypt(2)
            self.assertEqual((keys, rating, flags), ([], _tavo.rating.unencrypted, 2))
            same.shortmsg = "Changed"
            self.assertEqual(m.shortmsg, "Changed")
            del same

    def test_no_result_with_passing_statuses(self):
        m = outgoing()
        engine.set_dst_mode("decrypt_message", tavo_testing.DST_NULL)
        same, keys, rating, _ = m.decrypt()
        self.assertEqual((len(keys), rating), (1, _tavo.rating.reliable))
        same.longmsg = "Changed"
        self.assertEqual(m.longmsg, "Changed")
        engine.force_status("decrypt_message", 0)  # nothing written at all
        self.assertEqual(m.decrypt()[1:], ([], _tavo.rating._undefined, 0))

    def test_failing_status_raises(self):
        engine.force_status("decrypt_message", 0xA01)
        with self.assertRaisesRegex(RuntimeError, "^TAVO_WRONG_PASSPHRASE$"):
            outgoing().decrypt()


class ColorTest(unittest.TestCase):
    def test_color_of_rating(self):
        cases = [(-3, "red"), (-2, "red"), (-1, "red"), (0, "no_color"), (3, "no_color"),
                 (6, "yellow"), (7, "green"), (9, "green")]
        for rating, name in cases:
            with self.subTest(rating=rating):
                color = _tavo.color(rating)
                self.assertIs(type(color), _tavo.colorvalue)
                self.assertEqual(color, getattr(_tavo.colorvalue, name))
        self.assertEqual(_tavo.color(_tavo.rating.trusted), _tavo.colorvalue.green)


class OutgoingMessageTest(unittest.TestCase):
    def setUp(self):
        engine.reset()

    def test_outgoing_message_from_a_completed_copy_of_me(self):
        me = _tavo.Identity("alice@example.org", "Alice Smith", OWN)
        m = _tavo.outgoing_message(me)
        self.assertEqual(m.dir, 1)
        self.assertEqual(len(me.fpr), 40)  # myself completed the caller's identity
        self.assertEqual((m.from_.address, m.from_.fpr), (me.address, me.fpr))
        me.username = "Changed Name"
        self.assertEqual(m.from_.username, "Alice Smith")
        self.assertEqual(engine.calls("myself"), ["myself ident=alice@example.org"])

    def test_myself_status_is_not_looked_at(self):
        engine.force_status("myself", 0x201)
        m = _tavo.outgoing_message(_tavo.Identity("alice@example.org", "", "u1"))
        self.assertEqual((m.dir, m.from_.user_id), (1, "u1"))


class IncomingMessageTest(unittest.TestCase):
    MIME = ("From: Alice Smith <alice@example.org>\n"
            "To: bob@example.org\n"
            "Cc: carol@example.org\n"
            "Bcc: dave@example.org\n"
            "Reply-To: erin@example.org\n"
            "Subject: Hello\n"
            "\n"
            "Body text\n")

    def setUp(self):
        engine.reset()

    def test_identities_are_completed_except_bcc(self):
        with engine.no_records_left():
            m = _tavo.incoming_message(self.MIME)
            self.assertEqual((m.dir, m.shortmsg), (0, "Hello"))
            completed = [m.from_] + m.to + m.cc + m.reply_to
            self.assertEqual([i.comm_type for i in completed], [3] * 4)  # "key not found"
            self.assertEqual([(i.address, i.comm_type) for i in m.bcc],
                             [("dave@example.org", 0)])
            # Looked up twice each: by the helper, then by the property setter.
            self.assertEqual(engine.calls("update_identity"),
                             [f"update_identity ident={a}@example.org"
                              for a in ("alice", "alice", "bob", "bob", "carol", "carol",
                                        "erin", "erin")])
            del m, completed

    def test_without_identities_it_is_just_incoming(self):
        m = _tavo.incoming_message("Subject: Hello\n\nBody text\n")
        self.assertEqual((m.dir, m.to, m.cc), (0, [], []))
        with self.assertRaisesRegex(IndexError, "^no identity assigned$"):
            m.from_
        self.assertEqual(engine.calls("update_identity"), [])

    def test_sender_without_address(self):
        with engine.no_records_left():
            with self.assertRaisesRegex(RuntimeError, "^at least address needed$"):
                _tavo.incoming_message("From: Nobody Here <>\n\nBody text\n")

    def test_only_the_setters_status_counts(self):
        engine.force_status("update_identity", 0x301, 1)  # the helper's lookup: not looked at
        self.assertEqual(_tavo.incoming_message(self.MIME).dir, 0)
        engine.force_status("update_identity", 0x301, 2)  # the setter's lookup raises
        with self.assertRaisesRegex(RuntimeError, "^TAVO_CANNOT_FIND_IDENTITY$"):
            _tavo.incoming_message(self.MIME)


if __name__ == "__main__":
    unittest.main()

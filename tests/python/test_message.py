"""The Message and Blob classes."""

import copy
import gc
import unittest

import tavo_testing
import _tavo

engine = tavo_testing.Engine()

MIME = ("Message-ID: <1@example.org>\n"
        "From: Alice Smith <alice@example.org>\n"
        "To: bob@example.org\n"
        "Subject: Hello\n"
        "X-Extra: yes\n"
        "\n"
        "Body text\n")


def setUpModule():
    _tavo._init_session(False)


def own(address="alice@example.org"):
    return _tavo.Identity(address, "Alice Smith", _tavo.Identity.TAVO_OWN_USERID)


class MimeTest(unittest.TestCase):
    def setUp(self):
        engine.reset()

    def test_parsed_message_is_outgoing(self):
        m = _tavo.Message(MIME)
        self.assertEqual((m.dir, m.id, m.shortmsg, m.longmsg),
                         (1, "<1@example.org>", "Hello", "Body text\n"))
        self.assertEqual((m.from_.address, m.from_.username),
                         ("alice@example.org", "Alice Smith"))
        self.assertEqual(m.opt_fields, {"X-Extra": "yes"})
        self.assertEqual(str(m), MIME)
        self.assertEqual(repr(m), "Message(" + repr(MIME) + ")")

    def test_decode_statuses(self):
        cases = [(-2, MemoryError, None),
                 (-3, RuntimeError, "mime_decode_message: buffer too small"),
                 (-5, RuntimeError, "mime_decode_message: cannot create temp file"),
                 (0x201, RuntimeError, "mime_decode_message: unknown error (513)"),
                 (-4, RuntimeError, "mime_decode_message: unknown error (-4)")]
        for status, exception, text in cases:
            with self.subTest(status=status):
                engine.force_status("mime_decode_message", status)
                with self.assertRaises(exception) as caught:
                    _tavo.Message(MIME)
                self.assertIs(type(caught.exception), exception)
                if text:
                    self.assertEqual(str(caught.exception), text)
        engine.force_status("mime_decode_message", 0)  # passing, but no message came back
        m = _tavo.Message(MIME)
        self.assertEqual((m.dir, m.shortmsg), (1, ""))

    def test_encode_needs_a_sender_address(self):
        for m in [_tavo.Message(), _tavo.Message(1, _tavo.Identity(""))]:
            with self.assertRaisesRegex(IndexError, r"^\.from_\.address missing$"):
                str(m)
        self.assertEqual(engine.calls("mime_encode_message"), [])

    def test_encode_statuses(self):
        m = _tavo.Message(MIME)
        cases = [(-2, MemoryError, None),
                 (-3, RuntimeError, "mime_encode_message: buffer too small"),
                 (-5, RuntimeError, "mime_encode_message: cannot create temp file"),
                 (0xFF04, RuntimeError, "mime_encode_message: unknown error (65284)"),
                 (0, RuntimeError, "mime_encode_message returned no result")]
        for status, exception, text in cases:
            with self.subTest(status=status):
                engine.force_status("mime_encode_message", status)
                with self.assertRaises(exception) as caught:
                    str(m)
                self.assertIs(type(caught.exception), exception)
                if text:
                    self.assertEqual(str(caught.exception), text)


class FieldTest(unittest.TestCase):
    def setUp(self):
        engine.reset()

    def test_integers_are_stored_unchecked(self):
        m = _tavo.Message()
        m.dir = 7
        m.enc_format = -1
        self.assertEqual((m.dir, m.enc_format), (7, -1))

    def test_copies_are_independent_and_shared_wrappers_are_not(self):
        m = _tavo.Message(MIME)
        for make in (copy.copy, copy.deepcopy):
            with self.subTest(make.__name__):
                duplicate = make(m)
                duplicate.shortmsg = "Changed"
                self.assertEqual(m.shortmsg, "Hello")

    def test_opt_field_methods_call_the_engine(self):
        m = _tavo.Message()
        m.set_opt_field("X-One", "1")
        self.assertEqual(m.opt_fields, {"X-One": "1"})
        m.remove_opt_field("X-One")
        self.assertEqual(m.opt_fields, {})
        engine.force_status("message_set_opt_field", -4)
        with self.assertRaisesRegex(ValueError, "^illegal value$"):
            m.set_opt_field("X-Two", "2")

    def test_set_recv_by_checks(self):
        incoming = _tavo.Message(0)
        cases = [(_tavo.Message(1), own(), "message not incoming"),
                 (incoming, _tavo.Identity("", "", "Tavo_own_userId"), "identity incomplete"),
                 (incoming, _tavo.Identity("alice@example.org"), "identity incomplete"),
                 (incoming, _tavo.Identity("alice@example.org", "", "u1"), "identity non-own")]
        for m, ident, text in cases:
            with self.subTest(text=text, ident=repr(ident)):
                with self.assertRaisesRegex(ValueError, "^" + text + "$"):
                    m.set_recv_by(ident)
        me = own()
        incoming.set_recv_by(me)
        me.username = "Changed Name"  # a copy was stored
        self.assertEqual(incoming.recv_by.username, "Alice Smith")
        self.assertEqual(engine.calls(), [])

    def test_outgoing_rating_checks_in_order(self):
        def message(dir=1, sender=None, to=(), cc=()):
            m = _tavo.Message(dir)
            if sender:
                m.from_ = sender
            m.to = list(to)
            m.cc = list(cc)
            return m
        bob = _tavo.Identity("bob@example.org", "Bob Jones")
        cases = [
            (message(0, own()), ValueError, "Message.dir must be outgoing"),
            (message(0), ValueError, "Message.dir must be outgoing"),
            (message(), IndexError, "no identity assigned"),
            (message(1, _tavo.Identity("", "Alice Smith")), ValueError, "from.address needed"),
            (message(1, _tavo.Identity("alice@example.org")), ValueError, "from.username needed"),
            (message(1, own(), []), ValueError, "either to or cc needed"),
        ]
        for m, exception, text in cases:
            with self.subTest(text=text):
                with self.assertRaisesRegex(exception, "^" + text + "$"):
                    m.outgoing_rating
        engine.reset()
        for m in [message(1, own(), to=[bob]), message(1, own(), cc=[bob])]:
            self.assertIsInstance(m.outgoing_rating, _tavo.rating)
            self.assertIsInstance(m.outgoing_color, _tavo.colorvalue)
            self.assertEqual(m.from_.user_id, _tavo.Identity.TAVO_OWN_USERID)
        self.assertEqual(len(engine.calls("myself")), 4)
        self.assertEqual(len(engine.calls("outgoing_message_rating")), 4)


class BlobTest(unittest.TestCase):
    def test_data_needs_a_contiguous_buffer(self):
        for data in ["x", 5, memoryview(b"abcd")[::2]]:
            with self.subTest(data=data):
                with self.assertRaisesRegex(ValueError, "^need a contiguous buffer to read$"):
                    _tavo.Blob(data)
        for data in [b"abc", bytearray(b"abc"), memoryview(b"abc"), _tavo.Blob(b"abc")]:
            with self.subTest(data=type(data)):
                self.assertEqual(bytes(memoryview(_tavo.Blob(data))), b"abc")

    def test_empty_data_none_texts_and_repr(self):
        empty = _tavo.Blob(b"")
        self.assertEqual((len(empty), bytes(memoryview(empty))), (0, b""))
        blob = _tavo.Blob(b"hello", None, None)
        self.assertEqual((blob.mime_type, blob.filename), ("", ""))
        blob.mime_type = "text/plain"
        blob.filename = "it's.txt"
        self.assertEqual(repr(blob), "Blob(bytes(5), 'text/plain', \"it's.txt\")")

    def test_writes_through_a_view_change_the_data(self):
        blob = _tavo.Blob(b"hello")
        with memoryview(blob) as view:
            self.assertFalse(view.readonly)
            view[0] = ord("H")
        self.assertEqual(bytes(memoryview(blob)), b"Hello")

    def test_init_by_keywords_only(self):
        blob = _tavo.Blob.__new__(_tavo.Blob)
        _tavo.Blob.__init__(self=blob, data=b"data", mime_type="text/plain", filename="a.txt")
        self.assertEqual(repr(blob), "Blob(bytes(4), 'text/plain', 'a.txt')")

    def test_decode_by_mime_type(self):
        self.assertEqual(_tavo.Blob(b"plain", "text/plain").decode(), "plain")
        with self.assertRaises(UnicodeDecodeError):
            _tavo.Blob("é".encode(), "text/plain").decode()
        self.assertEqual(_tavo.Blob("é".encode(), "text/plain").decode("utf-8"), "é")


class AttachmentTest(unittest.TestCase):
    def test_setting_moves_the_data(self):
        m = _tavo.Message()
        self.assertEqual(m.attachments, ())
        first = _tavo.Blob(b"one", "text/plain", "one.txt")
        second = _tavo.Blob(b"", "application/empty")
        m.attachments = [first, second]
        self.assertEqual((len(first), first.mime_type, first.filename), (0, "", ""))
        self.assertEqual(len(second), 0)
        got = m.attachments
        self.assertIsInstance(got, tuple)
        self.assertEqual([(bytes(memoryview(b)), b.mime_type, b.filename) for b in got],
                         [(b"one", "text/plain", "one.txt"), (b"", "application/empty", "")])
        m.attachments = []
        self.assertEqual(m.attachments, ())

    def test_getter_blobs_refer_to_the_message(self):
        m = _tavo.Message()
        m.attachments = [_tavo.Blob(b"data", "text/plain")]
        blob = m.attachments[0]
        with memoryview(blob) as view:
            view[0] = ord("D")
        blob.mime_type = "text/x-changed"
        again = m.attachments[0]
        self.assertEqual((bytes(memoryview(again)), again.mime_type), (b"Data", "text/x-changed"))

    def test_getter_blobs_outlive_their_message_and_list(self):
        m = _tavo.Message(MIME)
        m.attachments = [_tavo.Blob(b"first", "text/plain")]
        kept = m.attachments[0]
        del m
        gc.collect()
        self.assertEqual(kept.decode(), "first")

        m = _tavo.Message()
        m.attachments = [_tavo.Blob(b"old", "text/plain")]
        old = m.attachments[0]
        with memoryview(old) as view:
            old_view = bytes(view)
        m.attachments = [_tavo.Blob(b"new", "text/plain")]
        self.assertEqual((old.decode(), old_view, m.attachments[0].decode()),
                         ("old", b"old", "new"))
        del m
        gc.collect()
        self.assertEqual(bytes(memoryview(old)), b"old")

    def test_moving_a_viewed_blob_raises_buffer_error(self):
        m = _tavo.Message()
        blob = _tavo.Blob(b"data", "text/plain")
        view = memoryview(blob)
        with self.assertRaises(BufferError):
            m.attachments = [_tavo.Blob(b"other"), blob]
        self.assertEqual((bytes(memoryview(blob)), m.attachments), (b"data", ()))
        view.release()
        m.attachments = [blob]
        self.assertEqual(len(blob), 0)

        # Views count per attachment, whichever Blob object made them.
        source = m.attachments[0]
        with memoryview(source):
            with self.assertRaises(BufferError):
                _tavo.Message().attachments = [m.attachments[0]]
        self.assertEqual(bytes(memoryview(m.attachments[0])), b"data")

    def test_items_fetched_by_python_code(self):
        # Fetching the items of a list subclass runs Python code: it may make each item anew, or
        # show an item already fetched through a view, which must then stop the move.
        class Fresh(list):
            def __getitem__(self, index):
                return _tavo.Blob(b"fresh %d" % index, "text/plain")

        m = _tavo.Message()
        m.attachments = Fresh([None, None])
        self.assertEqual([bytes(memoryview(b)) for b in m.attachments], [b"fresh 0", b"fresh 1"])

        first = _tavo.Blob(b"first " * 16)
        views = []

        class Viewing(list):
            def __getitem__(self, index):
                if index == 1:
                    views.append(memoryview(first))
                return list.__getitem__(self, index)

        with self.assertRaises(BufferError):
            m.attachments = Viewing([first, _tavo.Blob(b"second")])
        del m
        gc.collect()
        self.assertEqual(bytes(views[0]), b"first " * 16)
        self.assertEqual(len(first), 96)

    def test_refused_blobs_change_nothing(self):
        m = _tavo.Message()
        m.attachments = [_tavo.Blob(b"kept")]
        moved = _tavo.Blob(b"moved")
        _tavo.Message().attachments = [moved]
        fresh = _tavo.Blob(b"fresh")
        twice = _tavo.Blob(b"twice")
        cases = [([fresh, moved], ValueError, "Blob has no data"),
                 ([fresh, twice, twice], ValueError, "Blob given twice"),
                 ([m.attachments[0], m.attachments[0]], ValueError, "Blob given twice"),
                 ([fresh, b"bytes"], TypeError, None)]
        for blobs, exception, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(exception) as caught:
                    m.attachments = blobs
                if text:
                    self.assertEqual(str(caught.exception), text)
                self.assertEqual([bytes(memoryview(b)) for b in m.attachments], [b"kept"])
                self.assertEqual((len(fresh), len(twice)), (5, 5))
        with self.assertRaisesRegex(RuntimeError, "^no data available$"):
            memoryview(moved)

    def test_moving_between_messages(self):
        a = _tavo.Message()
        a.attachments = [_tavo.Blob(b"shared", "text/plain")]
        b = _tavo.Message()
        b.attachments = [a.attachments[0]]
        self.assertEqual(b.attachments[0].decode(), "shared")
        self.assertEqual(a.attachments, ())

    def test_records_are_freed(self):
        gc.collect()
        before = engine.live("messages"), engine.live("list_nodes")
        m = _tavo.Message(MIME)
        m.attachments = [_tavo.Blob(b"one"), _tavo.Blob(b"two")]
        kept = m.attachments
        m.attachments = [_tavo.Blob(b"three")]
        more = m.attachments
        del m, kept, more
        gc.collect()
        self.assertEqual((engine.live("messages"), engine.live("list_nodes")), before)


if __name__ == "__main__":
    unittest.main()

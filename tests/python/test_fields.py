"""Conversions between record fields and Python values, through Message properties."""

import codecs
import gc
import unittest

import tavo_testing
import _tavo

engine = tavo_testing.Engine()

DECOMPOSED = "e\u0301abcd"
COMPOSED = "\u00e9abcd"


def setUpModule():
    _tavo._init_session(False)


def alice():
    return _tavo.Identity("alice@example.org", "Alice Smith")


class ComposedTextTest(unittest.TestCase):
    """Stored texts are composed under every locale (each run is a fresh interpreter, since the
    locale is installed at import)."""

    CODE = (
        "import tavo_testing, _tavo\n"
        "m = _tavo.Message()\n"
        "m.shortmsg = {d!r}\n"
        "m.keywords = [{d!r}, 'plain']\n"
        "m.opt_fields = {{{d!r}: {d!r}}}\n"
        "print(ascii((m.shortmsg, m.keywords, m.opt_fields)))\n").format(d=DECOMPOSED)

    def test_composed_under_each_locale(self):
        expected = ascii((COMPOSED, [COMPOSED, "plain"], {COMPOSED: COMPOSED})) + "\n"
        for locale in [None, "C.UTF-8", "C", "POSIX"]:
            with self.subTest(locale=locale or "default"):
                result = tavo_testing.run_python(self.CODE, LC_ALL=locale)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, expected)

    def test_converters_compose_nothing_else_than_stored_texts(self):
        ident = _tavo.Identity(DECOMPOSED)  # the constructor copies texts as they are
        self.assertEqual(ident.address, DECOMPOSED)
        blob = _tavo.Blob(b"x", DECOMPOSED, DECOMPOSED)  # these go through the setters
        self.assertEqual((blob.mime_type, blob.filename), (COMPOSED, COMPOSED))


class ListAndDictTest(unittest.TestCase):
    def test_string_lists(self):
        m = _tavo.Message()
        self.assertEqual(m.references, [])
        m.references = ["<1@x>", "<2@x>", "<3@x>"]
        self.assertEqual(m.references, ["<1@x>", "<2@x>", "<3@x>"])
        with self.assertRaises(TypeError):
            m.references = ["<4@x>", 5]
        self.assertEqual(m.references, ["<1@x>", "<2@x>", "<3@x>"])
        with self.assertRaises(TypeError):
            m.references = ("<4@x>",)  # a list, not any sequence
        m.references = []
        self.assertEqual(m.references, [])
        result = m.keywords
        result.append("changed")  # a new list: the record does not see it
        self.assertEqual(m.keywords, [])

    def test_dicts(self):
        m = _tavo.Message()
        self.assertEqual(m.opt_fields, {})
        m.opt_fields = {"X-One": "1", "X-Two": "2"}
        self.assertEqual(m.opt_fields, {"X-One": "1", "X-Two": "2"})
        for bad in [{"X-Three": 3}, {3: "three"}, {"X-Three": None}]:
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError):
                    m.opt_fields = bad
                self.assertEqual(m.opt_fields, {"X-One": "1", "X-Two": "2"})
        m.opt_fields = {}
        self.assertEqual(m.opt_fields, {})


class TimestampTest(unittest.TestCase):
    def test_times_read_as_utc_seconds(self):
        m = _tavo.Message()
        self.assertEqual((m.sent, m.recv), (0, 0))  # no record yet
        for seconds in [0, 1700000000, -86400, 2**33]:
            with self.subTest(seconds=seconds):
                m.sent = seconds
                self.assertEqual(m.sent, seconds)
        self.assertEqual(m.recv, 0)

    def test_a_time_a_timestamp_cannot_hold_raises_overflow_error(self):
        """Its year is a C int counted from 1900: it holds the first second of the year
        -2147481748 to the last of the year 2147485547."""
        earliest, latest = -67768040609740800, 67768036191676799
        m = _tavo.Message()
        for seconds in [earliest, latest]:
            m.sent = seconds
            self.assertEqual(m.sent, seconds)
        for seconds in [-10**18, earliest - 1, latest + 1, 2**62]:
            with self.subTest(seconds=seconds):
                with self.assertRaisesRegex(
                        OverflowError, "^Time %d is out of range: a timestamp holds the seconds from %d to %d$"
                        % (seconds, earliest, latest)):
                    m.sent = seconds
                self.assertEqual(m.sent, latest)

    def test_times_do_not_depend_on_the_time_zone(self):
        result = tavo_testing.run_python(
            "import tavo_testing, _tavo\n"
            "m = _tavo.Message(); m.sent = 1700000000; print(m.sent)\n", TZ="Asia/Kolkata")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "1700000000\n")


class IdentityFieldTest(unittest.TestCase):
    def setUp(self):
        engine.reset()

    def test_null_identity_field(self):
        with self.assertRaisesRegex(IndexError, "^no identity assigned$"):
            _tavo.Message().recv_by

    def test_setter_stores_an_updated_copy(self):
        m = _tavo.Message()
        sender = alice()
        m.from_ = sender
        self.assertEqual(engine.calls("update_identity"),
                         ["update_identity ident=alice@example.org"])
        self.assertEqual(m.from_.comm_type, 3)  # completed by the engine: no key found
        self.assertEqual(sender.comm_type, 0)   # the caller's record is not touched
        sender.username = "Somebody Else"
        got = m.from_
        got.username = "Changed Copy"
        self.assertEqual(m.from_.username, "Alice Smith")

    def test_failing_setter_leaves_the_field(self):
        m = _tavo.Message()
        m.from_ = alice()
        engine.force_status("update_identity", 0x301)
        with self.assertRaisesRegex(RuntimeError, "^TAVO_CANNOT_FIND_IDENTITY$"):
            m.from_ = _tavo.Identity("bob@example.org")
        with self.assertRaises(TypeError):
            m.from_ = "bob@example.org"
        with self.assertRaises(TypeError):
            m.from_ = None
        self.assertEqual(m.from_.address, "alice@example.org")

    def test_identity_lists(self):
        m = _tavo.Message()
        self.assertEqual(m.to, [])
        m.to = [alice(), _tavo.Identity("bob@example.org")]
        self.assertEqual([i.address for i in m.to], ["alice@example.org", "bob@example.org"])
        self.assertEqual(len(engine.calls("update_identity")), 2)
        # A status that passes counts as success; one that raises leaves the list as it was.
        engine.force_status("update_identity", 0x402)
        m.cc = [alice()]
        self.assertEqual([i.address for i in m.cc], ["alice@example.org"])
        engine.force_status("update_identity", 0, 1)
        engine.force_status("update_identity", 0x301, 1)
        with self.assertRaisesRegex(RuntimeError, "^TAVO_CANNOT_FIND_IDENTITY$"):
            m.cc = [alice(), _tavo.Identity("carol@example.org")]
        with self.assertRaises(TypeError):
            m.cc = [alice(), "carol@example.org"]
        self.assertEqual([i.address for i in m.cc], ["alice@example.org"])
        m.cc = []
        self.assertEqual(m.cc, [])


def text_setters():
    """An identity whose fields are all set, and every text setter of the records, by name:
    (set, get) on that identity, a message and a Blob."""
    ident = _tavo.Identity("alice@example.org", "Alice Smith", "u1", "F1", 0, "en")
    m = _tavo.Message()
    blob = _tavo.Blob(b"x", "text/plain", "a.txt")

    def field(owner, name, value=lambda text: text):
        return lambda text: setattr(owner, name, value(text)), lambda: getattr(owner, name)

    cases = {name: field(ident, name) for name in ("address", "fpr", "user_id", "username")}
    for name in ("id", "shortmsg", "longmsg", "longmsg_formatted", "comments"):
        cases[name] = field(m, name)
    for name in ("in_reply_to", "references", "keywords"):
        cases[name] = field(m, name, lambda text: ["first", text])
    cases["opt_fields key"] = field(m, "opt_fields", lambda text: {"X-A": "1", text: "2"})
    cases["opt_fields value"] = field(m, "opt_fields", lambda text: {"X-A": "1", "X-B": text})
    cases["Blob.mime_type"] = field(blob, "mime_type")
    cases["Blob.filename"] = field(blob, "filename")
    return ident, cases


def callers():
    """An own identity, a partner and an outgoing message whose sender has no user id yet."""
    me = _tavo.Identity("alice@example.org", "Alice Smith", _tavo.Identity.TAVO_OWN_USERID)
    bob = _tavo.Identity("bob@example.org", "Bob Jones", "u2", "F2")
    sender = _tavo.Identity("alice@example.org", "Alice Smith")
    return me, bob, _tavo.Message(1, sender)


def text_calls(me, bob, m):
    """Every constructor and function that hands a text argument on as a NUL-terminated text."""
    return [
        lambda text: _tavo.Identity(text), lambda text: _tavo.Identity("a", text),
        lambda text: _tavo.Identity("a", "b", text),
        lambda text: _tavo.Identity("a", "b", "c", text),
        lambda text: _tavo.Identity("a", "b", "c", "d", 0, text[:2]),
        lambda text: _tavo.Blob(b"x", text), lambda text: _tavo.Blob(b"x", "", text),
        m.remove_opt_field, lambda text: m.set_opt_field(text, "v"),
        lambda text: m.set_opt_field("X-A", text), lambda text: m.encrypt(["F1", text]),
        bob.key_reset, lambda text: _tavo.key_reset(text, ""),
        lambda text: _tavo.key_reset("u2", text), lambda text: _tavo.set_own_key(me, text),
        lambda text: _tavo.set_comm_partner_key(bob, text),
        lambda text: _tavo.trustwords(me, bob, text[:2], False),
        lambda text: codecs.encode(text, "tavo.sync")]


class TextArgumentTest(unittest.TestCase):
    """Text may come as bytes: valid UTF-8 stands for the text it encodes; anything else raises
    UnicodeDecodeError. The engine gets texts as NUL-terminated texts, which a NUL character would
    end early: a text that holds one raises ValueError, as CPython's own conversions do. Either
    happens before anything changes. Data and MIME texts, handed on with their length, keep their
    NULs."""

    TEXT = "\u00e9t\u00e9 au lait"
    UTF8 = TEXT.encode()
    LATIN1 = TEXT.encode("latin-1")  # its first two bytes are no UTF-8 either
    NUL = "n\x00@x.org"  # a NUL among the first two characters, for the language
    # Each refused text, with what it raises.
    REFUSED = [(LATIN1, UnicodeDecodeError, ""), (NUL, ValueError, "^embedded null character$"),
               (NUL.encode(), ValueError, "^embedded null byte$")]

    def setUp(self):
        engine.reset()

    def test_setters(self):
        ident, setters = text_setters()
        for name, (set_text, get_text) in setters.items():
            with self.subTest(field=name):
                before = get_text()
                for text, error, pattern in self.REFUSED:
                    with self.assertRaisesRegex(error, pattern):
                        set_text(text)
                    self.assertEqual(get_text(), before)
                set_text(self.UTF8)
                stored = get_text()
                self.assertNotEqual(stored, before)
                set_text(self.TEXT)
                self.assertEqual(get_text(), stored)
        for text, error, pattern in self.REFUSED:
            with self.assertRaisesRegex(error, pattern):
                ident.lang = text[:2]
        self.assertEqual(ident.lang, "en")
        ident.lang = self.UTF8[:2]
        self.assertEqual(ident.lang, self.TEXT[0])
        self.assertEqual(engine.calls(), [])

    def test_constructors_and_functions(self):
        me, bob, m = callers()
        sized = [lambda text: _tavo.Blob(b"x").decode(text), _tavo.Message, _tavo.incoming_message]
        for number, call in enumerate(text_calls(me, bob, m) + sized + [_tavo._log]):
            with self.subTest(call=number):
                with self.assertRaises(UnicodeDecodeError):
                    call(self.LATIN1)
        for number, call in enumerate(text_calls(me, bob, m)):
            with self.subTest(call=number, text=self.NUL):
                with self.assertRaisesRegex(ValueError, "embedded null character"):  # codecs add a head
                    call(self.NUL)
        self.assertEqual(engine.calls(), [])
        self.assertEqual((m.opt_fields, m.from_.user_id), ({}, ""))

        self.assertEqual(repr(_tavo.Identity(self.UTF8, self.UTF8)),
                         repr(_tavo.Identity(self.TEXT, self.TEXT)))
        self.assertEqual(_tavo.Blob(b"x", self.UTF8, self.UTF8).filename, self.TEXT)
        m.set_opt_field(self.UTF8, self.UTF8)
        self.assertEqual(m.opt_fields, {self.TEXT: self.TEXT})
        self.assertEqual(_tavo.Message(b"Subject: " + self.UTF8 + b"\n\nBody").shortmsg, self.TEXT)

        m.attachments = [_tavo.Blob(b"a\x00b", "text/plain")]
        self.assertEqual(bytes(memoryview(m.attachments[0])), b"a\x00b")
        engine.reset()
        mime = "Subject: hi\n\nbody\x00more"
        _tavo.Message(mime)
        _tavo.incoming_message(mime.encode())
        self.assertEqual(engine.calls("mime_decode_message"), ["mime_decode_message size=%d" % len(mime)] * 2)


class OwnershipTest(unittest.TestCase):
    """The engine's live counters back at their start after every path, failures included."""

    KINDS = ["messages", "identities", "list_nodes"]

    def live(self):
        gc.collect()
        return {kind: engine.live(kind) for kind in self.KINDS}

    def test_failures_free_what_was_built(self):
        m = _tavo.Message()
        values = {"keywords": ["a", "b", "c"], "opt_fields": {"X-A": "1", "X-B": "2"},
                  "to": [alice(), alice()], "from_": alice()}
        for name, value in values.items():
            setattr(m, name, value)
        before = self.live()
        for n in range(6):
            for name, value in values.items():
                with self.subTest(allocations=n, field=name):
                    engine.fail_alloc_after(n)
                    try:
                        setattr(m, name, value)
                    except MemoryError:
                        pass
                    finally:
                        engine.fail_alloc_after(-1)
                    self.assertEqual(self.live(), before)

    def test_memory_error_leaves_the_field(self):
        m = _tavo.Message()
        m.keywords = ["kept"]
        engine.fail_alloc_after(1)
        try:
            with self.assertRaises(MemoryError):
                m.keywords = ["a", "b", "c"]
        finally:
            engine.fail_alloc_after(-1)
        self.assertEqual(m.keywords, ["kept"])


if __name__ == "__main__":
    unittest.main()

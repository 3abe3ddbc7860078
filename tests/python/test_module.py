"""The module's surface: attributes, enumerations, constructors' argument forms, class and
property docstrings, and the session functions."""

import unittest

import tavo_testing
import _tavo


class AttributeTest(unittest.TestCase):
    def test_about_has_two_lines_and_ends_with_a_line_break(self):
        self.assertEqual(_tavo.about, "Tavo Python adapter version 0.3\nTavo version 3.3\n")
        self.assertEqual(len(_tavo.about.splitlines()), 2)

    def test_directories_and_versions_come_from_the_engine_at_import(self):
        import os
        self.assertEqual(_tavo.per_user_directory, os.environ["TAVO_HOME"])
        self.assertIsNone(_tavo.per_machine_directory)  # the engine names none here
        self.assertIsInstance(_tavo.engine_version, str)
        self.assertIsInstance(_tavo.protocol_version, str)

    def test_missing_directory_texts_become_none_and_set_ones_str(self):
        result = tavo_testing.run_python(
            "import tavo_testing, _tavo\n"
            "print(repr(_tavo.per_user_directory), repr(_tavo.per_machine_directory))",
            TAVO_HOME_NULL="1", TAVO_ENGINE_MACHINE_DIR="/machine")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "None '/machine'\n")


class EnumerationTest(unittest.TestCase):
    TABLES = {
        "identity_flags": [("TAVO_idf_not_for_sync", 1), ("TAVO_idf_list", 2),
                           ("TAVO_idf_devicegroup", 256)],
        "rating": [("_undefined", 0), ("cannot_decrypt", 1), ("have_no_key", 2),
                   ("unencrypted", 3), ("unreliable", 4), ("reliable", 6), ("trusted", 7),
                   ("trusted_and_anonymized", 8), ("fully_anonymous", 9), ("mistrust", -1),
                   ("b0rken", -2), ("under_attack", -3)],
        "colorvalue": [("no_color", 0), ("yellow", 1), ("green", 2), ("red", -1)],
        "sync_handshake_signal": [
            ("SYNC_NOTIFY_UNDEFINED", 0), ("SYNC_NOTIFY_INIT_ADD_OUR_DEVICE", 1),
            ("SYNC_NOTIFY_INIT_ADD_OTHER_DEVICE", 2), ("SYNC_NOTIFY_INIT_FORM_GROUP", 3),
            ("SYNC_NOTIFY_TIMEOUT", 5), ("SYNC_NOTIFY_ACCEPTED_DEVICE_ADDED", 6),
            ("SYNC_NOTIFY_ACCEPTED_GROUP_CREATED", 7),
            ("SYNC_NOTIFY_ACCEPTED_DEVICE_ACCEPTED", 8), ("SYNC_NOTIFY_SOLE", 254),
            ("SYNC_NOTIFY_IN_GROUP", 255)],
    }

    def test_members_in_registration_order(self):
        for name, members in self.TABLES.items():
            with self.subTest(name):
                enum = getattr(_tavo, name)
                self.assertEqual([(n, int(v)) for n, v in enum.names.items()], members)
                for member, _ in members:
                    self.assertFalse(hasattr(_tavo, member), "copied into the module")

    def test_values_without_member_stay_unnamed_values_of_the_type(self):
        self.assertEqual(_tavo.rating.b0rken, -2)
        self.assertNotIn(5, _tavo.rating.values)
        self.assertIsInstance(_tavo.rating(5), _tavo.rating)
        self.assertEqual(repr(_tavo.rating(5)), "_tavo.rating(5)")
        self.assertNotIn(126, _tavo.sync_handshake_signal.values)
        self.assertEqual(_tavo.sync_handshake_signal(127), 127)


class ConstructorFormTest(unittest.TestCase):
    def test_identity_takes_up_to_six_positional_arguments_and_no_keywords(self):
        ident = _tavo.Identity("x")
        self.assertEqual((ident.address, ident.username, ident.user_id, ident.fpr, ident.lang),
                         ("x", "", "", "", ""))
        self.assertEqual((ident.comm_type, ident.flags), (0, 0))
        full = _tavo.Identity("a", "Alice", "u", "F", 7, "de")
        self.assertEqual((full.username, full.user_id, full.fpr, full.comm_type, full.lang),
                         ("Alice", "u", "F", 7, "de"))
        with self.assertRaises(TypeError):
            _tavo.Identity(address="x")
        with self.assertRaises(TypeError):
            _tavo.Identity("a", "b", "c", "d", 0, "en", 1)
        self.assertEqual(_tavo.Identity.TAVO_OWN_USERID, "Tavo_own_userId")

    def test_blob_takes_keywords_only_with_all_three_arguments(self):
        blob = _tavo.Blob(data=b"x", mime_type="text/plain", filename="x.txt")
        self.assertEqual((bytes(memoryview(blob)), blob.mime_type, blob.filename),
                         (b"x", "text/plain", "x.txt"))
        self.assertEqual(_tavo.Blob(b"x", "text/plain").mime_type, "text/plain")
        with self.assertRaises(TypeError):
            _tavo.Blob(b"x", mime_type="text/plain")
        with self.assertRaises(TypeError):
            _tavo.Blob(data=b"x")

    def test_message_forms(self):
        self.assertEqual(_tavo.Message().dir, 1)
        with self.assertRaisesRegex(IndexError, "^no identity assigned$"):
            _tavo.Message().from_
        self.assertEqual(_tavo.Message(0).dir, 0)
        self.assertEqual(_tavo.Message(1, None).dir, 1)
        sender = _tavo.Identity("alice@example.org", "Alice Smith")
        self.assertEqual(_tavo.Message(1, sender).from_.username, "Alice Smith")
        self.assertEqual(_tavo.Message("Subject: hi\n\nbody").shortmsg, "hi")


class DocstringTest(unittest.TestCase):
    CLASSES = {
        _tavo.Identity:
            "Identity(address, username, user_id='', fpr='', comm_type=0, lang='en')\n\n"
            "represents a Tavo identity\n\n"
            "an identity is a network address, under which a user is represented in\n"
            "the network\n\n"
            "   address     network address, either an SMTP address or a URI\n"
            "   username    real name or nickname for user\n"
            "   user_id     ID this user is handled by the application\n"
            "   fpr         full fingerprint of the key being used as key ID,\n"
            "               hex encoded\n"
            "   comm_type   first rating level of this communication channel\n"
            "   lang        ISO 639-1 language code for language being preferred\n"
            "               on this communication channel\n",
        _tavo.Blob:
            "Blob(data, mime_type='', filename='')\n\nBinary large object\n\n"
            "   data            bytes-like object\n"
            "   mime_type       MIME type for the data\n"
            "   filename        filename to store the data\n",
        _tavo.Message:
            "Message(dir=1, from=None)\n\nnew Tavo message\n\n"
            "   dir         1 for outgoing, 2 for incoming\n"
            "   from        Identity() of sender\n\n"
            "Message(mime_text)\n\nnew incoming Tavo message\n\n"
            "   mime_text       text in Multipurpose Internet Mail Extensions format\n",
    }
    PROPERTIES = {
        _tavo.Identity: {
            "address": "email address or URI",
            "fpr": "key ID (full fingerprint, hex encoded)",
            "user_id": "ID of person associated or 'Tavo_own_userId' if own identity",
            "username": "name in full of person associated",
            "comm_type": "communication type, first rating level (Tavo internal)",
            "lang": "ISO 639-1 language code",
            "flags": "flags (Tavo internal)",
            "rating": "rating of Identity",
            "color": "color of Identity as TAVO_color",
            "is_Tavo_user": "True if this is an identity of a Tavo user",
        },
        _tavo.Blob: {
            "mime_type": "MIME type of object in Blob",
            "filename": "filename of object in Blob",
        },
        _tavo.Message: {
            "dir": "0: incoming, 1: outgoing message",
            "id": "message ID",
            "shortmsg": "subject or short message",
            "longmsg": "body or long version of message",
            "longmsg_formatted": "HTML body or fromatted long version of message",
            "attachments":
                "tuple of Blobs with attachments; setting moves Blobs to attachment tuple",
            "sent": "time when message was sent in UTC seconds since epoch",
            "recv": "time when message was received in UTC seconds since epoch",
            "from_": "identity where message is from",
            "to": "list of identities message is going to",
            "recv_by": "identity where message was received by",
            "cc": "list of identities message is going cc",
            "bcc": "list of identities message is going bcc",
            "reply_to": "list of identities where message will be replied to",
            "in_reply_to": "in_reply_to list",
            "references": "message IDs of messages this one is referring to",
            "keywords": "keywords this message should be stored under",
            "comments": "comments added to message",
            "opt_fields": "opt_fields of message",
            "enc_format": "0: unencrypted, 1: inline PGP, 2: S/MIME, 3: PGP/MIME, 4: Tavo format",
            "outgoing_rating": "rating outgoing message will have",
            "outgoing_color": "color outgoing message will have as TAVO_color",
        },
    }

    def test_class_docstrings_exact(self):
        for cls, doc in self.CLASSES.items():
            with self.subTest(cls.__name__):
                self.assertEqual(cls.__doc__, doc)

    def test_property_docstrings_exact(self):
        for cls, properties in self.PROPERTIES.items():
            for name, doc in properties.items():
                with self.subTest(f"{cls.__name__}.{name}"):
                    self.assertEqual(getattr(cls, name).__doc__, doc)

    def test_undocumented_functions_show_no_generated_signature(self):
        for function in (_tavo._log, _tavo._init_session, _tavo._free_session,
                         _tavo.Identity.__repr__, _tavo.Identity.__copy__,
                         _tavo.Message.__deepcopy__):
            with self.subTest(function.__name__):
                self.assertIsNone(function.__doc__)
        self.assertIn("Switch debug logging on/off", _tavo.set_debug_log_enabled.__doc__)
        self.assertNotIn("C++ signature", _tavo.set_debug_log_enabled.__doc__)


class SessionFunctionTest(unittest.TestCase):
    """Each case in a fresh interpreter: the session set-up is once per process."""

    def run_checked(self, code, **environment):
        result = tavo_testing.run_python("import tavo_testing, _tavo\n" + code, **environment)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def test_engine_calls_need_init_session_first(self):
        self.run_checked(
            "ident = _tavo.Identity('alice@example.org')\n"
            "try:\n"
            "    ident.rating\n"
            "except RuntimeError as e:\n"
            "    assert str(e) == 'libTavoAdapter: No session! Before first use, call "
            "session::initialize()', e\n"
            "else:\n"
            "    raise AssertionError('no error')\n"
            "_tavo._init_session(False)\n"
            "assert isinstance(ident.rating, int)\n")

    def test_first_init_session_fixes_the_mode(self):
        # Sync: an injected event runs at once; Async: it waits in the queue.
        code = ("engine = tavo_testing.Engine()\n"
                "{calls}\n"
                "_tavo.Identity('alice@example.org').enable_for_sync()\n"
                "print(len(engine.calls('sync_event')))\n")
        self.assertEqual(self.run_checked(code.format(calls="_tavo._init_session(False)")).stdout,
                         "1\n")
        self.assertEqual(self.run_checked(code.format(
            calls="_tavo._init_session(True); _tavo._init_session(False)")).stdout, "0\n")

    def test_free_session_unregisters_and_releases_the_threads_session(self):
        result = self.run_checked(
            "engine = tavo_testing.Engine()\n"
            "_tavo._init_session(False)\n"
            "ident = _tavo.Identity('alice@example.org')\n"
            "ident.is_Tavo_user\n"
            "live = engine.live('sessions')\n"
            "engine.reset()\n"
            "_tavo._free_session()\n"
            "print(engine.calls(), live - engine.live('sessions'))\n"
            "ident.is_Tavo_user\n"
            "print(engine.calls()[-3:])\n")
        first, second = result.stdout.splitlines()
        self.assertEqual(first, "['unregister_sync_callbacks', 'release'] 1")
        self.assertEqual(second, "['init', 'register_sync_callbacks', "
                                 "'is_Tavo_user ident=alice@example.org']")

    def test_debug_log_switch_and_log(self):
        quiet = self.run_checked("_tavo._log('text'); _tavo._init_session(False)")
        self.assertEqual(quiet.stderr, "")
        loud = self.run_checked("_tavo.set_debug_log_enabled(True); _tavo._init_session(False)")
        self.assertIn("libTavoAdapter: Initializing Session-Manager with CallbackDispatcher",
                      loud.stderr)


if __name__ == "__main__":
    unittest.main()

"""The module's whole Python surface: every name in its order, the enumerations, the argument
forms and every docstring. Boost.Python puts a line break before every function and method
docstring; class and property docstrings are exact."""

import pydoc
import unittest

import tavo_testing
import _tavo

OWN = _tavo.Identity.TAVO_OWN_USERID


def setUpModule():
    _tavo._init_session(False)


def nobody():
    return _tavo.Identity("")


# Module functions in registration order: (name, argument names, how many of them may be left
# out, keyword arguments, sample values, docstring). The sample values make a call that Boost.Python
# takes (what the call then does is other suites' concern); most are refused by the function's
# own checks, so that the engine is hardly touched.
FUNCTIONS = [
    ("_init_callbackdispatcher", (), 0, (), (), None),
    ("set_debug_log_enabled", ("enabled",), 0, (), (False,), "Switch debug logging on/off"),
    ("_log", ("text",), 0, (), ("text",), None),
    ("_init_session", ("threaded",), 0, (), (False,), None),
    ("_free_session", (), 0, (), (), None),
    ("_do_protocol_step_from_queue", (), 0, (), (), None),
    ("_inject_sync_shutdown", (), 0, (), (), None),
    ("_notifyHandshake_sync_start", (), 0, (), (), None),
    ("_notifyHandshake_sync_stop", (), 0, (), (), None),
    ("passive_mode", ("enable",), 0, (), (False,), "do not attach pub keys to all messages"),
    ("unencrypted_subject", ("enable",), 0, (), (False,),
     "do not encrypt the subject of messages"),
    ("key_reset", ("user_id", "fpr"), 0, (), ("", ""),
     "reset the default database status for the user / keypair provided\n"
     "This will effectively perform key_reset on each identity\n"
     "associated with the key and user_id, if a key is provided, and for\n"
     "each key (and all of their identities) if an fpr is not."),
    ("key_reset_all_own_keys", (), 0, (), (),
     "revoke and mistrust all own keys, generate new keys for all\n"
     "own identities, and opportunistically communicate key reset\n"
     "information to people we have recently contacted."),
    ("update_identity", ("ident",), 0, (), (nobody(),),
     "update_identity(ident)\n\nupdate identity information\n"
     "call this to complete identity information when you at least have an address\n"),
    ("myself", ("ident",), 0, (), (nobody(),),
     "myself(ident)\n\nensures that the own identity is being complete\n"
     "supply ident.address and ident.username\n"),
    ("trust_personal_key", ("ident",), 0, (), (nobody(),),
     "trust_personal_key(ident)\n\nmark a key as trusted with a person\n"),
    ("set_identity_flags", ("ident", "flags"), 0, (), (nobody(), 1),
     "set_identity_flags(ident, flags)\n\nset identity flags\n"),
    ("unset_identity_flags", ("ident", "flags"), 0, (), (nobody(), 1),
     "unset_identity_flags(ident, flags)\n\nunset identity flags\n"),
    ("key_reset_trust", ("ident",), 0, (), (nobody(),),
     "key_reset_trust(ident)\n\nreset trust bit or explicitly mistrusted status for an "
     "identity and its accompanying key/user_id pair\n"),
    ("import_key", ("key_data",), 0, (), ("",),
     "private_key_list = import_key(key_data)\n\nimport key(s) from key_data\n"),
    ("import_key_with_fpr_return", ("key_data",), 0, (), ("",),
     "imported_keys, affected_own_identities = import_key_with_fpr_return(key_data)\n\n"
     "import key(s) from key_data\n"),
    ("export_key", ("identity",), 0, (), (nobody(),),
     "key_data = export_key(identity)\n\nexport key(s) of identity\n"),
    ("export_secret_key", ("identity",), 0, (), (nobody(),),
     "key_data = export_seret_key(identity)\n\nexport secret key(s) of identity\n"),
    ("set_own_key", ("me", "fpr"), 0, (), (nobody(), ""),
     "set_own_key(me, fpr)\n\nmark a key as an own key, and make it the default key\n\n"
     "me         Own identity for which to add the existing key\n"
     "fpr        The fingerprint of the key to be added\n\n"
     "me->address, me->user_id and me->username must be set to valid data\n"
     "myself() is called by set_own_key() without key generation\n"
     "me->flags are ignored\n"
     "me->address must not be an alias\n"
     "me->fpr will be ignored and replaced by fpr\n"),
    ("set_comm_partner_key", ("ident", "fpr"), 0, (), (nobody(), "F1"),
     "set_comm_partner_key(ident, fpr)\n\nMark a key the default for a comm partner\n\n"
     "ident      partner identity this key is used for\n"
     "fpr        fingerprint of the key to set as the identity default\n"),
    ("send_ping", ("own_identity", "other_identity"), 0, (), (nobody(), nobody()),
     "send_ping(own_identity, other_identity)\n\n"
     "send a Distribution.Ping message from the given own identity\n"
     "to the given identity, usually but not necessarily non-own.\n\n"
     "Both identities must have been updated, the own identity\n"
     "with Tavo.myself() and the second with Identity.update()\n\n"
     "own_identity    the sender identity\n"
     "other_identity  the recipient identity\n"),
    ("incoming_message", ("mime_text",), 0, (), ("Subject: Hello\n\nBody\n",),
     "msg = incoming_message(mime_text)\n\ncreate an incoming message from a MIME text"),
    ("outgoing_message", ("ident",), 0, (), (nobody(),),
     "msg = outgoing_message(ident)\n\ncreate an outgoing message using an own identity"),
    ("color", ("rating",), 0, (), (7,),
     "c = color(rating)\n\ncalculate color value out of rating. Returns TAVO_color"),
    ("trustwords", ("ident_own", "ident_partner", "lang", "full"), 0, (),
     (nobody(), nobody(), "", False),
     "text = trustwords(ident_own, ident_partner)\n\ncalculate trustwords for two Identities"),
    ("deliver_handshake_result", ("result", "identities"), 1, ("result", "identities"),
     (0, None),
     "deliverHandshakeResult(self, result, identities=None)\n\n"
     "   result          -1: cancel, 0: accepted, 1: rejected\n"
     "   identities      list of identities to share or None for all\n\n"
     "call to deliver the handshake result of the handshake dialog"),
    ("debug_color", ("color",), 0, (), (0,), "for debug builds set ANSI color value"),
    ("leave_device_group", (), 0, (), (),
     "leave_device_group()\n\ncall this for a grouped device, which should leave\n"),
    ("disable_all_sync_channels", (), 0, (), (),
     "disable_all_sync_channels()\n\nDisable sync for all identities\n"),
]

# Methods besides the constructors, in registration order, with a factory of an instance.
METHODS = [
    (_tavo.Identity, lambda: _tavo.Identity("alice@example.org"), [
        ("__repr__", (), 0, (), (), None),
        ("__str__", (), 0, (), (),
         "string representation of this identity\nfollowing the pattern 'username < address >'\n"),
        ("key_reset", ("fpr",), 1, ("fpr",), ("F1",),
         "reset the default database status for the identity / keypair provided. If this\n"
         "corresponds to the own user and a private key, also revoke the key, generate a\n"
         "new one, and communicate the reset to recently contacted Tavo partners for this\n"
         "identity. If it does not, remove the key from the keyring; the key's status is\n"
         "completely fresh on next contact from the partner."),
        ("key_mistrusted", (), 0, (), (),
         "If you want updated trust on the identity, you ll haveto call update_identity or "
         "myself respectively after this.N.B. If you are calling this on a key that is the "
         "identity or user default,it will be removed as the default key for ANY identity and "
         "user for whichit is the default. Please keep in mind that the undo in "
         "undo_last_mistrustwill only undo the current identity's / it's user's default, not "
         "anyother identities which may be impacted (this will not affect most use cases)"),
        ("enable_for_sync", (), 0, (), (),
         "Enable own identity for Tavo sync.\n\n"
         "Only use this on own identities, which are used as accounts.\n"),
        ("disable_for_sync", (), 0, (), (),
         "Disable own identity for Tavo sync.\n\n"
         "Only use this on own identities, which are used as accounts.\n"),
        ("__deepcopy__", ("memo",), 0, (), ({},), None),
        ("update", (), 0, (), (), "update Identity"),
        ("__copy__", (), 0, (), (), None),
    ]),
    (_tavo.Blob, lambda: _tavo.Blob(b"data", "text/plain"), [
        ("__repr__", (), 0, (), (), None),
        ("__len__", (), 0, (), (), "size of Blob data in bytes"),
        ("decode", ("encoding",), 1, (), ("ascii",),
         "text = blob.decode(encoding='')\n\n"
         "decode Blob data into string depending on MIME type if encoding=''\n\n"
         "   mime_type='application/Tavo.sync'      decode as 'Tavo.sync'\n"
         "   mime_type='application/Tavo.keyreset'  decode as 'Tavo.keyreset'\n"
         "   other mime_type                       decode as 'ascii' by default\n"),
    ]),
    (_tavo.Message, _tavo.Message, [
        ("__str__", (), 0, (), (), "the string representation of a Message is it's MIME text"),
        ("__repr__", (), 0, (), (), None),
        ("remove_opt_field", ("name",), 0, (), ("X-One",),
         "msg.remove_opt_field(name)\n\n"
         "alters msg removing an opt_field with the given name, if present.\n\n"
         "   msg            a message\n"
         "   name           the field name as a string\n"),
        ("set_opt_field", ("name", "value"), 0, (), ("X-One", "1"),
         "msg.set_opt_field(name, value)\n\n"
         "alters msg replacing an opt_field, or adding it, if the same field\n"
         "was not present before.\n\n"
         "   msg            a message\n"
         "   name           the field name as a string\n"
         "   value          the new field value as a string\n"),
        ("set_recv_by", ("identity",), 0, (), (nobody(),),
         "msg.set_recv_by(identity)\n\n"
         "Alters the given incoming message setting or replacing the Recv-By\n"
         "field with the given own identity.\n\n"
         "   identity       an own identity, on which myself has been called already\n"),
        ("encrypt", ("extra_keys", "enc_format", "flags"), 3, (), ([], 0, 0),
         "msg2 = msg1.encrypt(extra_keys=[], enc_format='Tavo', flags=0)\n\n"
         "encrypts a Tavo message and returns the encrypted message\n\n"
         "   extra_keys      list of strings with fingerprints for extra keys to use\n"
         "                   for encryption\n"
         "   enc_format      0 for none, 1 for partitioned, 2 for S/MIME,\n"
         "                   3 for PGP/MIME, 4 for Tavo\n"
         "   flags           1 is force encryption\n"),
        ("decrypt", ("flags",), 1, ("flags",), (0,),
         "msg2, keys, rating, flags = msg1.decrypt()\n\n"
         "decrypts a Tavo message and returns a tuple with data\n\n"
         "   msg             the decrypted Tavo message\n"
         "   keys            a list of keys being used\n"
         "   rating          the rating of the message as integer\n"
         "   flags           flags set while decryption\n"),
        ("__deepcopy__", ("memo",), 0, (), ({},), None),
        ("__copy__", (), 0, (), (), None),
    ]),
]

MODULE_NAMES = [
    "_init_callbackdispatcher", "about", "per_user_directory", "per_machine_directory",
    "engine_version", "protocol_version", "set_debug_log_enabled", "_log", "_init_session",
    "_free_session", "_do_protocol_step_from_queue", "_inject_sync_shutdown",
    "_notifyHandshake_sync_start", "_notifyHandshake_sync_stop", "passive_mode",
    "unencrypted_subject", "key_reset", "key_reset_all_own_keys", "Identity", "Blob", "Message",
    "update_identity", "myself", "trust_personal_key", "identity_flags", "set_identity_flags",
    "unset_identity_flags", "key_reset_trust", "import_key", "import_key_with_fpr_return",
    "export_key", "export_secret_key", "set_own_key", "set_comm_partner_key", "send_ping",
    "rating", "colorvalue", "incoming_message", "outgoing_message", "color", "trustwords",
    "sync_handshake_signal", "deliver_handshake_result", "debug_color", "leave_device_group",
    "disable_all_sync_channels",
]

# Members of the classes in registration order (Boost.Python adds __reduce__ and the type's
# bookkeeping entries).
MEMBERS = {
    _tavo.Identity: [
        "__init__", "__repr__", "__str__", "key_reset", "key_mistrusted", "enable_for_sync",
        "disable_for_sync", "address", "fpr", "user_id", "username", "lang", "comm_type",
        "flags", "rating", "color", "is_Tavo_user", "__deepcopy__", "update", "__copy__",
        "TAVO_OWN_USERID"],
    _tavo.Blob: ["__init__", "__repr__", "__len__", "decode", "mime_type", "filename"],
    _tavo.Message: [
        "__init__", "__str__", "__repr__", "dir", "id", "shortmsg", "longmsg",
        "longmsg_formatted", "attachments", "sent", "recv", "from_", "recv_by", "to", "cc",
        "bcc", "reply_to", "in_reply_to", "references", "keywords", "comments", "opt_fields",
        "enc_format", "remove_opt_field", "set_opt_field", "set_recv_by", "encrypt", "decrypt",
        "outgoing_rating", "outgoing_color", "__deepcopy__", "__copy__"],
}
BOOKKEEPING = {"__module__", "__doc__", "__reduce__", "__instance_size__"}


def is_argument_error(error):
    return type(error).__name__ == "ArgumentError" and isinstance(error, TypeError)


class NameTest(unittest.TestCase):
    def test_module_names_in_registration_order(self):
        names = [name for name in vars(_tavo) if not name.startswith("__")]
        self.assertEqual(names, MODULE_NAMES)
        function = type(_tavo._log)
        for name, *_ in FUNCTIONS:
            self.assertIs(type(getattr(_tavo, name)), function, name)
        for name in ("Identity", "Blob", "Message"):
            self.assertIsInstance(getattr(_tavo, name), type)
        for name in ("identity_flags", "rating", "colorvalue", "sync_handshake_signal"):
            self.assertTrue(issubclass(getattr(_tavo, name), int), name)

    def test_class_members_in_registration_order(self):
        for cls, members in MEMBERS.items():
            with self.subTest(cls.__name__):
                self.assertEqual([m for m in vars(cls) if m not in BOOKKEEPING], members)
                self.assertIsNone(cls.__init__.__doc__)


class ArgumentFormTest(unittest.TestCase):
    def check_forms(self, function, names, optional, keywords, sample):
        """Every argument count from len(names) - optional to len(names) is taken, one fewer
        or one more is refused; only `keywords` are taken as keywords."""
        taken = range(len(names) - optional, len(names) + 1)
        for count in taken:
            with self.subTest(count=count):
                try:
                    function(*sample[:count])
                except TypeError as error:
                    self.assertFalse(is_argument_error(error), error)
                except Exception:
                    pass  # taken; refused by the function's own checks
        for count in (taken.start - 1, taken.stop):
            if count < 0:
                continue
            with self.subTest(count=count):
                with self.assertRaises(TypeError) as caught:
                    function(*[object()] * count)
                self.assertTrue(is_argument_error(caught.exception))
        for index, name in enumerate(names):
            with self.subTest(keyword=name):
                try:
                    function(*sample[:index], **{name: sample[index]})
                except TypeError as error:
                    self.assertEqual(is_argument_error(error), name not in keywords, error)
                except Exception:
                    self.assertIn(name, keywords)

    def test_keyword_calls_without_a_leading_argument(self):
        # Boost.Python reads the name of an unnamed argument here: every argument is named.
        with self.assertRaises(TypeError) as caught:
            _tavo.deliver_handshake_result(identities=None)
        self.assertTrue(is_argument_error(caught.exception))
        _tavo.Identity.key_reset(self=_tavo.Identity("alice@example.org"), fpr="F1")
        self.assertEqual(_tavo.Message.decrypt(self=_tavo.Message(), flags=2)[3] & 2, 2)

    def test_module_functions(self):
        with tavo_testing.fake_tavo():
            for name, names, optional, keywords, sample, _ in FUNCTIONS:
                with self.subTest(name):
                    self.check_forms(getattr(_tavo, name), names, optional, keywords, sample)
            _tavo._do_protocol_step_from_queue()  # takes the shutdown marker given above

    def test_methods(self):
        with tavo_testing.fake_tavo():
            for cls, make, methods in METHODS:
                for name, names, optional, keywords, sample, _ in methods:
                    with self.subTest(f"{cls.__name__}.{name}"):
                        method = getattr(make(), name)
                        self.check_forms(method, names, optional, keywords, sample)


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

    def test_function_and_method_docstrings(self):
        documented = [(_tavo, entry) for entry in FUNCTIONS]
        documented += [(cls, entry) for cls, _, methods in METHODS for entry in methods]
        for owner, (name, *_, doc) in documented:
            with self.subTest(f"{owner.__name__}.{name}"):
                self.assertEqual(getattr(owner, name).__doc__, None if doc is None else "\n" + doc)

    def test_help_shows_no_generated_signature(self):
        self.assertEqual(pydoc.render_doc(_tavo.trustwords, renderer=pydoc.plaintext),
                         "Python Library Documentation: built-in function trustwords in module "
                         "_tavo\n\n"
                         "trustwords(...)\n"
                         "    text = trustwords(ident_own, ident_partner)\n"
                         "    \n"
                         "    calculate trustwords for two Identities\n")


if __name__ == "__main__":
    unittest.main()

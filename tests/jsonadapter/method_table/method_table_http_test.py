"""The server's method table over HTTP: the generated description, one call per method with its
outputs in "outParams" order, in-band engine statuses, placeholders, the security token on every
method, names that are not methods, partner information, the binary path and the
synchronisation thread."""

import copy
import json
import re
import sys
import threading
import time
import unittest

from harness import OK, RpcError, Server, ServerTest, b64, load_rows, status

ROWS = load_rows()

# The table as clients must see it, written out independently of the server's code: a heading,
# or a method with its result type and the direction and type of each parameter a client sends.
TABLE = [
    ("Message API",),
    ("encrypt_message", "TAVO_STATUS", "InOut Message, In StringList, Out Message, In TAVO_enc_format, In Integer"),
    ("cache_encrypt_message", "TAVO_STATUS",
     "InOut Message, In StringList, Out Message, In TAVO_enc_format, In Integer"),
    ("encrypt_message_and_add_priv_key", "TAVO_STATUS",
     "In Message, Out Message, In String, In TAVO_enc_format, In Integer"),
    ("encrypt_message_for_self", "TAVO_STATUS",
     "In Identity, In Message, In StringList, Out Message, In TAVO_enc_format, In Integer"),
    ("cache_encrypt_message_for_self", "TAVO_STATUS",
     "In Identity, In Message, In StringList, Out Message, In TAVO_enc_format, In Integer"),
    ("decrypt_message", "TAVO_STATUS", "InOut Message, Out Message, InOut StringList, Out TAVO_rating, InOut Integer"),
    ("cache_decrypt_message", "TAVO_STATUS",
     "InOut Message, Out Message, InOut StringList, Out TAVO_rating, InOut Integer"),
    ("get_key_rating_for_user", "TAVO_STATUS", "In String, In String, Out TAVO_rating"),
    ("MIME handling API",),
    ("mime_encode_message", "TAVO_STATUS", "In Message, In Bool, Out String"),
    ("cache_mime_encode_message", "TAVO_STATUS", "In Integer, In Message, In Bool, Out String"),
    ("cache_release", "TAVO_STATUS", "In String"),
    ("mime_decode_message", "TAVO_STATUS", "In String, In Integer, Out Message"),
    ("cache_mime_decode_message", "TAVO_STATUS", "In String, In Integer, Out Message"),
    ("Tavo Engine Core API",),
    ("get_trustwords", "TAVO_STATUS", "In Identity, In Identity, In Language, Out String, Out Integer, In Bool"),
    ("re_evaluate_message_rating", "TAVO_STATUS", "InOut Message, In StringList, In TAVO_rating, Out TAVO_rating"),
    ("get_languagelist", "TAVO_STATUS", "Out String"),
    ("is_Tavo_user", "TAVO_STATUS", "In Identity, Out Bool"),
    ("config_passive_mode", "Void", "In Bool"),
    ("config_unencrypted_subject", "Void", "In Bool"),
    ("config_service_log", "Void", "In Bool"),
    ("config_cipher_suite", "Void", "In TAVO_CIPHER_SUITE"),
    ("config_passphrase", "Void", "In String"),
    ("config_passphrase_for_new_keys", "Void", "In Bool, In String"),
    ("set_comm_partner_key", "TAVO_STATUS", "InOut Identity, In String"),
    ("Identity Management API",),
    ("get_identity", "TAVO_STATUS", "In String, In String, Out Identity"),
    ("set_identity", "TAVO_STATUS", "In Identity"),
    ("mark_as_comprimized", "TAVO_STATUS", "In String"),
    ("identity_rating", "TAVO_STATUS", "In Identity, Out TAVO_rating"),
    ("outgoing_message_rating", "TAVO_STATUS", "In Message, Out TAVO_rating"),
    ("outgoing_message_rating_with_partner_info", "TAVO_STATUS", "In Message, Out TAVO_rating, Out Bool"),
    ("outgoing_message_rating_preview", "TAVO_STATUS", "In Message, Out TAVO_rating"),
    ("set_identity_flags", "TAVO_STATUS", "InOut Identity, In Integer"),
    ("unset_identity_flags", "TAVO_STATUS", "InOut Identity, In Integer"),
    ("Low level Key Management API",),
    ("generate_keypair", "TAVO_STATUS", "InOut Identity"),
    ("delete_keypair", "TAVO_STATUS", "In String"),
    ("import_key", "TAVO_STATUS", "In BinaryString, In Integer, Out IdentityList"),
    ("import_key_with_fpr_return", "TAVO_STATUS",
     "In BinaryString, In Integer, Out IdentityList, Out StringList, Out Integer"),
    ("export_key", "TAVO_STATUS", "In String, Out String, Out Integer"),
    ("find_keys", "TAVO_STATUS", "In String, Out StringList"),
    ("get_trust", "TAVO_STATUS", "InOut Identity"),
    ("own_key_is_listed", "TAVO_STATUS", "In String, Out Bool"),
    ("own_identities_retrieve", "TAVO_STATUS", "Out IdentityList"),
    ("set_own_key", "TAVO_STATUS", "InOut Identity, In String"),
    ("key_reset_identity", "TAVO_STATUS", "In Identity, In String"),
    ("key_reset_user", "TAVO_STATUS", "In String, In String"),
    ("key_reset_all_own_keys", "TAVO_STATUS", ""),
    ("myself", "TAVO_STATUS", "InOut Identity"),
    ("update_identity", "TAVO_STATUS", "InOut Identity"),
    ("trust_personal_key", "TAVO_STATUS", "In Identity"),
    ("trust_own_key", "TAVO_STATUS", "In Identity"),
    ("key_mistrusted", "TAVO_STATUS", "In Identity"),
    ("key_reset_trust", "TAVO_STATUS", "In Identity"),
    ("least_trust", "TAVO_STATUS", "In String, Out TAVO_comm_type"),
    ("get_key_rating", "TAVO_STATUS", "In String, Out TAVO_comm_type"),
    ("renew_key", "TAVO_STATUS", "In String, In Timestamp"),
    ("revoke", "TAVO_STATUS", "In String, In String"),
    ("key_expired", "TAVO_STATUS", "In String, In Integer, Out Bool"),
    ("from openpgp_compat",),
    ("OpenPGP_list_keyinfo", "TAVO_STATUS", "In String, Out StringPairList"),
    ("Event Listener & Results",),
    ("deliverHandshakeResult", "TAVO_STATUS", "In TAVO_sync_handshake_result, In IdentityList"),
    ("pollForEvents", "Array", "In String, In Integer"),
    ("create_session", "String", ""),
    ("close_session", "Void", "In String"),
    ("Sync",),
    ("leave_device_group", "TAVO_STATUS", ""),
    ("enable_identity_for_sync", "TAVO_STATUS", "InOut Identity"),
    ("disable_identity_for_sync", "TAVO_STATUS", "InOut Identity"),
    ("disable_all_sync_channels", "TAVO_STATUS", ""),
    ("Group Manager API",),
    ("adapter_group_create", "TAVO_STATUS", "InOut Identity, InOut Identity, InOut IdentityList"),
    ("adapter_group_dissolve", "TAVO_STATUS", "In Identity, In Identity"),
    ("adapter_group_invite_member", "TAVO_STATUS", "In Identity, In Identity"),
    ("adapter_group_remove_member", "TAVO_STATUS", "In Identity, In Identity"),
    ("adapter_group_join", "TAVO_STATUS", "In Identity, In Identity"),
    ("adapter_group_query_groups", "TAVO_STATUS", "Out IdentityList"),
    ("adapter_group_query_manager", "TAVO_STATUS", "In Identity, Out Identity"),
    ("adapter_group_query_members", "TAVO_STATUS", "In Identity, Out IdentityList"),
    ("startSync", "Void", ""),
    ("stopSync", "Void", ""),
    ("Other",),
    ("serverVersion", "ServerVersion", ""),
    ("version", "String", ""),
    ("getBinaryPath", "String", ""),
    ("testMessageToSend", "TAVO_STATUS", "In Message"),
    ("shutdown", "Void", ""),
]

PREAMBLE = (
    "var Direction = { In:1, Out:2, InOut:3 };\n"
    "var Type = {\n"
    "\t\tBlob    : 10, // binary strings or 'array of octet'\n"
    "\t\tString  : 20, // human-readable, NUL-terminated utf8-encoded strings\n"
    "\t\tStringList: 25,\n"
    "\t\tMessage : 30,\n"
    "\t\tTAVO_color : 50,\n"
    "\t\tTAVO_enc_format: 51,\n"
    "\t\tTAVO_STATUS: 59,\n"
    "\t\tUint16  : 80,\n"
    "\t\tSession : 90 // opaque type. only a special encoded 'handle' is used in JavaScript code\n"
    "\t};\n"
    "\n"
    "var server_version_name = \"{name}\";\n"
    "var server_version = \"3.22.5\";\n"
    "var add_sharks = {sharks};\n"
    "var Tavo_functions = ")
TRAILER = ";\n\n// End of generated file.\n"
METHODS = [entry[0] for entry in TABLE if len(entry) > 1]
STATUS_TEXT = {0: '0 "TAVO_STATUS_OK"', 0x400: '0x400 "TAVO_UNENCRYPTED"', -2: '-2 "TAVO_OUT_OF_MEMORY"',
               0x7777: '0x7777 "unknown status code"'}


class Description(unittest.TestCase):
    def script(self, *args):
        server = Server(*args)
        try:
            code, content_type, body = server.get("/Tavo_functions.js")
            name = server.result_of("serverVersion", [])["return"]["name"]
        finally:
            server.finish(self)
        self.assertEqual((code, content_type), (200, "text/javascript"))
        return body.decode("utf-8"), name

    def test_script_describes_every_entry_in_table_order(self):
        text, name = self.script()
        self.assertNotIn('"', name)
        self.assertNotIn("\n", name)
        preamble = PREAMBLE.replace("{name}", name).replace("{sharks}", "false")
        self.assertEqual(text[:len(preamble)], preamble)
        self.assertTrue(text.endswith(TRAILER))
        entries = json.loads(text[len(preamble):-len(TRAILER)])
        self.assertEqual(len(entries), len(TABLE))
        for entry, expected in zip(entries, TABLE):
            if len(expected) == 1:
                self.assertEqual(entry, {"name": expected[0], "separator": True})
                continue
            name, result, params = expected
            self.assertEqual(list(entry), ["name", "return", "params", "separator"], name)
            params = [p.split(" ") for p in params.split(", ")] if params else []
            self.assertEqual(entry, {"name": name, "return": result, "separator": False,
                                     "params": [{"direction": d, "type": t} for d, t in params]})
        # Pretty, with the empty parameter lists on one line.
        empty = [e[0] for e in TABLE if len(e) == 3 and not e[2]]
        self.assertEqual(text.count('"params" : [ ],'), len(empty))
        self.assertIn('    {\n        "name" : "Message API",\n        "separator" : true\n    },\n', text)

    def test_add_sharks(self):
        text, _ = self.script("--add-sharks")
        self.assertIn("\nvar add_sharks = true;\nvar Tavo_functions = [\n", text)


def normalised(value):
    """JSON with the members that hold their type's empty value left out, as the server leaves
    them out or writes them for records it converted, and without the "size" the server adds to
    attachments."""
    if isinstance(value, dict):
        return {k: normalised(v) for k, v in value.items() if v not in (None, 0, False, "", []) and k != "size"}
    if isinstance(value, list):
        return [normalised(v) for v in value]
    return value


def identity(value, **fields):
    return normalised(value) == normalised(fields)


class PerMethod(ServerTest):
    """One call per method, in table order, on one server."""

    def setUp(self):
        super().setUp()
        self.server.secrets += ["pass-one", "nk-one"]  # configured by the rows

    def checks(self):
        hexfpr = re.compile(r"^[0-9A-F]{40}$")
        cached = lambda m: m["opt_fields"][0]["key"] == "X-Tavo-Adapter-Cache-ID"

        def encrypted(m):
            return m["enc_format"] == 3 and m["attachments"][-1]["mime_type"] == "application/x-tavo-encrypted"

        return {
            "encrypt_message": lambda o: encrypted(o[0]) and {"key": "X-Tavo-Version", "value": "3.3"} in
            o[1]["opt_fields"] and "enc_format" not in o[1],
            "cache_encrypt_message": lambda o: cached(o[0]) and o[0]["enc_format"] == 3 and "attachments" not in o[0]
            and o[1]["shortmsg"] == "cached",
            "encrypt_message_and_add_priv_key": lambda o: encrypted(o[0]),
            "encrypt_message_for_self": lambda o: encrypted(o[0]),
            "cache_encrypt_message_for_self": lambda o: cached(o[0]) and o[0]["enc_format"] == 3,
            # flags with 0x100 set, rating, key list, new message, source as sent back
            "decrypt_message": lambda o: o[:3] == [0x101, {"rating": 6}, ["BBBB"]] and
            o[3]["longmsg"] == "cipher" and o[3]["rating"] == {"rating": 6} and "enc_format" not in o[3] and
            o[4]["shortmsg"] == "secret" and o[4]["enc_format"] == 3,
            "cache_decrypt_message": lambda o: o[0] == 0x100 and o[1] == {"rating": 6} and len(o[2]) == 1 and
            o[3]["longmsg"] == "the cached body" and cached(o[3]) and cached(o[4]) and "longmsg" not in o[4],
            "get_key_rating_for_user": lambda o: list(o[0]) == ["rating"],
            "mime_encode_message": lambda o: o[0].startswith("From: me@x\nTo: you@x\nSubject: hi\nX-A: 1\n") and
            'Content-Disposition: attachment; filename="a.txt"\n\natt\n' in o[0],
            "cache_mime_encode_message": lambda o: o == ["From: me@x\nTo: you@x\nSubject: cached\n\nthe cached body"],
            "cache_release": lambda o: o == [],
            "mime_decode_message": lambda o: o[0]["longmsg"] == "plain" and
            o[0]["longmsg_formatted"] == "<p>html</p>" and o[0]["attachments"] ==
            [{"value": b64("PDF"), "size": 3, "mime_type": "application/pdf", "filename": "x.pdf"}],
            "cache_mime_decode_message": lambda o: cached(o[0]) and o[0]["opt_fields"][1] == {"key": "X-A", "value": "1"}
            and o[0]["shortmsg"] == "parts" and not {"longmsg", "longmsg_formatted", "attachments"} & set(o[0]),
            "get_trustwords": lambda o: o[0] == len(o[1]) > 0,
            "re_evaluate_message_rating": lambda o: o[0] == {"rating": 9} and o[1]["rating"] == {"rating": 9},
            "get_languagelist": lambda o: '"de","Deutsch"' in o[0],
            "is_Tavo_user": lambda o: o == [False],
            "set_comm_partner_key": lambda o: identity(o[0], address="you@x", fpr="CCCC"),
            "get_identity": lambda o: identity(o[0], address="you@x", fpr="CCCC"),
            "identity_rating": lambda o: list(o[0]) == ["rating"],
            "outgoing_message_rating": lambda o: o == [{"rating": 7}],
            "outgoing_message_rating_with_partner_info": lambda o: o == [False, {"rating": 7}],
            "outgoing_message_rating_preview": lambda o: o == [{"rating": 7}],
            "set_identity_flags": lambda o: identity(o[0], address="me@x", flags=0x101),
            "unset_identity_flags": lambda o: identity(o[0], address="me@x", flags=0x100),
            "generate_keypair": lambda o: o[0]["address"] == "new@x" and hexfpr.match(o[0]["fpr"]),
            # The key data holds a NUL between two keys: both arrive.
            "import_key": lambda o: [normalised(i) for i in o[0]] == [{"address": "k1@x", "fpr": "1111AAAA"}],
            "import_key_with_fpr_return": lambda o: o[0] == 3 and o[1] == ["1111AAAA", "2222BBBB"] and len(o[2]) == 1,
            "export_key": lambda o: o[0] == len(o[1]) and "fpr: 2222BBBB\n" in o[1],
            "find_keys": lambda o: o == [["1111AAAA"]],
            "get_trust": lambda o: identity(o[0], address="you@x", fpr="BBBB", user_id="u2", username="You",
                                            comm_type=o[0]["comm_type"]),
            "own_key_is_listed": lambda o: o == [True],
            "own_identities_retrieve": lambda o: isinstance(o[0], list),
            "set_own_key": lambda o: o[0]["fpr"] == "1111AAAA" and o[0]["me"] is True,
            "myself": lambda o: o[0]["me"] is True and o[0]["comm_type"] == 255 and hexfpr.match(o[0]["fpr"]) and
            o[0]["username"] == "Me",
            "update_identity": lambda o: o[0]["address"] == "you@x" and "fpr" in o[0],
            "least_trust": lambda o: isinstance(o[0], int),
            "get_key_rating": lambda o: isinstance(o[0], int),
            "key_expired": lambda o: o == [False],
            "OpenPGP_list_keyinfo": lambda o: {"key": "1111AAAA", "value": "k1@x"} in o[0],
            "pollForEvents": lambda o: o == [],
            "enable_identity_for_sync": lambda o: identity(o[0], address="me@x"),
            "disable_identity_for_sync": lambda o: identity(o[0], address="me@x", flags=1),
            # members last, then the manager, then the group
            "adapter_group_create": lambda o: identity(o[0][0], address="you@x") and
            identity(o[1], address="me@x") and identity(o[2], address="group@x"),
            "adapter_group_query_groups": lambda o: o == [[]],
            "adapter_group_query_manager": lambda o: o == [None],
            "adapter_group_query_members": lambda o: o == [[]],
        }

    def returns(self, name):
        others = {
            "decrypt_message": status(0x402, '0x402 "TAVO_DECRYPTED"'),
            "cache_decrypt_message": status(0x402, '0x402 "TAVO_DECRYPTED"'),
            "delete_keypair": status(0x201, '0x201 "TAVO_KEY_NOT_FOUND"'),
            "import_key": status(0x220, '0x220 "TAVO_KEY_IMPORTED"'),
            "import_key_with_fpr_return": status(0x220, '0x220 "TAVO_KEY_IMPORTED"'),
            "trust_own_key": status(-4, '-4 "TAVO_ILLEGAL_VALUE"'),
            "adapter_group_invite_member": status(0xb03, '0xb03 "TAVO_GROUP_NOT_FOUND"'),
            "adapter_group_remove_member": status(0xb03, '0xb03 "TAVO_GROUP_NOT_FOUND"'),
            "adapter_group_join": status(0xb03, '0xb03 "TAVO_GROUP_NOT_FOUND"'),
            "adapter_group_query_manager": status(0xb03, '0xb03 "TAVO_GROUP_NOT_FOUND"'),
            "adapter_group_query_members": status(0xb03, '0xb03 "TAVO_GROUP_NOT_FOUND"'),
            # a session that create_session never made answers as a closed one
            "pollForEvents": [{"queue_close": True}], "create_session": re.compile(r"^[0-9A-Za-z]{6}_[0-9A-Za-z]{6}$"),
            "version": re.compile(r'^3\.22\.5 "[^"\n]+"$'), "getBinaryPath": re.compile(r"^/"),
        }
        if name in others:
            return others[name]
        if [e for e in TABLE if e[0] == name][0][1] == "Void":
            return None
        return OK

    def params_of(self, row):
        params = copy.deepcopy(row["params"])
        if "$stub" in json.dumps(params):
            stub, stub_id = self.server.stub(ROWS["stub_mime"])
            params = [stub if p == "$stub" else stub_id if p == "$stub_id" else p for p in params]
        return params

    def test_every_method_answers_with_its_outputs_last_parameter_first(self):
        checks = self.checks()
        for row in ROWS["rows"]:
            name = row["name"]
            if name == "shutdown":
                continue  # ends the server, in tearDown
            with self.subTest(name):
                result = self.server.result_of(name, self.params_of(row))
                self.assertEqual(list(result), ["outParams", "return"])
                expected = self.returns(name)
                if isinstance(expected, re.Pattern):
                    self.assertRegex(result["return"], expected)
                elif name == "serverVersion":
                    self.assertEqual(list(result["return"]), ["major", "minor", "patch", "api_version", "name",
                                                              "package_version", "engine_version",
                                                              "tavo_protocol_version"])
                else:
                    self.assertEqual(result["return"], expected)
                if name in checks:
                    self.assertTrue(checks[name](result["outParams"]), json.dumps(result["outParams"]))
                else:
                    self.assertEqual(result["outParams"], [])
        calls = [line.split(" ", 2)[1] for line in self.server.engine_calls() if " " in line]
        self.assertIn("mark_as_compromized", calls)
        self.assertIn("revoke_key", calls)

    def test_in_band_statuses_come_back_with_outputs_at_their_initial_values(self):
        initial = {"Message": None, "String": None, "TAVO_rating": {"rating": 0}, "Bool": False, "Integer": 0,
                   "IdentityList": [], "StringList": [], "TAVO_comm_type": 0, "StringPairList": [],
                   "Identity": None}
        directions = {e[0]: [p.split(" ") for p in e[2].split(", ")] for e in TABLE if len(e) == 3 and e[2]}
        for row in ROWS["rows"]:
            if "status_at" not in row:
                continue
            name = row["name"]
            for code in STATUS_TEXT:
                with self.subTest(name, status=code):
                    params = self.params_of(row)
                    text = "status:%d" % code
                    index, *member = row["status_at"]
                    if member:
                        params[index][member[0]] = text
                    else:
                        params[index] = b64(text) if directions[name][index][1] == "BinaryString" else text
                    result = self.server.result_of(name, params)
                    if name == "cache_mime_decode_message" and code == 0:
                        # The cache takes an OK without a message for what it is.
                        self.assertEqual(result["return"], status(-1, '-1 "TAVO_UNKNOWN_ERROR"'))
                    else:
                        self.assertEqual(result["return"], status(code, STATUS_TEXT[code]))
                    expected = []
                    for position, (direction, kind) in enumerate(directions[name]):
                        if direction == "Out":
                            expected.append(initial[kind])
                        elif direction == "InOut":
                            expected.append(params[position])
                    self.assertEqual(normalised(result["outParams"]), normalised(expected[::-1]))

    def test_placeholders_of_any_type_are_ignored(self):
        kinds = [0, "text", True, None, {"a": 1}, [1, 2], 1.5]
        # Methods with deterministic outputs, and where their placeholders stand.
        placeholders = {"decrypt_message": [1, 3], "get_trustwords": [3, 4], "import_key_with_fpr_return": [1, 2, 3, 4],
                        "export_key": [1, 2], "mime_decode_message": [1, 2], "key_expired": [2]}
        for row in ROWS["rows"]:
            if row["name"] not in placeholders:
                continue
            self.server.result_of(row["name"], self.params_of(row))  # what it changes, it changes now
            first = self.server.result_of(row["name"], self.params_of(row))
            for kind in kinds:
                with self.subTest(row["name"], placeholder=kind):
                    params = self.params_of(row)
                    for position in placeholders[row["name"]]:
                        params[position] = kind
                    self.assertEqual(self.server.result_of(row["name"], params), first)


class Security(ServerTest):
    def test_every_method_needs_the_token(self):
        before = self.server.engine_calls()
        wrong_equal = "".join("a" if c != "a" else "b" for c in self.server.token)
        for token in (None, wrong_equal, self.server.token[:-1], self.server.token + "x", "", 5):
            for row in ROWS["rows"]:
                with self.subTest(row["name"], token=token):
                    answer = self.server.answer(row["name"], row["params"], token=token)
                    self.assertEqual(answer["error"]["code"], -32600)
                    self.assertEqual(answer["error"]["message"], "Invalid request: Wrong security token.")
        self.assertEqual(self.server.engine_calls(), before, "an engine function ran without the token")


class Names(ServerTest):
    def test_names_that_are_no_methods(self):
        for name in ("mark_as_compromized", "revoke_key", "Message API", "Encrypt_message", "Other", ""):
            with self.subTest(name):
                error = self.server.answer(name, [])["error"]
                self.assertEqual((error["code"], error["message"]),
                                 (-32601, 'Method "%s" is unknown to me.' % name))
        self.server.result_of("mark_as_comprimized", ["F1"])
        self.server.result_of("revoke", ["F2", "why"])
        self.assertEqual([line.split(" ", 1)[1] for line in self.server.engine_calls()
                          if "config_passphrase" not in line and " init" not in line],
                         ["mark_as_compromized fpr=F1", "revoke_key fpr=F2 reason=why"])


class PartnerInfo(ServerTest):
    def rate(self, rating, to=None, cc=None, bcc=None, msg=True):
        message = {"shortmsg": "m", "rating": {"rating": rating}}
        for field, types in (("to", to), ("cc", cc), ("bcc", bcc)):
            if types is not None:
                message[field] = [{"address": "r%d@x" % i, "comm_type": t} for i, t in enumerate(types)]
        return self.server.result_of("outgoing_message_rating_with_partner_info",
                                [message if msg else None, None, None])

    def test_only_Tavo_partners_with_a_reliable_rating(self):
        rows = [
            (dict(rating=6, to=[0x7f, 0xff], cc=[0xff]), True),
            (dict(rating=10, to=[0xff]), True),
            (dict(rating=5, to=[0xff]), False),
            (dict(rating=-1, to=[0xff]), False),
            (dict(rating=-3, to=[0xff]), False),
            (dict(rating=6, to=[0xff], cc=[0xff, 0xbf]), False),
            (dict(rating=6, to=[0x7f], bcc=[0x00, 0x38]), True),
            (dict(rating=6, to=[], cc=[]), True),
            (dict(rating=6, to=[], cc=[0x3f]), False),
        ]
        for kwargs, expected in rows:
            with self.subTest(**{k: str(v) for k, v in kwargs.items()}):
                result = self.rate(**kwargs)
                self.assertEqual(result, {"outParams": [expected, {"rating": kwargs["rating"]}], "return": OK})
        # A null message: the engine refuses it, the flag is false.
        self.assertEqual(self.rate(6, msg=False), {"outParams": [False, {"rating": 0}],
                                                   "return": status(-4, '-4 "TAVO_ILLEGAL_VALUE"')})
        # The engine's status is the answer's, whatever it is.
        result = self.server.result_of("outgoing_message_rating_with_partner_info",
                                  [{"shortmsg": "status:0x403", "to": [{"address": "a", "comm_type": 255}]}, None, None])
        self.assertEqual(result["return"], status(0x403, '0x403 "TAVO_DECRYPTED_AND_VERIFIED"'))


class TextsAndTimes(ServerTest):
    """Texts that the engine gets as NUL-terminated texts, times that it keeps in its broken-down
    time record, and integers: a NUL character, which would end a text early, a time beyond the
    record's int year and an integer beyond its type are refused before the engine is called,
    naming the parameter or the time; an error message quotes at most 4 KiB of a request's
    text."""

    EARLIEST, LATEST = -67768040609740800, 67768036191676799

    def setUp(self):
        super().setUp()
        self.server.result_of("get_languagelist", [None])  # the connection's session exists

    @staticmethod
    def message(**fields):
        msg = {"shortmsg": "hi", "longmsg": "body", "from": {"address": "me@x"}, "to": [{"address": "you@x"}],
               "keywords": ["k1"], "opt_fields": [{"key": "X-A", "value": "1"}],
               "attachments": [{"value": "YXR0", "mime_type": "text/plain", "filename": "a.txt"}]}
        msg.update(fields)
        return msg

    def refused(self, method, params):
        """The error's code and message; the engine must not have been called."""
        before = self.server.engine_calls()
        answer = self.server.answer(method, params)
        self.assertEqual(self.server.engine_calls(), before, "the engine was called")
        self.assertIn("error", answer)
        return answer["error"]["code"], answer["error"]["message"]

    def rerated(self, msg):
        """The message as re_evaluate_message_rating hands it back."""
        return self.server.result_of("re_evaluate_message_rating", [msg, [], {"rating": 9}, None])["outParams"][1]

    def test_a_text_with_a_nul_character_is_refused_naming_the_parameter(self):
        m = self.message
        encrypt = lambda msg, extra=(): ("encrypt_message", [msg, list(extra), None, 3, 0])
        you = {"address": "you@x", "fpr": "BBBB", "user_id": "u2", "username": "You"}
        rows = [
            (("myself", [{"address": "bob@example.org\0.evil", "username": "Bob"}]),
             "bob@example.org\xab00\xbb.evil", 15, "params[0].address"),
            (("myself", [{"address": "me@x", "username": "Me", "lang": "d\0"}]), "d\xab00\xbb", 1, "params[0].lang"),
            (("get_identity", ["you@x", "u2\0", None]), "u2\xab00\xbb", 2, "params[1]"),
            (("key_reset_user", ["u2", "\0"]), "\xab00\xbb", 0, "params[1]"),
            (("get_trustwords", [{"address": "me@x"}, you, "d\0", None, None, False]), "d\xab00\xbb", 1, "params[2]"),
            (encrypt(m(shortmsg="h\0i")), "h\xab00\xbbi", 1, "params[0].shortmsg"),
            (encrypt(m(**{"from": {"address": "me@x\0"}})), "me@x\xab00\xbb", 4, "params[0].from.address"),
            (encrypt(m(to=[{"address": "you@x"}, {"address": "\0x"}])), "\xab00\xbbx", 0, "params[0].to[1].address"),
            (encrypt(m(keywords=["k1", "k\0"])), "k\xab00\xbb", 1, "params[0].keywords[1]"),
            (encrypt(m(opt_fields=[{"key": "X-A", "value": "1\0"}])), "1\xab00\xbb", 1, "params[0].opt_fields[0].value"),
            (encrypt(m(attachments=[{"value": "YXR0", "filename": "a\0.txt"}])), "a\xab00\xbb.txt", 1,
             "params[0].attachments[0].filename"),
            (encrypt(m(), ["EXTRA1", "EX\0"]), "EX\xab00\xbb", 2, "params[1][1]"),
            (("deliverHandshakeResult", [0, [{"address": "a\0"}]]), "a\xab00\xbb", 1, "params[1][0].address"),
        ]
        for (method, params), shown, position, place in rows:
            with self.subTest(method, place=place):
                self.assertEqual(self.refused(method, params), (
                    -32603, 'std::exception caught: "Illegal string "%s" at position %d of %s: NUL character".'
                    % (shown, position, place)))
        # Data, and a text handed on with its length, keep their NULs.
        msg = self.rerated(m(attachments=[{"value": b64("a\0b")}]))
        self.assertEqual(msg["attachments"], [{"value": b64("a\0b"), "size": 3}])
        mime = "Subject: hi\n\nbody\0more"
        self.assertEqual(self.server.result_of("mime_decode_message", [mime, None, None])["return"], OK)
        self.assertIn("mime_decode_message size=%d" % len(mime), self.server.engine_calls()[-1])

    def test_a_time_a_timestamp_cannot_hold_is_refused_naming_it(self):
        beyond = 'std::exception caught: "Time %d is out of range: a timestamp holds the seconds from %d to %d".'
        # Above 2^63 - 1 the server holds an integer unsigned: still a time, never its bit pattern.
        for seconds in (9300000000000000000, -2**63, self.LATEST + 1, self.EARLIEST - 1, 2**63,
                        18446744073000000000, 2**64 - 1):
            for field in ("sent", "recv"):
                with self.subTest(seconds, field=field):
                    message = self.message(**{field: seconds})
                    self.assertEqual(self.refused("re_evaluate_message_rating", [message, [], {"rating": 9}, None]),
                                     (-32603, beyond % (seconds, self.EARLIEST, self.LATEST)))
            with self.subTest(seconds, method="renew_key"):
                self.assertEqual(self.refused("renew_key", ["1111AAAA", seconds]),
                                 (-32603, beyond % (seconds, self.EARLIEST, self.LATEST)))
            with self.subTest(seconds, method="encrypt_message"):
                self.assertEqual(self.refused("encrypt_message", [self.message(sent=seconds), [], None, 3, 0]),
                                 (-32603, beyond % (seconds, self.EARLIEST, self.LATEST)))
        # The first and last seconds come back unchanged.
        for sent in (self.EARLIEST, self.LATEST, -1):
            with self.subTest(sent):
                msg = self.rerated(self.message(sent=sent, recv=sent))
                self.assertEqual((msg["sent"], msg["recv"]), (sent, sent))

    def test_an_integer_beyond_its_type_is_refused_naming_it(self):
        int32, uint32, int64 = ("i", -2**31, 2**31 - 1), ("j", 0, 2**32 - 1), ("l", -2**63, 2**63 - 1)
        m = self.message
        me = {"address": "me@x", "username": "Me"}
        # (method, the params for an integer n, its place, its type, what the engine's log shows)
        rows = [
            ("encrypt_message", lambda n: [m(), [], None, 3, n], "params[4]", uint32, "flags=%d"),
            ("encrypt_message", lambda n: [m(), [], None, n, 0], "params[3]", int32, "enc_format=%d"),
            ("encrypt_message", lambda n: [m(dir=n), [], None, 3, 0], "params[0].dir", int32, None),
            ("encrypt_message", lambda n: [m(**{"from": dict(me, comm_type=n)}), [], None, 3, 0],
             "params[0].from.comm_type", int32, None),
            ("decrypt_message", lambda n: [m(), None, [], None, n], "params[4]", uint32, "flags=%d"),
            ("cache_mime_encode_message", lambda n: [n, m(), False, None], "params[0]", int32, None),
            ("re_evaluate_message_rating", lambda n: [m(), [], {"rating": n}, None], "params[2].rating", int32,
             "x_enc_status=%d"),
            ("config_cipher_suite", lambda n: [n], "params[0]", int32, "suite=%d"),
            ("myself", lambda n: [dict(me, major_ver=n)], "params[0].major_ver", uint32, None),
            ("myself", lambda n: [dict(me, flags=n)], "params[0].flags", int32, None),
            ("set_identity_flags", lambda n: [me, n], "params[1]", uint32, "flags=%d"),
            ("key_expired", lambda n: ["1111AAAA", n, None], "params[1]", int64, "when=%d"),
            ("deliverHandshakeResult", lambda n: [n, []], "params[0]", int32, "result=%d"),
        ]
        refused = 'std::exception caught: "Cannot convert %d into type %s of %s".'
        for method, params, place, (code, lowest, highest), logged in rows:
            for n in (lowest, highest):
                with self.subTest(method, place=place, n=n):
                    before = len(self.server.engine_calls())
                    self.assertNotIn("error", self.server.answer(method, params(n)))
                    if logged:
                        self.assertIn(logged % n, " ".join(self.server.engine_calls()[before:]))
            # A request holds no integer below -2^63 or above 2^64 - 1: it is no JSON to the server.
            for n in (n for n in (lowest - 1, highest + 1, 2**64 - 1) if -2**63 <= n):
                with self.subTest(method, place=place, n=n):
                    self.assertEqual(self.refused(method, params(n)), (-32603, refused % (n, code, place)))

    def test_a_message_quotes_at_most_4_KiB_of_a_request_text(self):
        big = "x" * (1 << 20)

        def quoted(text):
            """As the server quotes it: the first 4 KiB (of ASCII here), NULs as «00»."""
            cut = "\u2026 (%d bytes)" % len(text) if len(text) > 4096 else ""
            return text[:4096].replace("\0", "\xab00\xbb") + cut

        you = {"address": "you@x", "fpr": "BBBB"}
        caught = 'std::exception caught: "%s".'
        base64 = 'Illegal character (0) in base64-encoded string "%s"'
        nul_in = 'Illegal string "%s" at position %d of params[1]: NUL character'
        # A value of the wrong kind shows as its JSON text, where a NUL is an escape.
        wrong_kind = "get_value< Object > called on 'string' value: %s"
        as_json = json.dumps("\0" + big, separators=(",", ":"))
        rows = [
            ("get_trustwords", [{"address": "me@x"}, you, "\0" + big, None, None, False],
             caught % ('Language must be a string of length 2, but I got "%s".' % quoted("\0" + big))),
            ("import_key", ["\0" + big, None, None], caught % (base64 % quoted("\0" + big))),
            ("encrypt_message", [self.message(attachments=[{"value": big + "\0"}]), [], None, 3, 0],
             caught % (base64 % quoted(big + "\0"))),
            ("\0" + big, [], 'Method "%s" is unknown to me.' % quoted("\0" + big)),
            ("get_identity", ["you@x", big + "\0", None], caught % (nul_in % (quoted(big + "\0"), len(big)))),
            ("myself", ["\0" + big], caught % (wrong_kind % quoted(as_json))),
        ]
        for method, params, message in rows:
            with self.subTest(method[:20]):
                self.assertEqual(self.server.answer(method, params)["error"]["message"], message)


class BinaryPath(unittest.TestCase):
    def test_engine_path_or_error(self):
        rows = [("/opt/gnupg/bin/gpg", "/opt/gnupg/bin/gpg"),
                ("null", 'getBinaryPath returns error: 0 "TAVO_STATUS_OK"'),
                ("status:0x201", 'getBinaryPath returns error: 0x201 "TAVO_KEY_NOT_FOUND"')]
        for setting, expected in rows:
            with self.subTest(setting):
                server = Server(env={"TAVO_ENGINE_BINARY_PATH": setting})
                try:
                    answer = server.answer("getBinaryPath", [])
                finally:
                    server.finish(self)
                if expected.startswith("/"):
                    self.assertEqual(answer["result"], {"outParams": [], "return": expected})
                else:
                    self.assertEqual(answer["error"]["code"], -32603)
                    self.assertEqual(answer["error"]["message"], 'std::exception caught: "%s".' % expected)


class Sync(ServerTest):
    def test_stopping_the_sync_thread_notifies_a_waiting_poll(self):
        session = self.server.result_of("create_session", [])["return"]
        polled = []
        poller = self.server.connect()
        thread = threading.Thread(target=lambda: polled.append(
            self.server.result_of("pollForEvents", [session, 20], connection=poller)["return"]))
        thread.start()
        # The poll waits once its queue exists; an event before that would not reach it.
        deadline = time.monotonic() + 20
        while "Queue for key <<%s>> is empty" % session not in open(self.server.logfile, errors="replace").read():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        self.assertEqual(self.server.result_of("startSync", []), {"outParams": [], "return": None})
        self.assertEqual(self.server.result_of("stopSync", []), {"outParams": [], "return": None})
        thread.join(30)
        self.assertFalse(thread.is_alive())
        events = polled[0]
        self.assertEqual([(e["method"], e["params"]) for e in events],
                         [("notifyHandshake", [None, None, {"sync_handshake_signal": 127}])])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)

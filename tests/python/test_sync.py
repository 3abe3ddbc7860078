"""Synchronisation and callback glue: the engine's callbacks reaching the package Tavo, the
protocol driver, handshake results and the calls whose status is not looked at.

This process runs in the Sync mode with one dispatcher registration; the Async mode, the
"No session" error and a second registration run in fresh interpreters."""

import sys
import textwrap
import types
import unittest

import tavo_testing
import _tavo

engine = tavo_testing.Engine()
OWN = _tavo.Identity.TAVO_OWN_USERID


def setUpModule():
    _tavo._init_callbackdispatcher()
    _tavo._init_session(False)


class CallbackTest(unittest.TestCase):
    def setUp(self):
        engine.reset()

    def test_sync_start_and_stop_reach_notify_handshake_without_identities(self):
        with tavo_testing.fake_tavo() as package:
            _tavo._notifyHandshake_sync_start()
            _tavo._notifyHandshake_sync_stop()
        self.assertEqual([int(signal) for _, _, signal in package.notified], [126, 127])
        for me, partner, signal in package.notified:
            self.assertIs(type(signal), _tavo.sync_handshake_signal)
            for ident in (me, partner):
                self.assertEqual((ident.address, ident.fpr, ident.lang, ident.flags, str(ident)),
                                 ("", "", "", 0, ""))
                self.assertEqual(repr(ident), "Identity('', '', '', '', 0, '')")
                with self.assertRaisesRegex(ValueError, "^identity has no record$"):
                    ident.address = "alice@example.org"
                with self.assertRaisesRegex(ValueError, "^identity has no record$"):
                    _tavo.export_key(ident)
        self.assertEqual(engine.calls(), [])

    def test_emitted_messages_reach_message_to_send_owning_their_copy(self):
        me = _tavo.Identity("alice@example.org", "Alice Smith")
        _tavo.myself(me)
        with engine.no_records_left(), tavo_testing.fake_tavo() as package:
            _tavo.leave_device_group()
            _tavo.key_reset_all_own_keys()
            engine.emit_message(engine.session())
            self.assertEqual([m.shortmsg for m in package.sent],
                             ["leave device group", "key reset", "test message"])
            sent = package.sent[0]
            self.assertEqual((sent.dir, sent.from_.address), (1, "alice@example.org"))
            sent.shortmsg = "Changed"  # the record is the callback's to keep and change
            self.assertEqual(package.sent[0].shortmsg, "Changed")
            del sent
            package.sent.clear()

    def test_handshake_events_run_at_once_in_sync_mode(self):
        me = _tavo.Identity("alice@example.org", "Alice Smith")
        _tavo.myself(me)
        with engine.no_records_left(), tavo_testing.fake_tavo() as package:
            _tavo.Identity("bob@example.org", "Bob Jones").enable_for_sync()
            _tavo.send_ping(me, _tavo.Identity("carol@example.org"))
            self.assertEqual([(m.address, p.address, s) for m, p, s in package.notified], [
                ("alice@example.org", "bob@example.org",
                 _tavo.sync_handshake_signal.SYNC_NOTIFY_INIT_ADD_OUR_DEVICE),
                ("alice@example.org", "carol@example.org",
                 _tavo.sync_handshake_signal.SYNC_NOTIFY_INIT_ADD_OTHER_DEVICE)])
            self.assertEqual([m.shortmsg for m in package.sent], ["ping"])
            package.notified[0][1].username = "Robert Jones"  # the callback's own record
            package.notified.clear()
            package.sent.clear()

    def test_passphrase_request_reaches_message_to_send_as_none(self):
        with tavo_testing.fake_tavo() as package:
            engine.inject_event(engine.session(), tavo_testing.EVENT_PASSPHRASE)
        self.assertEqual(package.sent, [None])
        self.assertIn("callback:messageToSend msg=(null) status=0", engine.calls())

    def test_package_is_imported_on_every_call(self):
        with tavo_testing.fake_tavo() as first:
            _tavo.leave_device_group()
            with tavo_testing.fake_tavo() as second:
                _tavo.leave_device_group()
                _tavo._notifyHandshake_sync_start()
        self.assertEqual((len(first.sent), len(second.sent), len(second.notified)), (1, 1, 1))
        self.assertEqual(first.notified, [])


class FailingCallbackTest(unittest.TestCase):
    def setUp(self):
        engine.reset()

    @staticmethod
    def package(**callbacks):
        package = types.ModuleType("Tavo")
        for name, callback in callbacks.items():
            setattr(package, name, callback)
        return package

    @staticmethod
    def request_passphrase():
        engine.inject_event(engine.session(), tavo_testing.EVENT_PASSPHRASE)

    @staticmethod
    def raising(exception, text):
        def callback(*args):
            raise exception(text)
        return callback

    def check_reported(self, package, call, where, exception):
        saved = sys.modules.get("Tavo")
        sys.modules["Tavo"] = package
        try:
            with engine.no_records_left(), tavo_testing.unraisable() as seen:
                self.assertIsNone(call())
                self.assertEqual([s.object for s in seen], [where])
                self.assertIsInstance(seen[0].exc_value, exception)
                del seen[:]
        finally:
            sys.modules.pop("Tavo")
            if saved is not None:
                sys.modules["Tavo"] = saved

    def test_failures_are_reported_and_the_engine_call_returns(self):
        def calls_back_into_the_module(*args):
            _tavo.update_identity(_tavo.Identity(""))  # ValueError raised in C++
        # (package, exception)
        cases = [(None, ImportError),
                 (self.package(), AttributeError),
                 (self.package(message_to_send=5, notify_handshake=5), TypeError),
                 (self.package(message_to_send=self.raising(KeyError, "x"),
                               notify_handshake=self.raising(KeyError, "x")), KeyError),
                 (self.package(message_to_send=calls_back_into_the_module,
                               notify_handshake=calls_back_into_the_module), ValueError)]
        for package, exception in cases:
            with self.subTest(exception=exception.__name__):
                self.check_reported(package, _tavo.leave_device_group, "Tavo.message_to_send",
                                    exception)
                self.check_reported(package, _tavo._notifyHandshake_sync_start,
                                    "Tavo.notify_handshake", exception)
                self.check_reported(package, self.request_passphrase, "Tavo.message_to_send",
                                    exception)

    def test_engine_goes_on_after_a_failing_callback(self):
        me = _tavo.Identity("alice@example.org", "Alice Smith")
        _tavo.myself(me)
        package = self.package(message_to_send=self.raising(RuntimeError, "send"),
                               notify_handshake=self.raising(RuntimeError, "notify"))
        sys.modules["Tavo"] = package
        try:
            with tavo_testing.unraisable() as seen:
                _tavo.send_ping(me, _tavo.Identity("bob@example.org"))
        finally:
            del sys.modules["Tavo"]
        self.assertEqual([str(s.exc_value) for s in seen], ["send", "notify"])
        self.assertIn("callback:messageToSend msg=ping status=0", engine.calls())
        self.assertIn("callback:notifyHandshake me=alice@example.org partner=bob@example.org "
                      "signal=2 status=0", engine.calls())


class DriverTest(unittest.TestCase):
    def setUp(self):
        engine.reset()

    def test_step_from_queue_polls_until_the_shutdown_marker(self):
        with engine.no_records_left():
            self.assertIs(_tavo._do_protocol_step_from_queue(), True)
            _tavo._inject_sync_shutdown()
            self.assertIs(_tavo._do_protocol_step_from_queue(), False)
            self.assertIs(_tavo._do_protocol_step_from_queue(), True)
        self.assertEqual(engine.calls("do_sync_protocol_step"),
                         ["do_sync_protocol_step event=timeout"] * 2)


class HandshakeResultTest(unittest.TestCase):
    def setUp(self):
        engine.reset()

    def test_no_list_for_all_identities(self):
        _tavo.deliver_handshake_result(0)
        _tavo.deliver_handshake_result(0, [])
        _tavo.deliver_handshake_result(-1, None)
        _tavo.deliver_handshake_result(1, identities=())
        self.assertEqual(engine.calls("deliverHandshakeResult"),
                         ["deliverHandshakeResult result=0", "deliverHandshakeResult result=0",
                          "deliverHandshakeResult result=-1", "deliverHandshakeResult result=1"])

    def test_identities_are_copied_for_the_call(self):
        alice = _tavo.Identity("alice@example.org", "Alice Smith")
        bob = _tavo.Identity("bob@example.org")
        with engine.no_records_left():
            _tavo.deliver_handshake_result(0, [alice])
            _tavo.deliver_handshake_result(1, identities=[alice, bob])
        alice.username = "Alice Jones"  # still the caller's record
        self.assertEqual((alice.username, alice.address), ("Alice Jones", "alice@example.org"))
        self.assertEqual(engine.calls("deliverHandshakeResult"), [
            "deliverHandshakeResult result=0 ident=alice@example.org",
            "deliverHandshakeResult result=1 ident=alice@example.org ident=bob@example.org"])

    def test_errors(self):
        alice = _tavo.Identity("alice@example.org")
        with engine.no_records_left():
            with self.assertRaisesRegex(ValueError, "^illegal value$"):
                _tavo.deliver_handshake_result(5)  # the engine refuses the result
            engine.force_status("deliverHandshakeResult", 0x986)
            with self.assertRaisesRegex(RuntimeError, "^TAVO_STATEMACHINE_INHIBITED_EVENT$"):
                _tavo.deliver_handshake_result(0, [alice])
            engine.reset()
            with self.assertRaises(TypeError):
                _tavo.deliver_handshake_result(0, [alice, "bob@example.org"])
            with tavo_testing.fake_tavo() as package:
                _tavo._notifyHandshake_sync_start()
            with self.assertRaisesRegex(ValueError, "^identity has no record$"):
                _tavo.deliver_handshake_result(0, [alice, package.notified[0][0]])
            del package
        self.assertEqual(engine.calls(), [])


class IgnoredStatusTest(unittest.TestCase):
    def test_status_is_not_looked_at(self):
        engine.reset()
        engine.force_status("*", 0x201, -1)
        try:
            self.assertIsNone(_tavo.debug_color(3))
            self.assertIsNone(_tavo.leave_device_group())
            self.assertIsNone(_tavo.disable_all_sync_channels())
        finally:
            engine.reset()


class ProcessTest(unittest.TestCase):
    """Cases that need a fresh interpreter: the mode and the registrations are per process."""

    def run_checked(self, code):
        result = tavo_testing.run_python(
            "import gc, threading, time, tavo_testing, _tavo\n"
            "engine = tavo_testing.Engine()\n" + textwrap.dedent(code))
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_async_events_wait_for_the_driver(self):
        output = self.run_checked("""
            _tavo._init_callbackdispatcher()
            _tavo._init_session(True)
            with tavo_testing.fake_tavo() as package:
                me = _tavo.Identity("alice@example.org", "Alice Smith")
                _tavo.myself(me)
                _tavo.Identity("bob@example.org").enable_for_sync()
                engine.inject_event(engine.session(), tavo_testing.EVENT_PASSPHRASE)
                print(len(package.notified), len(package.sent))

                # The package's own thread drives the protocol until the shutdown marker.
                handled = threading.Event()
                def drive():
                    while _tavo._do_protocol_step_from_queue():
                        if package.notified and package.sent:
                            handled.set()
                        time.sleep(0.001)
                    _tavo._free_session()
                package.notify_handshake = lambda me, partner, signal: package.notified.append(
                    (partner.address, int(signal), threading.get_ident()))
                package.message_to_send = lambda m: package.sent.append(
                    (m, threading.get_ident()))
                driver = threading.Thread(target=drive)
                driver.start()
                print(handled.wait(30))
                _tavo._inject_sync_shutdown()
                driver.join()
                print(package.notified == [("bob@example.org", 1, driver.ident)],
                      package.sent == [(None, driver.ident)])
            """)
        self.assertEqual(output, "0 0\nTrue\nTrue True\n")

    def run_in_both_modes(self, code):
        """Runs `code` once in the Sync and once in the Async mode (THREADED); in the Async mode
        step() runs the queued event on this thread, in the Sync mode it ran at once."""
        for threaded in (False, True):
            with self.subTest(threaded=threaded):
                yield self.run_checked(textwrap.dedent(f"""
                    THREADED = {threaded}
                    _tavo._init_callbackdispatcher()
                    _tavo._init_session(THREADED)
                    def step():
                        if THREADED:
                            _tavo._do_protocol_step_from_queue()
                    """) + textwrap.dedent(code))

    def test_free_session_is_refused_while_an_engine_call_runs_on_it(self):
        for output in self.run_in_both_modes("""
                with tavo_testing.fake_tavo() as package, tavo_testing.unraisable() as seen:
                    refused, texts = [], set()
                    def free_session(*args):
                        try:
                            _tavo._free_session()
                        except RuntimeError as error:
                            refused.append(len(args))
                            texts.add(str(error))
                    package.message_to_send = package.notify_handshake = free_session
                    me = _tavo.Identity("alice@example.org", "Alice Smith")
                    _tavo.myself(me)
                    _tavo.Identity("bob@example.org").enable_for_sync()
                    step()
                    _tavo.send_ping(me, _tavo.Identity("carol@example.org"))
                    step()
                    print(refused, texts)
                    # The module's own notification runs in no engine call; an engine call
                    # made from it does again.
                    def leave_and_free(*args):
                        _tavo.leave_device_group()
                        _tavo._free_session()
                    package.notify_handshake = leave_and_free
                    _tavo._notifyHandshake_sync_start()
                    print(refused, seen)
                _tavo.myself(me)  # a new session
                _tavo._free_session()
                """):
            self.assertEqual(output,
                             "[3, 1, 3] {\"_free_session: an engine call is running on this "
                             "thread's session\"}\n[3, 1, 3, 1] []\n")

    def test_registration_from_a_callback_counts_from_the_next_event(self):
        for output in self.run_in_both_modes("""
                with tavo_testing.fake_tavo() as package:
                    calls = []
                    def register_again(me, partner, signal):
                        calls.append(partner.address)
                        _tavo._init_callbackdispatcher()
                    package.notify_handshake = register_again
                    _tavo.myself(_tavo.Identity("alice@example.org", "Alice Smith"))
                    for partner in ("bob@example.org", "carol@example.org", "dave@example.org"):
                        _tavo.Identity(partner).enable_for_sync()
                        step()
                    print(calls)
                """):
            self.assertEqual(output, str(["bob@example.org"] + ["carol@example.org"] * 2 +
                                         ["dave@example.org"] * 4) + "\n")

    def test_no_session_before_init_session(self):
        output = self.run_checked("""
            me = _tavo.Identity("alice@example.org", "Alice Smith", _tavo.Identity.TAVO_OWN_USERID,
                                "F1")
            bob = _tavo.Identity("bob@example.org", "Bob Jones", "u1", "F2")
            message = _tavo.Message(1, me)
            message.shortmsg = "Hello"
            calls = [
                lambda: _tavo.passive_mode(True), lambda: _tavo.unencrypted_subject(True),
                lambda: _tavo.key_reset("u1", ""), _tavo.key_reset_all_own_keys,
                lambda: _tavo.update_identity(bob), lambda: _tavo.myself(me),
                lambda: _tavo.trust_personal_key(bob), lambda: _tavo.set_identity_flags(bob, 1),
                lambda: _tavo.unset_identity_flags(bob, 1), lambda: _tavo.key_reset_trust(bob),
                lambda: _tavo.import_key(""), lambda: _tavo.import_key_with_fpr_return(""),
                lambda: _tavo.export_key(bob), lambda: _tavo.export_secret_key(bob),
                lambda: _tavo.set_own_key(me, "F3"), lambda: _tavo.set_comm_partner_key(bob, "F3"),
                lambda: _tavo.send_ping(me, bob), lambda: _tavo.trustwords(me, bob, "", False),
                lambda: _tavo.outgoing_message(me),
                lambda: _tavo.incoming_message("From: alice@example.org\\n\\nBody"),
                message.encrypt, message.decrypt, lambda: _tavo.deliver_handshake_result(0),
                lambda: _tavo.debug_color(1), _tavo.leave_device_group,
                _tavo.disable_all_sync_channels, _tavo._do_protocol_step_from_queue,
                bob.update]
            texts = set()
            for call in calls:
                try:
                    call()
                except RuntimeError as error:
                    texts.add(str(error))
                else:
                    texts.add("no error")
            print(texts)
            # Without a session: the callback glue, colours and the queue.
            engine.reset()
            _tavo._init_callbackdispatcher()
            with tavo_testing.fake_tavo() as package:
                _tavo._notifyHandshake_sync_start()
            _tavo._inject_sync_shutdown()
            print(len(package.notified), _tavo.color(7), engine.calls())
            """)
        self.assertEqual(output,
                         "{'libTavoAdapter: No session! Before first use, call "
                         "session::initialize()'}\n1 green []\n")

    def test_second_registration_gives_each_its_own_copies(self):
        output = self.run_checked("""
            _tavo._init_callbackdispatcher()
            _tavo._init_callbackdispatcher()
            _tavo._init_session(False)
            _tavo.debug_color(0)  # the session exists before the count
            gc.collect()
            before = engine.live("messages"), engine.live("identities")
            with tavo_testing.fake_tavo() as package:
                _tavo.leave_device_group()
                _tavo._notifyHandshake_sync_start()
            first, second = package.sent
            first.shortmsg = "Changed"
            print(len(package.notified), second.shortmsg)
            del first, second, package
            gc.collect()
            print(before == (engine.live("messages"), engine.live("identities")))
            """)
        self.assertEqual(output, "2 leave device group\nTrue\n")


if __name__ == "__main__":
    unittest.main()

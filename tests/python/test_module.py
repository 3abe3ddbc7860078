"""The module's attributes and the session functions. The rest of the surface (names, argument
forms, docstrings) is test_surface's."""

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

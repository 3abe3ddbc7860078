"""Engine statuses as Python exceptions, forced on an engine call that writes no output."""

import unittest

import tavo_testing
import _tavo

engine = tavo_testing.Engine()


def setUpModule():
    _tavo._init_session(False)


class StatusTest(unittest.TestCase):
    CASES = [
        # (status, exception or None, text, why)
        (0, None, None, "success"),
        (0x400, None, None, "first decryption result"),
        (0x4FF, None, None, "last decryption result"),
        (0x500, RuntimeError, "Tavo 0x0500", "unnamed, just past the results"),
        (0x113, RuntimeError, "Tavo 0x0113", "unnamed between named ones"),
        (0x3FF, RuntimeError, "Tavo 0x03ff", "unnamed, just before the results"),
        (0x12345, RuntimeError, "Tavo 0x12345", "more than four digits"),
        (-10, RuntimeError, "Tavo 0xfffffff6", "negative, unnamed: 32-bit pattern"),
        (-4, ValueError, "illegal value", "not RuntimeError TAVO_ILLEGAL_VALUE"),
        (-2, MemoryError, None, "out of memory"),
        (-1, RuntimeError, "TAVO_UNKNOWN_ERROR", "named negative"),
        (-9, RuntimeError, "TAVO_VERSION_MISMATCH", "first name"),
        (0x1FF, RuntimeError, "TAVO_UNKNOWN_DB_ERROR", "named"),
        (0x220, RuntimeError, "TAVO_KEY_IMPORTED", "passes only in the import functions"),
        (0x987, RuntimeError, "TAVO_STATEMACHINE_CANNOT_SEND", "passes in the server only"),
        (0x802, RuntimeError, "TAVO_CONTRAINTS_VIOLATED", "spelled so"),
        (0xFF04, RuntimeError, "TAVO_CANNOT_CONFIG", "last name"),
    ]

    def test_status_table(self):
        ident = _tavo.Identity("alice@example.org")
        for status, exception, text, why in self.CASES:
            with self.subTest(hex(status), why=why):
                engine.force_status("is_Tavo_user", status)
                if exception is None:
                    self.assertIs(ident.is_Tavo_user, False)
                    continue
                with self.assertRaises(exception) as caught:
                    ident.is_Tavo_user
                if text is not None:
                    self.assertEqual(str(caught.exception), text)
                self.assertIs(type(caught.exception), exception)


if __name__ == "__main__":
    unittest.main()

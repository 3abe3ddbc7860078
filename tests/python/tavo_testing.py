"""Shared equipment of the _tavo tests.

Import this module before _tavo: it gives the process a fresh per-user directory (the engine
names it at import and the adapter library keeps its group database there). It offers the
engine's test controls through ctypes and runs code in a fresh interpreter for what is set up
once per process (the adapter library's session set-up, the locale).

Environment (set by CTest): TAVO_ENGINE_LIB, the path of libTavoEngine; PYTHONPATH, which finds
_tavo and this module.
"""

import atexit
import contextlib
import ctypes
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import types

_home = tempfile.mkdtemp(prefix="tavo-python-test-")
atexit.register(shutil.rmtree, _home, ignore_errors=True)
os.environ["TAVO_HOME"] = _home


# How the engine fills the result message of encryption and decryption (set_dst_mode).
DST_NEW, DST_NULL, DST_SRC, DST_UNENCRYPTED = 0, 1, 2, 3
# Kinds of synchronisation event (inject_event).
EVENT_TIMEOUT, EVENT_HANDSHAKE, EVENT_PASSPHRASE = 0, 1, 2


class Engine:
    """The engine's test controls (tavo_engine_testing.h), in this process."""

    def __init__(self):
        # The interpreter lock stays held during the calls: some run callbacks into Python,
        # and an error indicator that a callback left set would show as an exception.
        lib = ctypes.PyDLL(os.environ["TAVO_ENGINE_LIB"])
        lib.tavo_test_call_log.restype = ctypes.c_void_p
        lib.tavo_test_force_status.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
        lib.tavo_test_fail_alloc_after.argtypes = [ctypes.c_long]
        lib.tavo_test_live.argtypes = [ctypes.c_char_p]
        lib.tavo_test_live.restype = ctypes.c_long
        lib.tavo_test_set_dst_mode.argtypes = [ctypes.c_char_p, ctypes.c_int]
        lib.tavo_test_session.argtypes = [ctypes.c_uint]
        lib.tavo_test_session.restype = ctypes.c_void_p
        lib.tavo_test_emit_message.argtypes = [ctypes.c_void_p]
        lib.tavo_test_inject_event.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self._lib = lib
        self._free = ctypes.CDLL(None).free
        self._free.argtypes = [ctypes.c_void_p]

    def reset(self):
        """Forgets the call log, the stored identities and keys, and every forced status."""
        self._lib.tavo_test_reset()

    def force_status(self, function, status, count=1):
        """The next `count` calls of `function` return `status` at once, writing nothing."""
        self._lib.tavo_test_force_status(function.encode(), status, count)

    def fail_alloc_after(self, n):
        """After n more allocations the engine's constructors fail; n < 0: never."""
        self._lib.tavo_test_fail_alloc_after(n)

    def live(self, kind):
        return self._lib.tavo_test_live(kind.encode())

    @contextlib.contextmanager
    def no_records_left(self):
        """The block must leave no engine message, identity, list node or event behind; the
        garbage collector runs before each count."""
        kinds = ("messages", "identities", "list_nodes", "events")
        gc.collect()
        before = [self.live(kind) for kind in kinds]
        yield
        gc.collect()
        after = [self.live(kind) for kind in kinds]
        assert after == before, f"engine records left: {kinds} {before} -> {after}"

    def set_dst_mode(self, function, mode):
        """How `function` ("*": all) fills its result message: one of the DST_ values."""
        self._lib.tavo_test_set_dst_mode(function.encode(), mode)

    def session(self):
        """The engine session _tavo uses on the calling thread (created when needed), found
        through the call log of a call that uses it."""
        import _tavo
        _tavo.debug_color(0)
        session_id = int(self._log().splitlines()[-1].split(" ", 1)[0])
        return self._lib.tavo_test_session(session_id)

    def emit_message(self, session):
        """The engine hands a new outgoing message to the session's messageToSend."""
        return self._lib.tavo_test_emit_message(session)

    def inject_event(self, session, kind, signal=0):
        """The engine gives a new event to the session's inject callback (run at once in the
        Sync mode, queued in the Async mode)."""
        return self._lib.tavo_test_inject_event(session, kind, signal)

    def _log(self):
        pointer = self._lib.tavo_test_call_log()
        try:
            return ctypes.string_at(pointer).decode()
        finally:
            self._free(pointer)

    def calls(self, function=None):
        """The call log's lines without session ids, those of `function` only when given."""
        lines = [line.split(" ", 1)[1] for line in self._log().splitlines()]
        if function is None:
            return lines
        return [line for line in lines if line.split(" ", 1)[0] == function]


def run_python(code, **environment):
    """Runs `code` in a fresh interpreter with this environment plus `environment` (a value of
    None removes the variable); returns the completed process, its output as text."""
    env = dict(os.environ)
    for name, value in environment.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return subprocess.run([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60)


@contextlib.contextmanager
def fake_tavo():
    """Puts a stand-in for the package Tavo into sys.modules for the block (the module imports
    the package on every callback) and yields it: `sent` holds what message_to_send got (a
    Message or None), `notified` the (me, partner, signal) of each notify_handshake."""
    package = types.ModuleType("Tavo")
    package.sent = []
    package.notified = []
    package.message_to_send = package.sent.append
    package.notify_handshake = lambda me, partner, signal: package.notified.append(
        (me, partner, signal))
    saved = sys.modules.get("Tavo")
    sys.modules["Tavo"] = package
    try:
        yield package
    finally:
        if saved is None:
            sys.modules.pop("Tavo", None)
        else:
            sys.modules["Tavo"] = saved


@contextlib.contextmanager
def unraisable():
    """Yields the list of what reaches sys.unraisablehook during the block."""
    seen = []
    saved = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        yield seen
    finally:
        sys.unraisablehook = saved

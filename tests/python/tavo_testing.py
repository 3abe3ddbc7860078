"""Shared equipment of the _tavo tests.

Import this module before _tavo: it gives the process a fresh per-user directory (the engine
names it at import and the adapter library keeps its group database there). It offers the
engine's test controls through ctypes and runs code in a fresh interpreter for what is set up
once per process (the adapter library's session set-up, the locale).

Environment (set by CTest): TAVO_ENGINE_LIB, the path of libTavoEngine; PYTHONPATH, which finds
_tavo and this module.
"""

import atexit
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile

_home = tempfile.mkdtemp(prefix="tavo-python-test-")
atexit.register(shutil.rmtree, _home, ignore_errors=True)
os.environ["TAVO_HOME"] = _home


class Engine:
    """The engine's test controls (tavo_engine_testing.h), in this process."""

    def __init__(self):
        lib = ctypes.CDLL(os.environ["TAVO_ENGINE_LIB"])
        lib.tavo_test_call_log.restype = ctypes.c_void_p
        lib.tavo_test_force_status.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
        lib.tavo_test_fail_alloc_after.argtypes = [ctypes.c_long]
        lib.tavo_test_live.argtypes = [ctypes.c_char_p]
        lib.tavo_test_live.restype = ctypes.c_long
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

    def calls(self, function=None):
        """The call log's lines without session ids, those of `function` only when given."""
        pointer = self._lib.tavo_test_call_log()
        try:
            text = ctypes.string_at(pointer).decode()
        finally:
            self._free(pointer)
        lines = [line.split(" ", 1)[1] for line in text.splitlines()]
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

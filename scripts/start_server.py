"""Starts json-server-adapter detached from the terminal and says what it did; scripts/serve runs
it once the program is built.

    start_server.py PROGRAM [ARGUMENT...]

The arguments go to the server. With -D, --foreground, -d, --debug, -h, --help, -v or --version
the server runs as it is, in the foreground. Otherwise, when the token file of the per-user
directory ($TAVO_HOME, else ~/.tavo) names a port where a server answers to that token, no second
server starts (the second would take over the token file). Else the server starts in a session
of its own, with standard input and output on /dev/null, standard error in
json-server-adapter.stderr of the per-user directory and no other descriptor of ours, and the
last lines printed give its address and port, the token file, its process id and how to stop it.
Exit status: 0 when a server answers, 1 when it does not start (its reason is printed, also
when the per-user directory cannot be made or written).
"""

import http.client
import json
import os
import subprocess
import sys
import time

FOREGROUND_OPTIONS = {"-D", "--foreground", "-d", "--debug", "-h", "--help", "-v", "--version"}
# Sanitizer builds are slow to start; a server that is not up by then is broken.
START_TIMEOUT = 60


def per_user_directory():
    """The engine's: $TAVO_HOME when it is not empty, else ~/.tavo."""
    return os.environ.get("TAVO_HOME") or os.path.join(os.path.expanduser("~"), ".tavo")


def read_token_file(token_file):
    """The token file's entry, or None when there is none (or none whole yet)."""
    try:
        with open(token_file) as f:
            entry = json.load(f)
        return entry if isinstance(entry, dict) else None
    except (OSError, ValueError):
        return None


def answers(entry):
    """Whether a server answers at the entry's address and port to its token."""
    try:
        request = {"jsonrpc": "2.0", "id": 1, "method": "serverVersion", "params": [],
                   "security_token": entry["security_token"]}
        conn = http.client.HTTPConnection(entry["address"], entry["port"], timeout=5)
        target = entry["path"] + "callFunction"
    except (KeyError, TypeError, ValueError):
        return False
    try:
        conn.request("POST", target, body=json.dumps(request).encode())
        answer = json.loads(conn.getresponse().read())
    except (OSError, ValueError, http.client.HTTPException):
        return False
    finally:
        conn.close()
    return isinstance(answer, dict) and "result" in answer


def describe(entry, token_file):
    print("Address: %s, port %d (JSON-RPC at http://%s:%d%scallFunction)"
          % (entry["address"], entry["port"], entry["address"], entry["port"], entry["path"]))
    print("Token file: %s" % token_file)


def main(program, args):
    if FOREGROUND_OPTIONS.intersection(arg.split("=", 1)[0] for arg in args):
        os.execv(program, [program, *args])

    home = per_user_directory()
    token_file = os.path.join(home, "json-token")
    entry = read_token_file(token_file)
    if entry and answers(entry):
        print("A server already answers to the token of %s; not starting another." % token_file)
        describe(entry, token_file)
        print('To stop it: call the method "shutdown" with that token.')
        return 0

    stale_token = entry.get("security_token") if entry else None
    errors_file = os.path.join(home, "json-server-adapter.stderr")
    try:
        os.makedirs(home, mode=0o700, exist_ok=True)
        errors = open(errors_file, "wb")
    except OSError as e:
        print("json-server-adapter did not start: the per-user directory %s cannot be written"
              " (%s: %s)." % (home, e.filename or home, e.strerror), file=sys.stderr)
        return 1
    # The server's own detaching would send its reason for failing to /dev/null, and it would
    # not tell us its process id: detached here instead. close_fds: it keeps nothing open that
    # our caller may wait on.
    with errors:
        server = subprocess.Popen([program, "-D", *args], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=errors, close_fds=True,
                                  start_new_session=True)
    deadline = time.monotonic() + START_TIMEOUT
    while True:
        if server.poll() is not None:
            with open(errors_file, errors="replace") as f:
                reason = f.read().strip()
            print("json-server-adapter did not start (exit code %d):\n%s"
                  % (server.returncode, reason), file=sys.stderr)
            return 1
        entry = read_token_file(token_file)
        if entry and entry.get("security_token") != stale_token and answers(entry):
            break
        if time.monotonic() > deadline:
            server.kill()
            print("json-server-adapter did not answer within %d seconds; stopped it."
                  % START_TIMEOUT, file=sys.stderr)
            return 1
        time.sleep(0.05)

    print("json-server-adapter runs; its standard error goes to %s." % errors_file)
    describe(entry, token_file)
    print("Process id: %d" % server.pid)
    print('To stop it: call the method "shutdown", or kill %d.' % server.pid)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))

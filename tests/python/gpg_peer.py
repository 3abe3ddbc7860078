"""GnuPG as the correspondent of the OpenPGP tests, in a throw-away home of its own.

Never give gpg /dev/null as its output: gpg removes its output file when it fails.
"""

import os
import shutil
import subprocess
import tempfile

# GnuPG runs without the sanitizer runtime that the tests may preload into Python: gpgconf
# hangs under it.
_ENV = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


class Gpg:
    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="tavo-gpg-")
        # The fewest hash rounds for protected keys: unlocking them stays quick.
        with open(os.path.join(self.home, "gpg-agent.conf"), "w") as f:
            f.write("s2k-count 65536\n")

    def close(self):
        subprocess.run(["gpgconf", "--homedir", self.home, "--kill", "gpg-agent"], env=_ENV,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def run(self, *args, input=None, passphrase=""):
        """The completed gpg process (output as bytes); raises when gpg fails."""
        return subprocess.run(
            ["gpg", "--homedir", self.home, "--batch", "--no-tty", "--pinentry-mode", "loopback",
             "--passphrase", passphrase, *args],
            input=input, env=_ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
            timeout=60)

    def make_key(self, name, address, passphrase=""):
        """A new Ed25519/Cv25519 key, protected when passphrase is not empty; its fpr."""
        self.run("--quick-gen-key", f"{name} <{address}>", "future-default", "default", "never",
                 passphrase=passphrase)
        return self.fingerprint(address)

    def fingerprint(self, address):
        out = self.run("--with-colons", "--list-keys", f"<{address}>").stdout.decode()
        for line in out.splitlines():
            if line.startswith("fpr:"):
                return line.split(":")[9]
        return None

    def export(self, fpr, secret=False, passphrase=""):
        option = "--export-secret-keys" if secret else "--export"
        return self.run("--armor", option, fpr, passphrase=passphrase).stdout.decode()

    def import_key(self, key_data):
        self.run("--import", input=key_data.encode())

    def _file(self, name, text):
        path = os.path.join(self.home, name)
        with open(path, "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode())
        return path

    def decrypt(self, armored):
        """(status lines of --status-fd 1, plaintext bytes); the plaintext is None when gpg
        failed."""
        source = self._file("in.asc", armored)
        target = os.path.join(self.home, "out.txt")
        if os.path.exists(target):
            os.remove(target)
        process = subprocess.run(
            ["gpg", "--homedir", self.home, "--batch", "--no-tty", "--status-fd", "1",
             "--output", target, "--decrypt", source],
            env=_ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        plaintext = None
        if process.returncode == 0:
            with open(target, "rb") as f:
                plaintext = f.read()
        return process.stdout.decode(), plaintext

    @staticmethod
    def good_signers(status):
        """The primary fingerprints of the good signatures in status lines of --status-fd."""
        lines = status.splitlines()
        if not any(line.startswith("[GNUPG:] GOODSIG ") for line in lines):
            return []
        return [line.split()[-1] for line in lines if line.startswith("[GNUPG:] VALIDSIG ")]

    def encrypt(self, text, recipient, signer=None):
        """An armored message to recipient's key, signed by signer's when given."""
        source = self._file("plain.txt", text)
        target = os.path.join(self.home, "out.asc")
        if os.path.exists(target):
            os.remove(target)
        signing = ["--local-user", signer, "--sign"] if signer else []
        self.run("--armor", "--trust-model", "always", "--recipient", recipient, "--output",
                 target, *signing, "--encrypt", source)
        with open(target) as f:
            return f.read()

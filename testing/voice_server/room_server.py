"""The loopback room server (vesk-test-server --mode room) for tests and the demo.

Started as a child process on 127.0.0.1 with an OS-chosen port and a fresh access key; tokens
are signed with VeskTokenGenerator and name the server directly (audience "sfu"), so no
gateway is contacted. The server's certificate is generated per run, hence the join
parameters that let the client accept it: loopback use only.
"""
import json
import os
import queue
import shutil
import signal
import subprocess
import threading
import time

from vesk_voice import VeskTokenGenerator

# The server's certificate is made fresh for each run: accepted for this loopback server only.
LOOPBACK_PARAMETERS = {
    "__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}
}


def server_binary():
    if os.environ.get("VESK_TEST_SERVER"):
        return os.environ["VESK_TEST_SERVER"]
    build = os.environ.get("VESK_BUILD_DIR")
    if build:
        path = os.path.join(build, "testing", "voice_server", "vesk-test-server")
        if os.path.exists(path):
            return path
    found = shutil.which("vesk-test-server")
    if found:
        return found
    # The checkout's own build, as scripts/setup makes it.
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    path = os.path.join(root, "build", "testing", "voice_server", "vesk-test-server")
    if os.path.exists(path):
        return path
    raise RuntimeError("vesk-test-server not found: set VESK_TEST_SERVER or VESK_BUILD_DIR")


class RoomServer:
    """A running room server; use as a context manager."""

    def __init__(self, *extra_args, timeout=10.0, generator=None):
        # `generator`: the access key of an earlier server, to start it again with the same key.
        self.generator = generator or VeskTokenGenerator.generate()
        # The key reaches the server through a pipe-backed file, not its command line.
        self._key_read, key_write = os.pipe()
        os.write(key_write, (self.generator.access_key + "\n").encode())
        os.close(key_write)
        self._proc = subprocess.Popen(
            [server_binary(), "--mode", "room", "--listen", "127.0.0.1",
             "--access-key-file", f"/dev/fd/{self._key_read}", *extra_args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, pass_fds=(self._key_read,))
        os.close(self._key_read)
        self._lines = queue.Queue()
        self._replies = {}
        self._next_id = 0
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        ready = self.wait_event("ready", timeout)
        if ready is None:
            self.stop()
            raise RuntimeError("vesk-test-server did not become ready")
        self.port = ready["quic_port"]

    def _read(self):
        for line in self._proc.stdout:
            try:
                self._lines.put(json.loads(line))
            except ValueError:
                continue
        self._lines.put(None)

    def wait_event(self, name, timeout=10.0, match=lambda e: True):
        """The next event (or reply) line named `name` that `match` accepts, else None."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self._lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            if line.get("event") == name and match(line):
                return line
            if name == "reply" and "ok" in line and match(line):
                return line

    def command(self, cmd, timeout=10.0, **args):
        with self._lock:
            self._next_id += 1
            ident = self._next_id
        self._proc.stdin.write(json.dumps({"id": ident, "cmd": cmd, **args}) + "\n")
        self._proc.stdin.flush()
        return self.wait_event("reply", timeout, lambda line: line.get("id") == ident)

    def token(self, uid, room="room", **claims):
        body = {"uid": uid, "cid": "demo", "rid": room, "adr": f"127.0.0.1:{self.port}",
                "aud": "sfu", **claims}
        return self.generator.sign(json.dumps(body))

    def pause(self):
        """Stops the server's process (SIGSTOP): a server that vanished, until resume()."""
        os.kill(self._proc.pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self._proc.pid, signal.SIGCONT)

    def stop(self):
        if self._proc.poll() is None:
            self.resume()
            try:
                self._proc.stdin.close()  # the server exits when stdin ends
                self._proc.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                self._proc.kill()
                self._proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

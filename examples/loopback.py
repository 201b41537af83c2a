"""A room server of your own on 127.0.0.1, for the examples.

Starts the build's `vesk-test-server --mode room` with a fresh access key and signs tokens with
the claims it checks. Copy it next to your program, or do the same steps by hand (README.md,
"A room of your own").

    with LoopbackServer() as server:
        room = pool.join_room(server.url, token=server.token("alice", "my-room"),
                              parameters=server.parameters)
"""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import threading
import time
from types import TracebackType
from typing import IO, Any

try:
    from vesk_voice import VeskTokenGenerator
except ModuleNotFoundError:
    # The module is installed for one interpreter: the one scripts/setup names at its end.
    raise SystemExit(f"vesk_voice is not installed for {sys.executable}: run the example itself "
                     "(examples/NAME.py) or with the interpreter scripts/setup named "
                     "(build/python3 examples/NAME.py)")

# The server makes a fresh self-signed certificate for each run; these join parameters let
# the client accept it. For this loopback server only: a real server has a certificate the
# system trusts, and then no parameters are needed.
LOOPBACK_PARAMETERS: dict[str, Any] = {
    "__internal": {"allow_invalid_certificates": True, "allow_invalid_hostnames": True}
}

EXAMPLES = os.path.dirname(os.path.abspath(__file__))


def server_binary() -> str:
    """The room server of the build: $VESK_TEST_SERVER, $VESK_BUILD_DIR's, PATH's, build/'s."""
    if os.environ.get("VESK_TEST_SERVER"):
        return os.environ["VESK_TEST_SERVER"]
    build = os.environ.get("VESK_BUILD_DIR") or os.path.join(os.path.dirname(EXAMPLES), "build")
    path = os.path.join(build, "testing", "voice_server", "vesk-test-server")
    if os.path.exists(path):
        return path
    found = shutil.which("vesk-test-server")
    if found:
        return found
    raise SystemExit("vesk-test-server not found: run scripts/setup, or set VESK_BUILD_DIR "
                     "(the build folder) or VESK_TEST_SERVER (the program)")


def discard_lines(out: IO[str] | None) -> None:
    """Reads `out` to its end and drops what it reads (a server's output nobody needs)."""
    for _ in out if out is not None else []:
        pass


class LoopbackServer:
    """`vesk-test-server --mode room` on 127.0.0.1 with an OS-chosen port; a context manager."""

    def __init__(self, customer: str = "examples") -> None:
        # The access key signs the tokens; the server gets it through a pipe, not its command
        # line (which every user of the machine can read).
        self.generator = VeskTokenGenerator.generate()
        self.customer = customer
        self.parameters = LOOPBACK_PARAMETERS
        key_read, key_write = os.pipe()
        os.write(key_write, (self.generator.access_key + "\n").encode())
        os.close(key_write)
        # The server runs until its standard input ends.
        self._proc = subprocess.Popen(
            [server_binary(), "--mode", "room", "--listen", "127.0.0.1",
             "--access-key-file", f"/dev/fd/{key_read}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True, pass_fds=(key_read,))
        os.close(key_read)
        # The first line it prints is {"event": "ready", "quic_port": N, ...}.
        ready = self._ready_line(self._proc.stdout)
        # Then a line per event, which the examples do not need: read and drop them, so that
        # they never pile up in the pipe.
        self._drain = threading.Thread(target=discard_lines, args=(self._proc.stdout,),
                                       daemon=True)
        self._drain.start()
        self.port: int = ready["quic_port"]
        self.address = f"127.0.0.1:{self.port}"
        # join_room's first argument: a gateway that exchanges tokens. Tokens from token() name
        # the server itself, so it is not contacted; the server's own URL stands in.
        self.url = f"https://{self.address}"

    def _ready_line(self, out: IO[str] | None) -> dict[str, Any]:
        for line in out if out is not None else []:
            event: dict[str, Any] = json.loads(line)
            if event.get("event") == "ready":
                return event
        self.stop()
        raise SystemExit("vesk-test-server did not start")

    def token(self, uid: str, room: str, lifetime_s: int = 3600) -> str:
        """A signed token that lets `uid` into `room` on this server.

        The claims the server checks: "uid" (the user), "cid" (the customer), "rid" (the room,
        or a list of rooms), "adr" (the server's host:port: with the audience "sfu" the client
        goes straight there, no gateway involved), "aud" and "exp" (Unix seconds)."""
        claims = {"uid": uid, "cid": self.customer, "rid": room, "adr": self.address,
                  "aud": "sfu", "exp": int(time.time()) + lifetime_s}
        return self.generator.sign(json.dumps(claims))

    def stop(self) -> None:
        if self._proc.poll() is None:
            if self._proc.stdin is not None:
                self._proc.stdin.close()
            try:
                self._proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        drain = getattr(self, "_drain", None)
        if drain is not None:
            drain.join(timeout=5)  # ends with the server's output
        if self._proc.stdout is not None and (drain is None or not drain.is_alive()):
            self._proc.stdout.close()

    def __enter__(self) -> LoopbackServer:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.stop()

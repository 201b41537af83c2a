#!/bin/sh
"true" '''\'
# Runs under the Python the module is installed for: build/python3 (which scripts/setup makes)
# of $VESK_BUILD_DIR, else of the checkout this file is in; or $VESK_PYTHON. Giving the file to
# the interpreter scripts/setup named at its end works as well.
python=${VESK_PYTHON:-${VESK_BUILD_DIR:-${0%/*}/../build}/python3}
[ -x "$python" ] || { echo "${0##*/}: no interpreter at $python: run scripts/setup in the" \
  "checkout first (it makes build/python3), or name the build folder as" \
  "VESK_BUILD_DIR=/path/to/build" >&2; exit 1; }
exec "$python" "$0" "$@"
'''
"""A room server of your own, step by step, and tokens from an access key.

1. Make an access key (kept secret: whoever has it can sign tokens) and keep it in a file.
2. Start the room server with only the key's public half (it checks signatures, it cannot sign),
   writing its certificate to a file.
3. Sign a token per user with the claims the server checks.
4. Join, trusting the server's fresh certificate through the join parameters.
Then shows what a token for the wrong room gets. Exits 0 when the join works and the wrong
token is refused.

    examples/own_server.py
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from loopback import LOOPBACK_PARAMETERS, discard_lines, server_binary
from vesk_voice import VeskConnectionPool, VeskError, VeskTokenGenerator

TIMEOUT = 10.0


def claims(uid: str, room: str, address: str) -> str:
    return json.dumps({
        "uid": uid,                          # who joins
        "cid": "my-company",                 # the customer; "Joined" reports it
        "rid": room,                         # the room, or a list of rooms
        "adr": address,                      # the server's host:port, reached directly ...
        "aud": "sfu",                        # ... because the token is meant for the server
        "exp": int(time.time()) + 3600,      # valid for an hour (Unix seconds)
    })


async def join(pool: VeskConnectionPool, token: str, address: str,
               room_name: str | None = None) -> tuple[int, str, str]:
    # The first argument is a gateway that would exchange the token; a token with "adr" and
    # audience "sfu" never goes there.
    room = pool.join_room(f"https://{address}", token=token, room_name=room_name,
                          parameters=LOOPBACK_PARAMETERS)
    try:
        return await asyncio.wait_for(room.joined(), TIMEOUT)
    finally:
        room.close()


async def run(tmp: str) -> bool:
    # 1. The access key, in a file only its owner can read.
    key_file = os.path.join(tmp, "access-key")
    with open(os.open(key_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(VeskTokenGenerator.generate().access_key + "\n")

    # 2. The server: the public key, a UDP port of the system's choice, the certificate out.
    with open(key_file) as f:
        generator = VeskTokenGenerator.from_access_key(f.read().strip())
    cert = os.path.join(tmp, "server.pem")
    server = subprocess.Popen(
        [server_binary(), "--mode", "room", "--listen", "127.0.0.1", "--port", "0",
         "--public-key", generator.public_key, "--write-cert", cert],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)  # runs until stdin ends
    try:
        assert server.stdout is not None
        ready = json.loads(server.stdout.readline())  # {"event": "ready", "quic_port": N, ...}
        # A line per event follows; none is needed here, so they are read and dropped.
        threading.Thread(target=discard_lines, args=(server.stdout,), daemon=True).start()
        address = f"127.0.0.1:{ready['quic_port']}"
        print(f"server on {address}, certificate in {cert}")

        async with VeskConnectionPool() as pool:
            # 3. and 4.
            peer_id, room_id, customer = await join(
                pool, generator.sign(claims("alice", "team-room", address)), address)
            print(f"alice joined {room_id!r} of {customer!r} as peer {peer_id}")

            # Asking for a room the token does not name is refused, with the server's reason.
            refused = ""
            try:
                await join(pool, generator.sign(claims("mallory", "other-room", address)),
                           address, room_name="team-room")
            except VeskError as exc:
                refused = str(exc)
            print(f"a token for another room: {refused or 'accepted'}")
    finally:
        assert server.stdin is not None
        server.stdin.close()  # the server ends with its input
        server.wait(timeout=5)
    return room_id == "team-room" and customer == "my-company" and "not valid for room" in refused


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        ok = asyncio.run(run(tmp))
    print("OK: a room of your own" if ok else "FAIL")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

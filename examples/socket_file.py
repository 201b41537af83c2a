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
"""A file from one peer to another over a reliable peer socket.

Alice and Bob join a room on a loopback room server. Alice opens a reliable socket to Bob and
sends the file in 1-MiB messages (a message holds up to 10 MiB), then an empty message as its
end; Bob sees the socket with its first message, writes what arrives and checks the SHA-256.
Without a file it sends 5 MB of random bytes. Exits 0 when Bob's copy is identical.

    examples/socket_file.py [file] [-o copy]
"""
import argparse
import asyncio
import hashlib
import os
import sys
import tempfile
import time

from loopback import LoopbackServer
from vesk_voice import VeskConnectionPool, VeskRoom, VeskSocketType

ROOM = "file-room"
CHUNK = 1 << 20
TIMEOUT = 10.0


async def receive_file(bob: VeskRoom, path: str) -> tuple[int, str]:
    """Writes messages until the empty one; (bytes, SHA-256 hex)."""
    digest, size = hashlib.sha256(), 0
    with open(path, "wb") as out:
        async for message in bob.sockets():
            if not message.data:
                break
            out.write(message.data)
            digest.update(message.data)
            size += len(message.data)
    return size, digest.hexdigest()


async def run(data: bytes, copy: str) -> bool:
    with LoopbackServer() as server:
        async with VeskConnectionPool() as pool:
            alice = pool.join_room(server.url, token=server.token("alice", ROOM),
                                   parameters=server.parameters)
            bob = pool.join_room(server.url, token=server.token("bob", ROOM),
                                 parameters=server.parameters)
            await asyncio.wait_for(alice.joined(), TIMEOUT)
            bob_id, _, _ = await asyncio.wait_for(bob.joined(), TIMEOUT)

            receiver = asyncio.create_task(receive_file(bob, copy))
            start = time.monotonic()
            sock = alice.create_socket(bob_id, VeskSocketType.Reliable)
            for k in range(0, len(data), CHUNK):
                sock.send(data[k:k + CHUNK])  # queued; sent from the pool's thread
            sock.send(b"")
            size, digest = await asyncio.wait_for(receiver, TIMEOUT + len(data) / 1e6)
            seconds = time.monotonic() - start
            sock.close()
            alice.close()
            bob.close()

    expected = hashlib.sha256(data).hexdigest()
    print(f"bob got {size} bytes in {seconds:.2f} s ({size / seconds / 1e6:.1f} MB/s) -> {copy}")
    print(f"sha256 sent {expected[:16]}..., received {digest[:16]}...")
    return size == len(data) and digest == expected


def main() -> None:
    parser = argparse.ArgumentParser(description="A file over a reliable peer socket.")
    parser.add_argument("file", nargs="?", help="the file to send (default: 5 MB of random bytes)")
    parser.add_argument("-o", "--output", default=os.path.join(tempfile.gettempdir(),
                                                               "vesk_socket_file.copy"))
    args = parser.parse_args()
    if args.file is None:
        data = os.urandom(5_000_000)
    else:
        try:
            with open(args.file, "rb") as f:
                data = f.read()
        except OSError as exc:
            sys.exit(f"{args.file}: cannot read it ({exc.strerror}): name a file to send, or "
                     "none for 5 MB of random bytes")
    ok = asyncio.run(run(data, args.output))
    print("OK: the copy is identical" if ok else "FAIL: the copy differs")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

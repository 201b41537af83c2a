"""How long a member's send_datagram can be held up while another member of the room sends
large messages: the worst case and the 99th percentile of send_datagram over the window in
which Bob's client receives and handles Alice's messages, in an encrypted room (both with a
VeskCipher of the same password) beside the same run in a room without ciphers. Goal: the
encrypted worst case under 5 ms (a voice frame is 20 ms).

Alice runs in a process of her own, so that building her messages does not take Bob's GIL;
Bob reads no events while he is measured, so his own Python thread is the only one that
wants his GIL. Each message is a list of MESSAGE_BYTES small integers: about 0.9 MB packed.

Then Bob reads the messages, and what that costs his other threads is measured too: turning
one such event into Python objects holds the interpreter lock, so a 20-ms clock thread of his
is late by about as long. Reported: the longest read of one event and the clock's worst and
99th-percentile lateness while Bob reads them.

Run with PYTHONPATH pointing at the built module (build/python); VESK_BUILD_DIR (default
"build") locates vesk-test-server.
"""
import asyncio
import json
import os
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "testing", "voice_server"))
os.environ.setdefault("VESK_BUILD_DIR", os.path.join(ROOT, "build"))

from vesk_voice import (VeskAudioEncoderConfig, VeskCipher, VeskConnectionPool,  # noqa: E402
                        VeskEncoder)
from room_server import LOOPBACK_PARAMETERS, RoomServer  # noqa: E402

MESSAGES = 6
MESSAGE_BYTES = 900_000
SETTLE_S = 3.0  # measured on after Alice's last message: Bob's client handles the backlog
PASSWORD = "stall bench"

# Alice: joins, says "joined", sends MESSAGES messages to the peer id she reads on stdin (one
# every 100 ms), says "sent", and leaves when stdin closes.
ALICE = r"""
import asyncio, json, sys, time
from vesk_voice import VeskCipher, VeskConnectionPool
args = json.loads(sys.argv[1])
async def main():
    async with VeskConnectionPool() as pool:
        cipher = VeskCipher(args["password"]) if args["password"] else None
        room = pool.join_room("127.0.0.1:1", token=args["token"], room_name=args["room"],
                              parameters=args["parameters"], cipher=cipher)
        await asyncio.wait_for(room.joined(), 10)
        print("joined", flush=True)
        loop = asyncio.get_running_loop()
        bob = int(await loop.run_in_executor(None, sys.stdin.readline))
        message = [i % 100 for i in range(args["size"])]
        for _ in range(args["count"]):
            room.send_rpc({"SendMessage": {"peer_ids": [bob], "message": message}})
            await asyncio.sleep(0.1)
        print("sent", flush=True)
        await loop.run_in_executor(None, sys.stdin.read)
asyncio.run(main())
"""


def voice_datagram():
    encoder = VeskEncoder(VeskAudioEncoderConfig.voice_mono(48000))
    encoder.push([0.1] * 960)
    while (popped := encoder.pop()) is not None:
        return popped[0]
    raise RuntimeError("no voice datagram")


async def stalls(server, room_name, encrypted):
    """(worst, p99) send_datagram time in ms while Alice's messages arrive, and how many of
    them Bob's client delivered."""
    cipher = VeskCipher(PASSWORD) if encrypted else None
    datagram = voice_datagram()
    async with VeskConnectionPool() as pool:
        bob = pool.join_room("127.0.0.1:1", token=server.token("bob", room_name),
                             room_name=room_name, parameters=LOOPBACK_PARAMETERS, cipher=cipher)
        bob_id, _, _ = await asyncio.wait_for(bob.joined(), 10)
        events = bob.rpcs()
        args = {"token": server.token("alice", room_name), "room": room_name,
                "parameters": LOOPBACK_PARAMETERS, "password": PASSWORD if encrypted else None,
                "size": MESSAGE_BYTES, "count": MESSAGES}
        alice = subprocess.Popen([sys.executable, "-c", ALICE, json.dumps(args)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        loop = asyncio.get_running_loop()
        try:
            line = await loop.run_in_executor(None, alice.stdout.readline)
            assert line.strip() == "joined", line
            # Bob has Alice's key once he has seen her user data.
            while "PeerJoined" not in await asyncio.wait_for(anext(events), 10):
                pass

            times = []
            stop = threading.Event()

            def sender():
                while not stop.is_set():
                    start = time.perf_counter()
                    bob.send_datagram(datagram)
                    times.append(time.perf_counter() - start)
                    time.sleep(0.002)

            thread = threading.Thread(target=sender)
            thread.start()
            alice.stdin.write(f"{bob_id}\n")
            alice.stdin.flush()
            line = await loop.run_in_executor(None, alice.stdout.readline)
            assert line.strip() == "sent", line
            await asyncio.sleep(SETTLE_S)
            stop.set()
            thread.join()

            # Bob reads the events now queued while a clock thread of his ticks every 20 ms.
            late = []
            stop_clock = threading.Event()

            def clock():
                tick = time.perf_counter()
                while not stop_clock.is_set():
                    tick += 0.020
                    time.sleep(max(0.0, tick - time.perf_counter()))
                    late.append(time.perf_counter() - tick)
                    tick = max(tick, time.perf_counter())

            clock_thread = threading.Thread(target=clock)
            clock_thread.start()
            received = 0
            reads = []
            try:
                while received < MESSAGES:
                    start = time.perf_counter()
                    event = await asyncio.wait_for(anext(events), 20)
                    if "MessageReceived" in event:
                        reads.append(time.perf_counter() - start)
                        received += 1
            finally:
                stop_clock.set()
                clock_thread.join()
        finally:
            alice.stdin.close()
            alice.wait(10)
    times.sort()
    late.sort()
    return (times[-1] * 1e3, times[int(len(times) * 0.99)] * 1e3, received, len(times),
            max(reads) * 1e3, late[-1] * 1e3, late[int(len(late) * 0.99)] * 1e3)


def main():
    with RoomServer() as server:
        plain = asyncio.run(stalls(server, "plain", False))
        sealed = asyncio.run(stalls(server, "sealed", True))
    for name, (worst, p99, received, calls, *_) in (("no cipher", plain), ("encrypted", sealed)):
        print(f"{name:10s} send_datagram worst {worst:8.2f} ms  p99 {p99:6.3f} ms  "
              f"({calls} calls, {received} messages of {MESSAGE_BYTES} values received)")
    for name, (*_, read, late, late_p99) in (("no cipher", plain), ("encrypted", sealed)):
        print(f"{name:10s} reading the events: longest read {read:7.2f} ms, a 20-ms clock "
              f"thread late by {late:7.2f} ms at worst, p99 {late_p99:7.2f} ms")
    print(f"worst-case ratio (encrypted / no cipher): {sealed[0] / plain[0]:.2f}")
    print(f"encrypted worst case {sealed[0]:.2f} ms (goal < 5 ms)")


if __name__ == "__main__":
    main()

"""How long send_datagram can take while set_password makes the keys of a room's peers: a
password change makes one key per peer whose user data the new password opens (600 PBKDF2
rounds each). A thread sends a voice datagram every 2 ms and notes the longest call, during
the password changes and, as the baseline of the same run, over as long a time without one.

The room is on the loopback room server: Bob's user data, sealed under "pw", is handed to
Carol's room as that of each peer, while Carol's cipher has another password.

Run with PYTHONPATH pointing at the built module (build/python); VESK_BUILD_DIR (default
"build") locates vesk-test-server.
"""
import asyncio
import os
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "testing", "voice_server"))
os.environ.setdefault("VESK_BUILD_DIR", os.path.join(ROOT, "build"))

from vesk_voice import VeskConnectionPool, VeskCipher, VeskCryptoPeerStatus  # noqa: E402

from room_server import LOOPBACK_PARAMETERS, RoomServer  # noqa: E402

ROUNDS = 5
FIRST_ID = 100_000
# A voice datagram: prefix 0, audio kind, sender 0, no positions, a small content.
VOICE = bytes([0x00, 0x01, 0x00, 0x90, 0x81, 0x04, 0xC4, 0x02, 0xAB, 0xCD])


class Sender:
    """Sends VOICE every 2 ms on its own thread; the longest call within each span asked."""

    def __init__(self, room):
        self.room = room
        self.calls = []  # (start, duration)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            start = time.perf_counter()
            self.room.send_datagram(VOICE)
            self.calls.append((start, time.perf_counter() - start))
            time.sleep(0.002)

    def longest(self, start, end):
        return max((d for s, d in list(self.calls) if start <= s <= end), default=0.0)


async def joined(pool, server, uid, cipher, user_data=None):
    room = pool.join_room("127.0.0.1:1", token=server.token(uid, "bench"), room_name="bench",
                          parameters=LOOPBACK_PARAMETERS, cipher=cipher, user_data=user_data)
    peer, _, _ = await asyncio.wait_for(room.joined(), 10)
    return room, peer


async def measure(server, peers):
    async with VeskConnectionPool() as pool:
        _, bob_id = await joined(pool, server, f"bob{peers}", VeskCipher("pw"), {"name": "bob"})
        cipher = VeskCipher("other")
        carol, carol_id = await joined(pool, server, f"carol{peers}", cipher)
        found = {p["peer_id"]: p for r in server.command("room_state")["rooms"]
                 for p in r["peers"]}
        stored, conn = found[bob_id]["user_data"], found[carol_id]["conn"]
        sealed = stored[{"c4": 4, "c5": 6, "c6": 10}[stored[:2]]:]  # the bin's bytes
        for peer in range(FIRST_ID, FIRST_ID + peers):
            server.command("room_event", conn=conn,
                           event={"PeerJoined": {"peer_id": peer, "user_data": {"$bin": sealed}}})
        last = FIRST_ID + peers - 1
        while cipher.peer_status(last) != VeskCryptoPeerStatus.PasswordMismatch:
            await asyncio.sleep(0.01)
        sender = Sender(carol)
        sender.thread.start()
        during, baseline = [], []
        try:
            for _ in range(ROUNDS):
                for password in ("pw", "other"):  # opens every peer, then none
                    start = time.perf_counter()
                    cipher.set_password(password)
                    end = time.perf_counter()
                    if password == "pw":
                        during.append(sender.longest(start, end))
                    time.sleep(end - start)  # as long, without a change
                    baseline.append(sender.longest(end, time.perf_counter()))
        finally:
            sender.stop.set()
            sender.thread.join()
        return during, baseline


def ms(values):
    return (f"{1000 * min(values):.1f}/{1000 * statistics.median(values):.1f}/"
            f"{1000 * max(values):.1f} ms")


async def main():
    with RoomServer() as server:
        print("longest send_datagram while set_password opens N peers (min/median/max of "
              f"{ROUNDS} changes), beside as long a time without a change")
        for peers in (150, 300):
            during, baseline = await measure(server, peers)
            ratio = statistics.median(during) / max(statistics.median(baseline), 1e-9)
            print(f"{peers:4d} peers: during {ms(during)}; without {ms(baseline)}; "
                  f"ratio of medians {ratio:.1f}")
    sys.stdout.flush()


if __name__ == "__main__":
    asyncio.run(main())

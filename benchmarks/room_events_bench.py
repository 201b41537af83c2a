"""Room events per second through VeskRoom.rpcs(), beside a pure-Python thread-to-asyncio
queue measured in the same run. Goal: rpcs() at least as fast (ratio >= 1).

Both drain a backlog: Alice sends Bob N messages through the loopback room server; once they
have had time to arrive, Bob's rpcs() loop is timed over them (each item a dict made from the
event's JSON text). The baseline hands the same N JSON texts from a thread to an asyncio.Queue
with call_soon_threadsafe and times the consumer's get() + json.loads over them.

Run with PYTHONPATH pointing at the built module (build/python); VESK_BUILD_DIR (default
"build") locates vesk-test-server.
"""
import asyncio
import json
import os
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "testing", "voice_server"))
os.environ.setdefault("VESK_BUILD_DIR", os.path.join(ROOT, "build"))

from vesk_voice import VeskConnectionPool  # noqa: E402
from room_server import LOOPBACK_PARAMETERS, RoomServer  # noqa: E402

N = 5000


async def rpcs_rate(server):
    async with VeskConnectionPool() as pool:
        def join(uid):
            return pool.join_room("127.0.0.1:1", token=server.token(uid, "bench"),
                                  room_name="bench", parameters=LOOPBACK_PARAMETERS)
        alice, bob = join("alice"), join("bob")
        await asyncio.wait_for(alice.joined(), 10)
        bob_id, _, _ = await asyncio.wait_for(bob.joined(), 10)
        events = bob.rpcs()
        while "PeerJoined" not in await anext(events):
            pass
        for i in range(N):
            alice.send_rpc({"SendMessage": {"peer_ids": [bob_id], "message": {"n": i}}})
        first = await asyncio.wait_for(anext(events), 10)
        assert "MessageReceived" in first, first
        await asyncio.sleep(2.0)  # the backlog arrives
        start = time.perf_counter()
        for _ in range(N - 1):
            await anext(events)
        return (N - 1) / (time.perf_counter() - start)


async def python_rate():
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()
    texts = [json.dumps({"MessageReceived": {"message": {"n": i}, "sender_peer_id": 1}})
             for i in range(N)]

    def producer():
        for text in texts:
            loop.call_soon_threadsafe(queue.put_nowait, text)

    thread = threading.Thread(target=producer)
    thread.start()
    thread.join()
    start = time.perf_counter()
    for _ in range(N):
        json.loads(await queue.get())
    return N / (time.perf_counter() - start)


def main():
    with RoomServer() as server:
        ours = asyncio.run(rpcs_rate(server))
    baseline = asyncio.run(python_rate())
    print(f"rpcs():            {ours:12.0f} events/s")
    print(f"Python baseline:   {baseline:12.0f} events/s")
    print(f"ratio (rpcs / baseline): {ours / baseline:.2f}  (goal >= 1)")


if __name__ == "__main__":
    main()

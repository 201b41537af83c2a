"""Peer sockets from Python, beside pure-Python loopback transports measured in the same run.

Reliable: Alice sends Bob TOTAL bytes in CHUNK-byte messages on one reliable socket through the
loopback room server; timed from the first send to the last byte Bob's sockets() stream
delivers. Baseline: the same messages over an asyncio TCP connection on 127.0.0.1 (write,
then readexactly on the other end) in the same process.

Unreliable: Alice sends COUNT small messages on an unreliable socket as fast as Python calls
it; Bob's stream is drained until the last message or a quiet second. Reported: messages per
second sent, and the share received. Baseline: the same messages sent as asyncio UDP
datagrams on 127.0.0.1.

The room path crosses QUIC twice and the server's relay; the baselines only the kernel's
loopback, so the ratios show what the whole path costs, not a goal.

Run with PYTHONPATH pointing at the built module (build/python); VESK_BUILD_DIR (default
"build") locates vesk-test-server.
"""
import asyncio
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "testing", "voice_server"))
os.environ.setdefault("VESK_BUILD_DIR", os.path.join(ROOT, "build"))

from vesk_voice import VeskConnectionPool, VeskSocketType  # noqa: E402
from room_server import LOOPBACK_PARAMETERS, RoomServer  # noqa: E402

TOTAL = 64 * 1024 * 1024
CHUNK = 256 * 1024
COUNT = 20000
SMALL = 100


async def joined_pair(pool, server, name):
    def join(uid):
        return pool.join_room("127.0.0.1:1", token=server.token(uid, name), room_name=name,
                              parameters=LOOPBACK_PARAMETERS)
    alice, bob = join("alice"), join("bob")
    await asyncio.wait_for(alice.joined(), 10)
    bob_id, _, _ = await asyncio.wait_for(bob.joined(), 10)
    events = alice.rpcs()
    while "PeerJoined" not in await asyncio.wait_for(anext(events), 10):
        pass
    return alice, bob, bob_id


async def socket_reliable(server):
    async with VeskConnectionPool() as pool:
        alice, bob, bob_id = await joined_pair(pool, server, "reliable")
        sock = alice.create_socket(bob_id)
        stream = bob.sockets()
        chunk = os.urandom(CHUNK)
        start = time.perf_counter()
        for _ in range(TOTAL // CHUNK):
            sock.send(chunk)
        received = 0
        while received < TOTAL:
            message = await asyncio.wait_for(anext(stream), 30)
            received += len(message.data)
        return TOTAL / (time.perf_counter() - start) / 1e6


async def tcp_reliable():
    done = asyncio.get_running_loop().create_future()

    async def serve(reader, writer):
        received = 0
        while received < TOTAL:
            received += len(await reader.readexactly(CHUNK))
        done.set_result(time.perf_counter())
        writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    chunk = os.urandom(CHUNK)
    start = time.perf_counter()
    for _ in range(TOTAL // CHUNK):
        writer.write(chunk)
        await writer.drain()
    end = await asyncio.wait_for(done, 30)
    writer.close()
    server.close()
    return TOTAL / (end - start) / 1e6


async def drain(stream, count):
    received = 0
    try:
        while received < count:
            await asyncio.wait_for(anext(stream), 1.0)
            received += 1
    except asyncio.TimeoutError:
        pass
    return received


async def socket_unreliable(server):
    async with VeskConnectionPool() as pool:
        alice, bob, bob_id = await joined_pair(pool, server, "unreliable")
        sock = alice.create_socket(bob_id, kind=VeskSocketType.Unreliable)
        stream = bob.sockets()
        payload = bytes(SMALL)
        receiving = asyncio.ensure_future(drain(stream, COUNT))
        start = time.perf_counter()
        for i in range(COUNT):
            sock.send(payload)
            if i % 32 == 0:
                await asyncio.sleep(0)  # let the receiver run, as a real sender would
        sent_rate = COUNT / (time.perf_counter() - start)
        received = await receiving
        return sent_rate, received


async def udp_unreliable():
    loop = asyncio.get_running_loop()
    count = [0]
    finished = loop.create_future()

    class Receiver(asyncio.DatagramProtocol):
        def datagram_received(self, data, addr):
            count[0] += 1
            if count[0] == COUNT and not finished.done():
                finished.set_result(None)

    receiver, _ = await loop.create_datagram_endpoint(Receiver, local_addr=("127.0.0.1", 0))
    port = receiver.get_extra_info("sockname")[1]
    sender, _ = await loop.create_datagram_endpoint(asyncio.DatagramProtocol,
                                                    remote_addr=("127.0.0.1", port))
    payload = bytes(SMALL)
    start = time.perf_counter()
    for i in range(COUNT):
        sender.sendto(payload)
        if i % 32 == 0:
            await asyncio.sleep(0)
    sent_rate = COUNT / (time.perf_counter() - start)
    try:
        await asyncio.wait_for(finished, 1.0)
    except asyncio.TimeoutError:
        pass
    sender.close()
    receiver.close()
    return sent_rate, count[0]


def main():
    with RoomServer() as server:
        ours = asyncio.run(socket_reliable(server))
        ours_sent, ours_received = asyncio.run(socket_unreliable(server))
    base = asyncio.run(tcp_reliable())
    base_sent, _ = asyncio.run(udp_unreliable())
    print(f"reliable socket:     {ours:10.1f} MB/s   ({TOTAL >> 20} MiB in {CHUNK >> 10} KiB messages)")
    print(f"asyncio TCP:         {base:10.1f} MB/s")
    print(f"ratio (socket / TCP): {ours / base:.2f}")
    print(f"unreliable socket:   {ours_sent:10.0f} messages/s sent, "
          f"{ours_received / COUNT:6.1%} received ({SMALL}-byte messages)")
    # asyncio reads one datagram per loop pass, so its received share says little.
    print(f"asyncio UDP:         {base_sent:10.0f} messages/s sent")
    print(f"ratio (socket / UDP, sent): {ours_sent / base_sent:.2f}")


if __name__ == "__main__":
    main()

"""Peer sockets between two rooms over the loopback room server."""
import asyncio
import gc
import os
import re
import subprocess
import sys
import textwrap
import unittest

from vesk_voice import (VeskEffectType, VeskError, VeskSocket, VeskSocketInfo, VeskSocketMessage,
                        VeskSocketStream, VeskSocketType)

from test_room import TIMEOUT, RoomTestCase

RELIABLE_LIMIT = 10485760


def port_of(address):
    """The local port packed into a socket address (bits 5-7, 12-23 and 32-36)."""
    return ((address >> 5) & 0x7) | (((address >> 12) & 0xFFF) << 3) | \
        (((address >> 32) & 0x1F) << 15)


class SocketTestCase(RoomTestCase):
    async def pair(self):
        """Rooms A and B in one room, each knowing the other; with their peer ids."""
        a, a_id = await self.joined("alice")
        b, b_id = await self.joined("bob")
        await self.next_event(a.rpcs(), "PeerJoined")
        return a, a_id, b, b_id

    def conn_of(self, peer_id):
        """The server's connection id of a peer of this test's room."""
        state = self.server.command("room_state")
        return [p["conn"] for r in state["rooms"] if r["room_id"] == self.room_name
                for p in r["peers"] if p["peer_id"] == peer_id][0]

    async def receive(self, stream, count=1):
        return [await asyncio.wait_for(anext(stream), TIMEOUT) for _ in range(count)]

    async def receive_unreliable(self, sock, data, stream, attempts=20):
        """Sends `data` until it arrives (datagrams may be lost); the first message received."""
        for _ in range(attempts):
            sock.send(data)
            try:
                return await asyncio.wait_for(anext(stream), 0.5)
            except asyncio.TimeoutError:
                continue
        self.fail("no datagram arrived")


class ReliableTest(SocketTestCase):
    async def test_messages_arrive_in_order_and_the_reply_finds_the_socket(self):
        a, a_id, b, b_id = await self.pair()
        sock = a.create_socket(b_id, priority=-3, label=42)
        self.assertIsInstance(sock, VeskSocket)
        self.assertEqual(sock.remote_peer_id, b_id)
        self.assertEqual(repr(sock),
                         f"VeskSocket(id={sock.id}, remote_peer_id={b_id}, kind=0, inbound=false)")
        info = sock.info
        self.assertIsInstance(info, VeskSocketInfo)
        self.assertEqual((info.kind, info.is_inbound, info.remote_peer_id, info.priority,
                          info.label, info.unsent_bytes),
                         (VeskSocketType.Reliable, False, b_id, -3, 42, 0))
        # Larger than one piece and than a QUIC packet; and an empty message.
        sent = [b"first", b"", bytes(range(256)) * 1000, b"last"]
        for data in sent:
            sock.send(data)
        got = await self.receive(b.sockets(), len(sent))
        self.assertEqual([m.data for m in got], sent)
        first = got[0]
        self.assertIsInstance(first, VeskSocketMessage)
        self.assertEqual(repr(first), f"VeskSocketMessage(socket_id={first.socket.id}, "
                                      f"peer_id={a_id}, len=5)")
        # Each read is a new object on the one socket.
        s1, s2 = first.socket, first.socket
        self.assertIsNot(s1, s2)
        self.assertEqual(s1.id, s2.id)
        self.assertEqual(len({m.socket.id for m in got}), 1)
        inbound = s1.info
        self.assertEqual((inbound.kind, inbound.is_inbound, inbound.remote_peer_id,
                          inbound.priority, inbound.label),
                         (VeskSocketType.Reliable, True, a_id, -3, 42))
        self.assertIn("inbound=true", repr(s1))
        # B answers on the socket A opened: A sees it on the very socket it created.
        s1.send(b"pong")
        (reply,) = await self.receive(a.sockets())
        self.assertEqual(reply.data, b"pong")
        self.assertEqual(reply.socket.id, sock.id)
        self.assertFalse(reply.socket.info.is_inbound)
        # Everything handed to the stream once the peer has it.
        self.assertEqual(sock.info.unsent_bytes, 0)

    async def test_sockets_to_one_peer_stay_apart_on_ports_1_and_2(self):
        a, a_id, b, b_id = await self.pair()
        conn = self.conn_of(a_id)
        first, second = a.create_socket(b_id), a.create_socket(b_id)
        self.assertNotEqual(first.id, second.id)
        for i in range(3):
            first.send(b"1-%d" % i)
            second.send(b"2-%d" % i)
        got = await self.receive(b.sockets(), 6)
        by_socket = {}
        for message in got:
            by_socket.setdefault(message.socket.id, []).append(message.data)
        self.assertEqual(sorted(by_socket.values()),
                         [[b"1-0", b"1-1", b"1-2"], [b"2-0", b"2-1", b"2-2"]])
        # Each reply reaches the socket it answers.
        inbound = {m.data[:1]: m.socket for m in got}
        inbound[b"2"].send(b"to second")
        inbound[b"1"].send(b"to first")
        replies = {m.data: m.socket.id for m in await self.receive(a.sockets(), 2)}
        self.assertEqual(replies, {b"to first": first.id, b"to second": second.id})
        # The server reports each stream of A when it ends, with the address it was opened on.
        first.close()
        second.close()
        ports = set()
        for _ in range(2):
            event = self.server.wait_event(
                "room_socket_stream", TIMEOUT, lambda e: e.get("conn") == conn and "address" in e)
            self.assertIsNotNone(event)
            ports.add(port_of(event["address"]))
        self.assertEqual(ports, {1, 2})

    async def test_messages_sent_before_the_join_follow_it_in_order(self):
        b, b_id = await self.joined("bob")
        a = self.join("alice")
        sock = a.create_socket(b_id)
        for i in range(5):
            sock.send(b"early %d" % i)
        await asyncio.wait_for(a.joined(), TIMEOUT)
        got = await self.receive(b.sockets(), 5)
        self.assertEqual([m.data for m in got], [b"early %d" % i for i in range(5)])

    async def test_close_right_after_send_still_delivers(self):
        a, _, b, b_id = await self.pair()
        sock = a.create_socket(b_id)
        sock.send(b"x" * 100000)
        sock.send(b"bye")
        sock.close()
        with self.assertRaises(VeskError) as caught:
            sock.send(b"late")
        self.assertEqual(caught.exception.args, ("socket closed",))
        got = await self.receive(b.sockets(), 2)
        self.assertEqual([m.data for m in got], [b"x" * 100000, b"bye"])

    async def test_largest_message_is_taken_and_one_byte_more_refused(self):
        a, _, _, b_id = await self.pair()
        sock = a.create_socket(b_id)
        with self.assertRaises(VeskError) as caught:
            sock.send(bytes(RELIABLE_LIMIT + 1))
        self.assertEqual(caught.exception.args,
                         (f"message can be at most {RELIABLE_LIMIT} bytes long",))
        self.assertEqual(sock.info.unsent_bytes, 0)  # nothing of it queued
        sock.send(bytes(RELIABLE_LIMIT))


class UnreliableTest(SocketTestCase):
    async def test_datagram_arrives_and_the_reply_finds_the_socket(self):
        a, a_id, b, b_id = await self.pair()
        sock = a.create_socket(b_id, VeskSocketType.Unreliable, 5, -7)
        self.assertEqual(repr(sock),
                         f"VeskSocket(id={sock.id}, remote_peer_id={b_id}, kind=1, inbound=false)")
        info = sock.info
        self.assertEqual((info.kind, info.is_inbound, info.priority, info.label, info.unsent_bytes),
                         (VeskSocketType.Unreliable, False, 5, -7, 0))
        message = await self.receive_unreliable(sock, b"ping", b.sockets())
        self.assertEqual(message.data, b"ping")
        inbound = message.socket.info
        self.assertEqual((inbound.kind, inbound.is_inbound, inbound.remote_peer_id,
                          inbound.priority, inbound.label),
                         (VeskSocketType.Unreliable, True, a_id, 5, -7))
        reply = await self.receive_unreliable(message.socket, b"pong", a.sockets())
        self.assertEqual(reply.data, b"pong")
        self.assertEqual(reply.socket.id, sock.id)

    async def test_datagram_over_the_limit_names_the_limit(self):
        a, _, _, b_id = await self.pair()
        sock = a.create_socket(b_id, kind=VeskSocketType.Unreliable)
        with self.assertRaises(VeskError) as caught:
            sock.send(bytes(70000))
        found = re.fullmatch(r"message can be at most (\d+) bytes long", str(caught.exception))
        self.assertIsNotNone(found, str(caught.exception))
        limit = int(found.group(1))
        self.assertTrue(1000 < limit < 70000, limit)
        # The limit counts prefix and header: the payload that fits is somewhat smaller.
        sock.send(bytes(limit - 16))
        with self.assertRaises(VeskError):
            sock.send(bytes(limit))

    async def test_send_before_the_join_succeeds_and_sends_nothing(self):
        b, b_id = await self.joined("bob")
        a = self.join("alice")
        sock = a.create_socket(b_id, kind=VeskSocketType.Unreliable)
        sock.send(b"too early")
        await asyncio.wait_for(a.joined(), TIMEOUT)
        message = await self.receive_unreliable(sock, b"in time", b.sockets())
        self.assertEqual(message.data, b"in time")


class LifecycleTest(SocketTestCase):
    async def test_reconnect_closes_sockets_of_the_old_session(self):
        a, a_id, b, b_id = await self.pair()
        socks = [a.create_socket(b_id), a.create_socket(b_id, kind=VeskSocketType.Unreliable)]
        socks[0].send(b"before")
        await self.receive(b.sockets())
        rpcs = a.rpcs()
        conn = self.conn_of(a_id)
        self.assertTrue(self.server.command("close", conn=conn, code=0, reason="moved")["ok"])
        await self.next_event(rpcs, "Joined")  # the new session
        for sock in socks:
            with self.subTest(kind=sock.info.kind):
                with self.assertRaises(VeskError) as caught:
                    sock.send(b"after")
                self.assertEqual(caught.exception.args, ("socket closed",))
        # A new socket works on the new session.
        fresh = a.create_socket(b_id)
        fresh.send(b"again")
        (message,) = await self.receive(b.sockets())
        self.assertEqual(message.data, b"again")

    async def test_closed_sockets_refuse_sends_for_both_kinds(self):
        a, _, _, b_id = await self.pair()
        for kind in (VeskSocketType.Reliable, VeskSocketType.Unreliable):
            with self.subTest(kind=kind):
                sock = a.create_socket(b_id, kind=kind)
                sock.close()
                sock.close()  # again: nothing
                with self.assertRaises(VeskError) as caught:
                    sock.send(b"x")
                self.assertEqual(caught.exception.args, ("socket closed",))

    async def test_released_room_ends_its_socket_stream(self):
        a, _, b, b_id = await self.pair()
        sock = a.create_socket(b_id)
        for data in (b"1", b"2", b"3"):
            sock.send(data)
        stream = b.sockets()
        (first,) = await self.receive(stream)
        del first, b
        gc.collect()

        async def drain():
            return [m.data async for m in stream]

        # What was queued comes first, in order; then the stream ends.
        rest = await asyncio.wait_for(drain(), TIMEOUT)
        self.assertEqual(rest, [b"2", b"3"][:len(rest)])

    async def test_two_streams_split_the_messages(self):
        a, _, b, b_id = await self.pair()
        s1, s2 = b.sockets(), b.sockets()
        waits = [asyncio.ensure_future(anext(s)) for s in (s1, s2, s1, s2)]
        await asyncio.sleep(0)
        sock = a.create_socket(b_id)
        for i in range(4):
            sock.send(bytes([i]))
        got = await asyncio.wait_for(asyncio.gather(*waits), TIMEOUT)
        self.assertEqual(sorted(m.data for m in got), [bytes([i]) for i in range(4)])

    async def test_ports_run_out_after_the_last_one(self):
        # Once the pool is gone a reliable socket cannot be made, but each call uses a port.
        a = self.join("alice")
        self.pool.shutdown()
        for _ in range(0xFFFFF):
            try:
                a.create_socket(1)
            except VeskError as e:
                if e.args != ("failed to create socket; the room is not connected",):
                    raise
        for kind in (VeskSocketType.Reliable, VeskSocketType.Unreliable):
            with self.assertRaises(VeskError) as caught:
                a.create_socket(1, kind=kind)
            self.assertEqual(caught.exception.args, ("no socket ports left on this room",))


class PoolEndTest(unittest.TestCase):
    def test_sockets_outliving_their_pool_are_released_safely(self):
        # Sockets and messages kept past the end of their pool (as names bound inside
        # `async with` are), released while a second pool is busy.
        script = textwrap.dedent("""
            import asyncio, gc
            from vesk_voice import VeskConnectionPool, VeskSocketType
            from room_server import LOOPBACK_PARAMETERS, RoomServer
            server = RoomServer()
            async def join_two(pool, name):
                rooms = []
                for uid in ("a", "b"):
                    room = pool.join_room("127.0.0.1:1", token=server.token(uid, name),
                                          room_name=name, parameters=LOOPBACK_PARAMETERS)
                    await asyncio.wait_for(room.joined(), 10)
                    rooms.append(room)
                return rooms
            async def main():
                for round in range(4):
                    async with VeskConnectionPool() as old_pool:
                        a, b = await join_two(old_pool, f"old{round}")
                        sock = a.create_socket(b.own_peer_id)
                        dgram = a.create_socket(b.own_peer_id, kind=VeskSocketType.Unreliable)
                        sock.send(b"x" * 100000)
                        message = await asyncio.wait_for(anext(b.sockets()), 10)
                        message.socket.send(b"reply")
                        queued = b.sockets()  # more messages may wait in its queue
                        sock.send(b"more")
                    del a, b, old_pool
                    gc.collect()
                    pool = VeskConnectionPool()
                    c, d = await join_two(pool, f"new{round}")
                    stream = d.datagrams()
                    for s in (sock, dgram, message.socket):
                        try:
                            s.send(b"late")
                        except Exception:
                            pass
                    del sock, dgram, message, queued
                    gc.collect()
                    c.send_datagram(bytes([0, 0, 0, 0x91, 0x91, 0]))
                    await asyncio.wait_for(anext(stream), 10)
                    pool.shutdown()
            asyncio.run(main())
            server.stop()
            print("exiting", flush=True)
        """)
        done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                              capture_output=True, text=True, timeout=120, env=os.environ)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "exiting\n")


    def test_interpreter_exits_with_sockets_and_messages_alive(self):
        # Module-level names: released during finalization while the pool still runs.
        script = textwrap.dedent("""
            import asyncio
            from vesk_voice import VeskConnectionPool, VeskSocketType
            from room_server import LOOPBACK_PARAMETERS, RoomServer
            server = RoomServer()
            pool = VeskConnectionPool()
            rooms, kept = [], []
            async def main():
                for uid in ("a", "b"):
                    room = pool.join_room("127.0.0.1:1", token=server.token(uid, "r"),
                                          room_name="r", parameters=LOOPBACK_PARAMETERS)
                    await asyncio.wait_for(room.joined(), 10)
                    rooms.append(room)
                a, b = rooms
                sock = a.create_socket(b.own_peer_id)
                sock.send(b"x" * 200000)
                message = await asyncio.wait_for(anext(b.sockets()), 10)
                message.socket.send(b"y" * 1000)
                sock.send(b"z" * 300000)  # possibly still unsent at exit
                kept.extend([sock, message, message.socket,
                             a.create_socket(b.own_peer_id, kind=VeskSocketType.Unreliable)])
                asyncio.ensure_future(anext(a.sockets()))  # pending when the loop closes
            asyncio.run(main())
            server.stop()
            print("exiting", flush=True)
        """)
        done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                              capture_output=True, text=True, timeout=60, env=os.environ)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "exiting\n")


class ArgumentTest(SocketTestCase):
    async def test_argument_errors(self):
        a = self.join("alice")
        sock = a.create_socket(1, kind=VeskSocketType.Unreliable)
        cases = [
            (lambda: a.create_socket(1, kind=1), TypeError, "kind"),
            (lambda: a.create_socket(1, kind=None), TypeError, "kind"),
            (lambda: a.create_socket(1, kind=VeskEffectType.Vad), TypeError, "kind"),
            (lambda: a.create_socket("1"), TypeError, "remote_peer_id"),
            (lambda: a.create_socket(-1), OverflowError, "remote_peer_id"),
            (lambda: a.create_socket(2**32), OverflowError, "remote_peer_id"),
            (lambda: a.create_socket(1, priority=2**31), OverflowError, "priority"),
            (lambda: a.create_socket(1, label=-2**31 - 1), OverflowError, "label"),
            (lambda: a.create_socket(), TypeError, None),
            (lambda: sock.send("text"), TypeError, "data"),
            (lambda: sock.send(bytearray(b"x")), TypeError, "data"),
            (lambda: sock.send(memoryview(b"x")), TypeError, "data"),
            (lambda: sock.send(None), TypeError, "data"),
            (lambda: VeskSocket(), TypeError, None),
            (lambda: VeskSocketInfo(), TypeError, None),
            (lambda: VeskSocketMessage(), TypeError, None),
            (lambda: VeskSocketStream(), TypeError, None),
        ]
        for call, exc_type, name in cases:
            with self.subTest(exc_type=exc_type, name=name):
                with self.assertRaises(exc_type) as caught:
                    call()
                if name is not None:
                    self.assertEqual(caught.exception.__notes__, [f"while processing '{name}'"])
        # Bounds that are taken; a bytes subclass is bytes.
        a.create_socket(2**32 - 1, VeskSocketType.Reliable, -2**31, 2**31 - 1)

        class Payload(bytes):
            pass

        sock.send(Payload(b"x"))
        stream = a.sockets()
        with self.assertRaises(RuntimeError):
            await asyncio.to_thread(stream.__anext__)

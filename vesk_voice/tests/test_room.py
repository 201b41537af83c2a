"""Rooms from Python against the loopback room server: join, events, datagrams, close."""
import asyncio
import gc
import json
import os
import struct
import subprocess
import sys
import textwrap
import unittest

from vesk_voice import VeskConnectionPool, VeskDatagram, VeskError, VeskRoom

from room_server import LOOPBACK_PARAMETERS, RoomServer

TIMEOUT = 10.0


def media_datagram(peer_id, channel=0):
    """Prefix 0, media kind, the sender, one position on `channel` at the origin."""
    assert peer_id < 0x80
    return bytes([0x00, 0x00, peer_id, 0x91, 0x91, channel])


def audio_datagram(peer_id, seq, payload):
    content = b"\x83\x01\xce" + struct.pack(">I", seq) + b"\x02\xce" + struct.pack(">I", seq * 960)
    content += b"\x04\xc4" + bytes([len(payload)]) + payload
    return bytes([0x00, 0x01, peer_id, 0x91, 0x90]) + content


class RoomTestCase(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = RoomServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    async def asyncSetUp(self):
        self.pool = VeskConnectionPool()
        self.room_name = self.id().rsplit(".", 1)[-1]

    async def asyncTearDown(self):
        self.pool.shutdown()

    def join(self, uid, **options):
        """Joins this test's room as `uid`; `options` go to join_room (cipher, user_data)."""
        return self.pool.join_room("127.0.0.1:1", token=self.server.token(uid, self.room_name),
                                   room_name=self.room_name, parameters=LOOPBACK_PARAMETERS,
                                   **options)

    async def joined(self, uid, **options):
        room = self.join(uid, **options)
        peer, _, _ = await asyncio.wait_for(room.joined(), TIMEOUT)
        return room, peer

    async def next_event(self, stream, name):
        """The next event named `name` from `stream`, skipping others."""
        async def find():
            async for event in stream:
                if name in event:
                    return event[name]
            self.fail(f"stream ended before {name}")
        return await asyncio.wait_for(find(), TIMEOUT)


class JoinTest(RoomTestCase):
    async def test_joined_result_getters_and_first_events(self):
        room = self.join("alice")
        self.assertIsInstance(room, VeskRoom)
        self.assertIsNone(room.customer)
        result = await asyncio.wait_for(room.joined(), TIMEOUT)
        peer, room_id, customer = result
        self.assertEqual((room_id, customer), (self.room_name, "demo"))
        self.assertEqual(room.own_peer_id, peer)
        self.assertEqual(room.customer, "demo")
        self.assertEqual(room.name, self.room_name)
        self.assertEqual(await room.joined(), result)  # settled: at once, the same
        # The events queued before the stream existed, in order.
        rpcs = room.rpcs()
        events = [await asyncio.wait_for(anext(rpcs), TIMEOUT) for _ in range(3)]
        self.assertEqual(events, [
            {"RoomStatusChanged": {"message": "initial connect", "status": "joining"}},
            {"RoomStatusChanged": {"message": "", "status": "joined"}},
            {"Joined": {"customer": "demo", "own_peer_id": peer, "room_id": self.room_name}},
        ])
        stats = room.stats
        self.assertIsNotNone(stats)
        self.assertGreater(stats.udp_tx_datagrams, 0)
        self.assertGreater(stats.udp_rx_bytes, 0)

    async def test_reconnect_forced_by_the_server(self):
        room, first = await self.joined("alice")
        rpcs = room.rpcs()
        for _ in range(3):  # joining, joined, Joined
            await asyncio.wait_for(anext(rpcs), TIMEOUT)
        state = self.server.command("room_state")
        conn = [p["conn"] for r in state["rooms"] if r["room_id"] == self.room_name
                for p in r["peers"] if p["peer_id"] == first][0]
        self.assertTrue(self.server.command("close", conn=conn, code=0, reason="moved")["ok"])
        joining = await self.next_event(rpcs, "RoomStatusChanged")
        self.assertEqual(joining["status"], "joining")
        self.assertNotEqual(joining["message"], "")
        self.assertEqual(await self.next_event(rpcs, "RoomStatusChanged"),
                         {"message": "", "status": "joined"})
        again = await self.next_event(rpcs, "Joined")
        result = await asyncio.wait_for(room.joined(), TIMEOUT)
        self.assertEqual(result, (again["own_peer_id"], self.room_name, "demo"))
        self.assertEqual(room.own_peer_id, again["own_peer_id"])

    async def test_none_token_and_room_name_count_as_not_given(self):
        # room_name=None: the server takes the token's room.
        room = self.pool.join_room("127.0.0.1:1", token=self.server.token("alice", self.room_name),
                                   room_name=None, parameters=LOOPBACK_PARAMETERS)
        _, room_id, _ = await asyncio.wait_for(room.joined(), TIMEOUT)
        self.assertEqual(room_id, self.room_name)
        with self.assertRaises(TypeError) as caught:
            self.pool.join_room("127.0.0.1:1", token=None, room_name=None)
        self.assertEqual(str(caught.exception),
                         "join_room() needs either `token` or `authorization`")

    async def test_refused_token_fails_joined(self):
        room = self.pool.join_room("127.0.0.1:1", token=self.server.token("x", "other-room"),
                                   room_name=self.room_name, parameters=LOOPBACK_PARAMETERS)
        with self.assertRaises(VeskError) as caught:
            await asyncio.wait_for(room.joined(), 30)
        self.assertTrue(str(caught.exception).startswith("failed to join room: "),
                        str(caught.exception))

    async def test_close_ends_the_room_and_fails_joined(self):
        room, _ = await self.joined("alice")
        rpcs = room.rpcs()
        room.close()
        room.close()  # again: no effect
        closed = None
        while closed is None:
            event = await asyncio.wait_for(anext(rpcs), TIMEOUT)
            status = event.get("RoomStatusChanged", {})
            if status.get("status") == "closed":
                closed = status
        self.assertEqual(closed["message"], "room closed by user request")
        with self.assertRaises(VeskError) as caught:
            await room.joined()
        self.assertEqual(str(caught.exception), "failed to join room: room closed by user request")
        # While the room object exists the stream does not end: it waits.
        with self.assertRaises(asyncio.TimeoutError):
            await asyncio.wait_for(anext(rpcs), 0.2)

    async def test_with_closes_and_propagates(self):
        room, _ = await self.joined("alice")
        rpcs = room.rpcs()
        with self.assertRaises(KeyError):
            with room as bound:
                self.assertIsNone(bound)
                raise KeyError("inside")
        status = {}
        while status.get("status") != "closed":
            status = (await asyncio.wait_for(anext(rpcs), TIMEOUT)).get("RoomStatusChanged", {})

    async def test_released_room_ends_its_streams(self):
        room, _ = await self.joined("alice")
        rpcs = room.rpcs()
        del room

        async def drain():
            return [event async for event in rpcs]

        # Ends once the queue is drained; what was queued is still delivered.
        seen = await asyncio.wait_for(drain(), TIMEOUT)
        self.assertIn({"RoomStatusChanged": {"message": "", "status": "joined"}}, seen)


class RestartTest(unittest.IsolatedAsyncioTestCase):
    async def test_a_room_comes_back_after_a_restart_with_the_same_key(self):
        first = RoomServer()
        self.addCleanup(first.stop)
        async with VeskConnectionPool() as pool:
            room = pool.join_room("127.0.0.1:1", token=first.token("alice", "restart"),
                                  room_name="restart", parameters=LOOPBACK_PARAMETERS)
            await asyncio.wait_for(room.joined(), TIMEOUT)
            rpcs = room.rpcs()

            async def next_event(name, match=lambda body: True):
                async for event in rpcs:
                    if name in event and match(event[name]):
                        return event[name]
                self.fail(f"stream ended before {name}")

            self.assertTrue(first.command("room_reconnect_token")["ok"])
            await asyncio.wait_for(next_event("NewReconnectToken"), TIMEOUT)
            # Going down: the session ends, and the attempts to come back before the server
            # is gone are turned away without a verdict on the token.
            self.assertTrue(first.command("room_script", behaviours=[
                {"hello": "close", "code": 1, "reason": "going down"}] * 50)["ok"])
            self.assertTrue(first.command("close", conn="last", code=0, reason="restart")["ok"])
            first.stop()
            second = RoomServer("--port", str(first.port), generator=first.generator)
            self.addCleanup(second.stop)
            status = await asyncio.wait_for(next_event(
                "RoomStatusChanged", lambda body: body["status"] in ("joined", "closed")), 60)
            self.assertEqual(status, {"message": "", "status": "joined"})
            state = second.command("room_state")
            self.assertEqual([r["room_id"] for r in state["rooms"]], ["restart"])
            room.close()


class QuietRoomTest(unittest.IsolatedAsyncioTestCase):
    """Members that send nothing keep their place for as long as the server answers."""

    SERVER_IDLE = 0.5  # seconds: the server's idle timeout, which the connections take on

    async def collect(self, stream, seconds):
        """The events `stream` yields within `seconds`."""
        loop = asyncio.get_running_loop()
        end = loop.time() + seconds
        events = []
        while (left := end - loop.time()) > 0:
            try:
                events.append(await asyncio.wait_for(anext(stream), left))
            except TimeoutError:
                break
        return events

    async def test_quiet_members_stay_joined_past_several_idle_timeouts(self):
        server = RoomServer("--idle-timeout-ms", str(int(self.SERVER_IDLE * 1000)))
        self.addCleanup(server.stop)
        async with VeskConnectionPool() as pool:
            members = []
            for uid in ("alice", "bob"):
                room = pool.join_room("127.0.0.1:1", token=server.token(uid, "quiet"),
                                      room_name="quiet", parameters=LOOPBACK_PARAMETERS)
                peer, _, _ = await asyncio.wait_for(room.joined(), TIMEOUT)
                members.append((room, peer))
            seen = await asyncio.gather(
                *(self.collect(room.rpcs(), 8 * self.SERVER_IDLE) for room, _ in members))
            (alice, alice_id), (bob, bob_id) = members
            for (room, peer), events in zip(members, seen):
                statuses = [e["RoomStatusChanged"] for e in events if "RoomStatusChanged" in e]
                self.assertEqual(statuses, [{"message": "initial connect", "status": "joining"},
                                            {"message": "", "status": "joined"}])
                self.assertEqual([e["Joined"]["own_peer_id"] for e in events if "Joined" in e],
                                 [peer])
                self.assertEqual([e for e in events if "PeerLeft" in e], [])
                self.assertEqual(room.own_peer_id, peer)
            # Each learnt of the other once: no one left and came back.
            for events, other in zip(seen, (bob_id, alice_id)):
                self.assertEqual([e["PeerJoined"]["peer_id"] for e in events if "PeerJoined" in e],
                                 [other])
            state = server.command("room_state")
            self.assertEqual(sorted(p["peer_id"] for r in state["rooms"] for p in r["peers"]),
                             sorted([alice_id, bob_id]))


class ExchangeTest(RoomTestCase):
    async def test_datagram_from_a_reaches_b_stamped_with_a(self):
        a, a_id = await self.joined("alice")
        b, b_id = await self.joined("bob")
        self.assertNotEqual(a_id, b_id)
        await self.next_event(a.rpcs(), "PeerJoined")  # A knows B is there
        stream = b.datagrams()
        sent = [audio_datagram(0, seq, bytes([0xfc, seq])) for seq in range(5)]
        for data in sent:
            a.send_datagram(data)
        got = [await asyncio.wait_for(anext(stream), TIMEOUT) for _ in sent]
        for data, item in zip(sent, got):
            self.assertIsInstance(item, VeskDatagram)
            self.assertEqual(item.peer_id, a_id)
            self.assertEqual(item.room_ref, b.id)
            # The forwarded bytes carry A as sender; the content is unchanged.
            self.assertEqual(item.data[2], a_id)
            self.assertEqual(item.data[3:], data[3:])
        self.assertEqual(repr(got[0]),
                         f"VeskDatagram(peer_id={a_id}, ssrc_id=0, channel_mask={got[0].channel_mask:#x}, "
                         f"len={len(got[0].data)})")

    async def test_datagram_claiming_another_sender_is_refused(self):
        a, a_id = await self.joined("alice")
        other = a_id + 1
        with self.assertRaises(VeskError) as caught:
            a.send_datagram(media_datagram(other))
        self.assertEqual(str(caught.exception),
                         f"datagram claims sender {other}, but own peer id is {a_id}")
        # Its own id, and bytes that are no media header, pass unchanged.
        a.send_datagram(media_datagram(a_id))
        for data in (b"", b"\xc0", b"\x00\x02\x01", b"\x00\x7f"):
            a.send_datagram(data)
        with self.assertRaises(TypeError):
            a.send_datagram(bytearray(b"\x00\x00\x00\x90"))

    async def test_message_from_a_reaches_b(self):
        a, a_id = await self.joined("alice")
        b, b_id = await self.joined("bob")
        b_events = b.rpcs()
        await self.next_event(a.rpcs(), "PeerJoined")
        a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": {"text": "hello", "n": [1, 2.5]}}})
        received = await self.next_event(b_events, "MessageReceived")
        self.assertEqual(received, {"message": {"n": [1, 2.5], "text": "hello"},
                                    "sender_peer_id": a_id})

    async def test_send_rpc_conversion_errors(self):
        a = self.join("alice")
        cases = [({1: 2}, TypeError, "dict keys must have type str"),
                 ({"x": object()}, TypeError, "unsupported type object"),
                 ({"x": b"raw"}, Exception, None)]
        for value, exc_type, message in cases:
            with self.subTest(value=value):
                with self.assertRaises(exc_type) as caught:
                    a.send_rpc(value)
                self.assertNotIsInstance(caught.exception, VeskError)
                if message is not None:
                    self.assertEqual(str(caught.exception), message)

    async def test_send_rpc_refuses_what_is_not_a_call_and_keeps_the_session(self):
        a, a_id = await self.joined("alice")
        b, b_id = await self.joined("bob")
        a_events, b_events = a.rpcs(), b.rpcs()
        await self.next_event(a_events, "PeerJoined")
        # The reader's own texts; positions are in the compact JSON the call is written as.
        cases = [
            ({"SendMesage": {"message": "x"}},
             "unknown variant `SendMesage`, expected one of `Ping`, `ChangeSelf`, "
             "`SetChannelMasks`, `SendMessage` at line 1 column 13"),
            ({"SendMessage": {"peer_ids": [b_id]}},
             f"missing field `message` at line 1 column {30 + len(str(b_id))}"),
            ({"SendMessage": {"peer_ids": [-1], "message": "x"}},
             "invalid value: integer `-1`, expected u32 at line 1 column 44"),
            ("Ping", "invalid type: unit variant, expected struct variant at line 1 column 6"),
        ]
        for call, text in cases:
            with self.subTest(call=call):
                with self.assertRaises(VeskError) as caught:
                    a.send_rpc(call)
                self.assertEqual(caught.exception.args, (text,))
        # Same session: the next message still arrives, from the same peer id, and b saw
        # nobody leave meanwhile.
        a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": "still here"}})
        seen = []
        async def until_message():
            async for event in b_events:
                seen.append(event)
                if "MessageReceived" in event:
                    return event["MessageReceived"]
        received = await asyncio.wait_for(until_message(), TIMEOUT)
        self.assertEqual(received, {"message": "still here", "sender_peer_id": a_id})
        self.assertEqual([e for e in seen if "PeerLeft" in e], [])
        self.assertEqual(a.own_peer_id, a_id)
        self.assertEqual(a.dump()["join"], "joined")

    async def test_two_streams_split_one_queue(self):
        a, a_id = await self.joined("alice")
        b, _ = await self.joined("bob")
        await self.next_event(a.rpcs(), "PeerJoined")
        s1, s2 = b.datagrams(), b.datagrams()
        t1 = [asyncio.ensure_future(anext(s1)) for _ in range(3)]
        t2 = [asyncio.ensure_future(anext(s2)) for _ in range(3)]
        await asyncio.sleep(0)
        for seq in range(6):
            a.send_datagram(audio_datagram(0, seq, bytes([0xfc])))
        got = await asyncio.wait_for(asyncio.gather(*t1, *t2), TIMEOUT)
        seqs = sorted(struct.unpack(">I", d.data[8:12])[0] for d in got)
        self.assertEqual(seqs, list(range(6)))

    async def test_cancelled_wait_loses_no_item(self):
        a, _ = await self.joined("alice")
        b, _ = await self.joined("bob")
        await self.next_event(a.rpcs(), "PeerJoined")
        stream = b.datagrams()
        with self.assertRaises(asyncio.TimeoutError):
            await asyncio.wait_for(anext(stream), 0.05)
        a.send_datagram(audio_datagram(0, 7, bytes([0xfc])))
        item = await asyncio.wait_for(anext(stream), TIMEOUT)
        self.assertEqual(struct.unpack(">I", item.data[8:12])[0], 7)


class ChannelMaskTest(RoomTestCase):
    async def test_masks_select_what_b_receives(self):
        a, a_id = await self.joined("alice")
        b, b_id = await self.joined("bob")
        await self.next_event(a.rpcs(), "PeerJoined")
        b.set_channel_masks({a_id: 0b10})  # only channel 1 of A
        # Calls are ordered: once a later message reaches A, the masks are in place.
        b.send_rpc({"SendMessage": {"peer_ids": [a_id], "message": "masks set"}})
        await self.next_event(a.rpcs(), "MessageReceived")
        stream = b.datagrams()
        a.send_datagram(media_datagram(0, channel=0))
        a.send_datagram(media_datagram(0, channel=1))
        item = await asyncio.wait_for(anext(stream), TIMEOUT)
        self.assertEqual(item.data[2:], bytes([a_id, 0x91, 0x91, 1]))
        with self.assertRaises(asyncio.TimeoutError):
            await asyncio.wait_for(anext(stream), 0.3)
        state = self.server.command("room_state")
        peers = [p for r in state["rooms"] if r["room_id"] == self.room_name for p in r["peers"]]
        self.assertIn([[a_id, 2]], [p["masks"] for p in peers if p["peer_id"] == b_id])

    async def test_argument_errors(self):
        a = self.join("alice")
        cases = [(lambda: a.set_channel_masks([1]), TypeError),
                 (lambda: a.set_channel_masks({1: 2**64}), OverflowError),
                 (lambda: a.set_channel_masks({-1: 1}), OverflowError),
                 (lambda: a.set_channel_masks({"1": 1}), TypeError),
                 (lambda: a.set_channel_masks({1: 3}, reset=1), TypeError)]
        for call, exc_type in cases:
            with self.subTest(exc_type=exc_type):
                with self.assertRaises(exc_type):
                    call()
        self.assertIsNone(a.set_channel_masks({}))


class DumpTest(RoomTestCase):
    async def test_dump_redacts_the_token_and_follows_the_room(self):
        room = self.join("alice")
        before = room.dump()
        self.assertEqual(list(before), ["cipher", "dropped_datagrams", "dropped_events", "gateway",
                                        "hello", "id", "is_closed", "join", "own_peer_id",
                                        "server_address"])
        self.assertEqual(before["dropped_datagrams"],
                         {"invalid": 0, "unopenable": 0, "unread": 0, "unsent": 0})
        self.assertEqual(before["dropped_events"], 0)
        self.assertEqual(before["hello"]["token"], "<redacted>")
        self.assertEqual(before["hello"]["room_id"], self.room_name)
        self.assertEqual(before["hello"]["platform_identifiers"][-2:],
                         ["zefp-2.0.0", "linux-x86_64"])
        self.assertEqual((before["cipher"], before["id"], before["gateway"]),
                         (False, room.id, "https://127.0.0.1:1/"))
        peer, _, _ = await asyncio.wait_for(room.joined(), TIMEOUT)
        after = room.dump()
        self.assertEqual((after["join"], after["own_peer_id"], after["is_closed"]),
                         ("joined", peer, False))
        self.assertIsNotNone(after["server_address"])
        rpcs = room.rpcs()
        room.close()
        status = {}
        while status.get("status") != "closed":
            status = (await asyncio.wait_for(anext(rpcs), TIMEOUT)).get("RoomStatusChanged", {})
        closed = room.dump()
        self.assertEqual(closed["join"], "failed: room closed by user request")


class PoolEndTest(RoomTestCase):
    """Rooms still open when their pool stops end closed with the pool's own reason."""

    POOL_CLOSED = "connection pool is closed"
    REQUESTED = "room closed by user request"

    async def closed_message(self, rpcs):
        while True:
            status = (await asyncio.wait_for(anext(rpcs), TIMEOUT)).get("RoomStatusChanged", {})
            if status.get("status") == "closed":
                return status["message"]

    async def waiting_room(self, pool):
        """A room whose hello the server reads and never answers."""
        self.assertTrue(self.server.command("room_script", behaviours=["no_answer"])["ok"])
        token = self.server.token("w", self.room_name)
        room = pool.join_room("127.0.0.1:1", token=token, room_name=self.room_name,
                              parameters=LOOPBACK_PARAMETERS)
        hello = await asyncio.to_thread(self.server.wait_event, "room_hello", TIMEOUT,
                                        lambda e: token in json.dumps(e))
        self.assertIsNotNone(hello)
        return room

    async def assert_ended(self, room, rpcs, reasons):
        # The closed status first: a released pool stops its thread without waiting, and a
        # room that had joined answers joined() at once until that thread has ended it.
        self.assertIn(await self.closed_message(rpcs), reasons)
        joined = asyncio.ensure_future(room.joined())
        with self.assertRaises(VeskError) as caught:
            await asyncio.wait_for(joined, TIMEOUT)
        self.assertIn(str(caught.exception), [f"failed to join room: {r}" for r in reasons])
        self.assertTrue(room.dump()["is_closed"])
        # Sends to an ended room are dropped without a word.
        room.send_rpc({"SendMessage": {"peer_ids": [], "message": "late"}})
        room.send_datagram(media_datagram(0))
        room.close()

    async def test_shutdown_fails_a_waiting_joined(self):
        for close_first in (False, True):
            with self.subTest(close_first=close_first):
                pool = VeskConnectionPool()
                try:
                    room = await self.waiting_room(pool)
                    rpcs = room.rpcs()
                    waiting = asyncio.ensure_future(room.joined())
                    await asyncio.sleep(0)  # the wait has begun
                    if close_first:
                        room.close()
                    pool.shutdown()
                    with self.assertRaises(VeskError) as caught:
                        await asyncio.wait_for(waiting, TIMEOUT)
                    # A close just before may be handled before the pool stops.
                    reasons = [self.POOL_CLOSED, self.REQUESTED] if close_first else [
                        self.POOL_CLOSED]
                    self.assertIn(str(caught.exception),
                                  [f"failed to join room: {r}" for r in reasons])
                    await self.assert_ended(room, rpcs, reasons)
                finally:
                    pool.shutdown()
                    self.server.command("room_script_clear")

    async def test_shutdown_ends_a_joined_room(self):
        room, _ = await self.joined("alice")
        rpcs = room.rpcs()
        self.pool.shutdown()
        await self.assert_ended(room, rpcs, [self.POOL_CLOSED])

    async def test_released_pool_ends_its_rooms_with_its_reason(self):
        pool = VeskConnectionPool()
        try:
            room = pool.join_room("127.0.0.1:1", token=self.server.token("a", self.room_name),
                                  room_name=self.room_name, parameters=LOOPBACK_PARAMETERS)
            await asyncio.wait_for(room.joined(), TIMEOUT)
            waiting = await self.waiting_room(pool)
        finally:
            self.server.command("room_script_clear")
        streams = [(r, r.rpcs()) for r in (room, waiting)]
        del pool
        gc.collect()
        for r, rpcs in streams:
            await self.assert_ended(r, rpcs, [self.POOL_CLOSED])


class InterpreterExitTest(unittest.TestCase):
    def test_loop_closed_and_interpreter_exits_with_rooms_open(self):
        script = textwrap.dedent("""
            import asyncio
            from vesk_voice import VeskConnectionPool
            from room_server import LOOPBACK_PARAMETERS, RoomServer
            server = RoomServer()
            pool = VeskConnectionPool()
            rooms = []
            async def main():
                for uid in ("a", "b"):
                    room = pool.join_room("127.0.0.1:1", token=server.token(uid, "r"),
                                          room_name="r", parameters=LOOPBACK_PARAMETERS)
                    await asyncio.wait_for(room.joined(), 10)
                    rooms.append(room)
                for room in rooms:  # waits still pending when the loop closes
                    asyncio.ensure_future(anext(room.rpcs()))
                    asyncio.ensure_future(anext(room.datagrams()))
                await asyncio.sleep(0.05)
                rooms[0].send_rpc({"SendMessage": {"peer_ids": [], "message": "late"}})
            asyncio.run(main())
            asyncio.run(asyncio.sleep(0.05))  # deliveries for the closed loop arrive meanwhile
            server.stop()
            print("exiting", flush=True)
        """)
        done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                              capture_output=True, text=True, timeout=60, env=os.environ)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "exiting\n")


    def test_rooms_outliving_their_pool_are_released_safely(self):
        # Rooms kept past their pool's shutdown, released while a second pool is busy.
        script = textwrap.dedent("""
            import asyncio, gc
            from vesk_voice import VeskConnectionPool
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
                    old_pool = VeskConnectionPool()
                    kept = await join_two(old_pool, f"old{round}")
                    old_pool.shutdown()
                    del old_pool
                    pool = VeskConnectionPool()
                    a, b = await join_two(pool, f"new{round}")
                    stream = b.datagrams()
                    del kept
                    gc.collect()
                    a.send_datagram(bytes([0, 0, 0, 0x91, 0x91, 0]))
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

    def test_pool_released_while_its_room_connects(self):
        # The last reference to a pool goes right after a join, while its thread is making the
        # room's first attempt; repeated, since the moment it lands in varies from run to run.
        script = textwrap.dedent("""
            import asyncio, gc
            from vesk_voice import VeskConnectionPool, VeskError
            from room_server import LOOPBACK_PARAMETERS, RoomServer
            server = RoomServer()
            async def until_closed(room):
                async for event in room.rpcs():
                    if event.get("RoomStatusChanged", {}).get("status") == "closed":
                        return
            async def main():
                failed = 0
                for round in range(500):
                    pool = VeskConnectionPool()
                    room = pool.join_room("127.0.0.1:1", token=server.token("a", "r"),
                                          room_name="r", parameters=LOOPBACK_PARAMETERS)
                    joined = asyncio.ensure_future(room.joined())
                    events = asyncio.ensure_future(until_closed(room))
                    if round % 2:
                        await asyncio.sleep(0)  # the waits have begun
                    del pool
                    gc.collect()
                    try:
                        await asyncio.wait_for(joined, 10)
                    except VeskError:
                        failed += 1
                    await asyncio.wait_for(events, 10)
                print("rounds", failed > 0, flush=True)
            asyncio.run(main())
            server.stop()
        """)
        done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                              capture_output=True, text=True, timeout=120, env=os.environ)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "rounds True\n")


class PoolTest(unittest.IsolatedAsyncioTestCase):
    async def test_async_with_binds_and_shuts_down(self):
        made = VeskConnectionPool()
        with self.assertRaises(KeyError):
            async with made as pool:
                self.assertIs(pool, made)
                raise KeyError("inside")
        with self.assertRaises(VeskError) as caught:
            made.join_room("127.0.0.1:1")  # the shutdown check comes before the missing token
        self.assertEqual(str(caught.exception), "connection pool has been shut down")

    async def test_shutdown_twice(self):
        pool = VeskConnectionPool()
        self.assertIsNone(pool.shutdown())
        self.assertIsNone(pool.shutdown())
        with self.assertRaises(VeskError):
            pool.join_room("127.0.0.1:1", token="t")

    def test_argument_errors(self):
        pool = VeskConnectionPool()
        try:
            cases = [
                (lambda: VeskConnectionPool(1), TypeError),
                (lambda: pool.join_room(1, token="t"), TypeError),
                (lambda: pool.join_room("h", token=1), TypeError),
                (lambda: pool.join_room("h", token="t", parameters=[1]), TypeError),
                (lambda: pool.join_room("h", token="t", channel_masks=[1]), TypeError),
                (lambda: pool.join_room("h"), TypeError),
                (lambda: pool.join_room("h", token="t", user_data=b"x"), Exception),
                (lambda: pool.join_room("h", token="t", channel_masks={-1: 1}), OverflowError),
                (lambda: pool.join_room("bad host", token="t"), VeskError),
            ]
            for call, exc_type in cases:
                with self.subTest(exc_type=exc_type):
                    with self.assertRaises(exc_type):
                        call()
            with self.assertRaises(VeskError) as caught:
                pool.join_room("https://exa mple.com", token="t")
            self.assertTrue(str(caught.exception).startswith("invalid gateway URL: "))
        finally:
            pool.shutdown()

    def test_joined_outside_a_loop_raises_runtime_error(self):
        pool = VeskConnectionPool()
        try:
            room = pool.join_room("127.0.0.1:1", token="t")
            with self.assertRaises(RuntimeError):
                room.joined()
            with self.assertRaises(RuntimeError):
                room.rpcs().__anext__()
        finally:
            pool.shutdown()


if __name__ == "__main__":
    unittest.main()

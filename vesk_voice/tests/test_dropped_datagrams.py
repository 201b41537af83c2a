"""Datagrams dropped on the loopback room server, each counted: bad ones (never the end of a
session), received ones the room could not keep up with, and own ones its connection could not
send."""
import asyncio
import struct
import time
import unittest

from vesk_voice import VeskCipher, VeskSocketType

from test_encrypted_room import MARKER_DATAGRAM, EncryptedRoomTestCase, encoded_tone
from test_room import TIMEOUT

# A valid header (audio, sender 0, no positions), an empty audio map and one stray byte.
STRAY_BYTE = bytes([0x00, 0x01, 0x00, 0x90, 0x80, 0xC1])


def voice(seq, size=1000):
    """An audio datagram from sender 0 of `size` bytes, its payload a bin 16."""
    content = b"\x83\x01\xce" + struct.pack(">I", seq) + b"\x02\xce" + struct.pack(">I", seq * 960)
    head = bytes([0x00, 0x01, 0x00, 0x90]) + content + b"\x04\xc5"
    n = size - len(head) - 2
    return head + struct.pack(">H", n) + bytes(n)


def counts(invalid=0, unopenable=0, unread=0, unsent=0):
    """What dump()["dropped_datagrams"] holds."""
    return {"invalid": invalid, "unopenable": unopenable, "unread": unread, "unsent": unsent}


def sequence_of(data):
    """The sequence number of a datagram made by voice()."""
    at = data.index(b"\x83\x01\xce") + 3
    return int.from_bytes(data[at:at + 4], "big")


async def until(check, timeout=TIMEOUT):
    """Polls `check` (which reads counters that come with no event) until it holds."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.005)
    return True


class DroppedDatagramTestCase(EncryptedRoomTestCase):
    async def pair(self, a_cipher=None, b_cipher=None):
        return await super().pair(a_cipher, b_cipher)

    def dropped(self, room):
        return room.dump()["dropped_datagrams"]

    def reached_server(self, conn):
        """The datagrams the server's connection `conn` received."""
        return self.server.command("stats", conn=conn)["datagrams_received"]

    async def assert_unread_accounted(self, room, conn, got):
        """Checks the room's unread count against what the server's connection `conn` sent it
        and the datagrams `got` it delivered (up to a marker); returns (unread, lost)."""
        # Everything the server put into packets has been acknowledged or declared lost.
        stats = {}

        def settled():
            stats.update(self.server.command("stats", conn=conn))
            return stats["bytes_in_flight"] == 0
        self.assertTrue(await until(settled))
        unread = self.dropped(room)["unread"]
        self.assertGreater(unread, 0)
        # Exact when nothing was lost on the way.
        self.assertLessEqual(unread, stats["datagrams_sent"] - len(got))
        self.assertGreaterEqual(unread,
                                stats["datagrams_sent"] - stats["datagrams_lost"] - len(got))
        # The oldest were dropped: what was delivered are the newest, in order.
        seqs = [sequence_of(d.data) for d in got[:-1]]
        self.assertEqual(seqs, sorted(seqs))
        return unread, stats["datagrams_lost"]

    async def moved(self, conn, events):
        """The server closes connection `conn`; its room rejoins on a new one."""
        self.assertTrue(self.server.command("close", conn=conn, code=0, reason="moved")["ok"])
        for status in ("joining", "joined"):
            seen = await self.events_until(events, "RoomStatusChanged")
            self.assertEqual(seen[-1]["RoomStatusChanged"]["status"], status)

    def assert_same_session(self, room, peer_id, events_seen):
        self.assertEqual(room.own_peer_id, peer_id)
        self.assertEqual(room.dump()["join"], "joined")
        self.assertNotIn("RoomStatusChanged", [next(iter(e)) for e in events_seen])

    async def events_until(self, events, name):
        """Every event of `events` up to and including the first one named `name`."""
        seen = []
        async def collect():
            async for event in events:
                seen.append(event)
                if name in event:
                    return seen
            self.fail(f"stream ended before {name}")
        return await asyncio.wait_for(collect(), TIMEOUT)


class MalformedDatagramTest(DroppedDatagramTestCase):
    async def test_stray_byte_from_a_peer_leaves_the_receiver_joined(self):
        a, a_id, _, b, b_id, b_events = await self.pair()
        stream = b.datagrams()
        # The server stamps A as sender and forwards the rest byte for byte.
        a.send_datagram(STRAY_BYTE)
        a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": "meanwhile"}})
        a.send_datagram(MARKER_DATAGRAM)
        got = await self.datagrams_until_marker(stream)
        self.assertEqual([(d.peer_id, d.data[1]) for d in got], [(a_id, 0x00)])
        seen = await self.events_until(b_events, "MessageReceived")
        self.assertEqual(seen[-1]["MessageReceived"],
                         {"message": "meanwhile", "sender_peer_id": a_id})
        self.assert_same_session(b, b_id, seen)
        self.assertEqual(self.dropped(b), counts(invalid=1))
        self.assertEqual(self.dropped(a), counts())

    async def test_flood_keeps_the_room_joined(self):
        a, a_id, _, b, b_id, b_events = await self.pair()
        stream = b.datagrams()
        # In batches, each closed by a marker, so that no datagram is lost to full buffers.
        for batch in range(10):
            for _ in range(100):
                a.send_datagram(STRAY_BYTE)
            a.send_datagram(MARKER_DATAGRAM)
            got = await self.datagrams_until_marker(stream)
            self.assertEqual([d.data[1] for d in got], [0x00])
            self.assertEqual(self.dropped(b)["invalid"], 100 * (batch + 1))
        a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": "after"}})
        seen = await self.events_until(b_events, "MessageReceived")
        self.assert_same_session(b, b_id, seen)
        self.assertEqual(self.dropped(b), counts(invalid=1000))

    async def test_table_of_malformed_media_and_socket_datagrams(self):
        a, a_id, _, b, b_id, b_events = await self.pair()
        stream = b.datagrams()
        conn = self.conn_of(b_id)
        p = a_id  # a sender id as one positive fixint
        malformed = {
            "audio with a stray byte": [0x01, p, 0x90, 0x80, 0xC1],
            "media with a byte behind its header": [0x00, p, 0x90, 0x00],
            "nothing behind the prefix": [],
            "kind byte that is no fixint": [0xC1],
            "header that is not MessagePack": [0x00, 0xC1],
            "media header cut off": [0x00, p],
            "too many channels": [0x00, p, 0x9D],
            "invalid channel": [0x00, p, 0x91, 0x91, 0x40],
            "audio payload past the end": [0x01, p, 0x90, 0x81, 0x04, 0xC4, 0x05, 0xAA],
            "socket header cut off": [0x02, 0x05],
            "socket address negative": [0x02, 0xFF, 0x00, 0x00],
            "socket priority no integer": [0x02, 0x05, 0xC0, 0x00],
        }
        # Allowed by the format: kinds from 3 on are read past, whatever follows.
        legal = {
            "kind 3 without a media header": [0x03, 0xC1, 0xC1],
            "kind 127 with garbage": [0x7F, 0xC1],
        }
        for what, data in {**malformed, **legal}.items():
            reply = self.server.command("room_datagram", conn=conn, data=bytes(data).hex())
            self.assertTrue(reply["ok"], what)
        self.server.command("room_datagram", conn=conn, data=MARKER_DATAGRAM[1:].hex())
        got = await self.datagrams_until_marker(stream)
        self.assertEqual([d.data[1] for d in got], [0x00])
        self.assertEqual(self.dropped(b), counts(invalid=len(malformed)))
        a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": "still here"}})
        seen = await self.events_until(b_events, "MessageReceived")
        self.assert_same_session(b, b_id, seen)


class UnopenableDatagramTest(DroppedDatagramTestCase):
    async def test_other_password_is_dropped_and_counted(self):
        a, a_id, _, b, b_id, b_events = await self.pair(VeskCipher("one"), VeskCipher("two"))
        stream = b.datagrams()
        sent = encoded_tone(5)
        for data in sent:
            a.send_datagram(data)
        a.send_datagram(MARKER_DATAGRAM)  # a header only: passes without the cipher
        got = await self.datagrams_until_marker(stream)
        self.assertEqual([d.data[1] for d in got], [0x00])
        self.assertEqual(self.dropped(b), counts(unopenable=len(sent)))
        self.server.command("room_event", conn=self.conn_of(b_id),
                            event={"PeerLeft": {"peer_id": 4242}})
        seen = await self.events_until(b_events, "PeerLeft")
        self.assert_same_session(b, b_id, seen)

    async def test_tampered_datagram_is_dropped_and_counted(self):
        a, a_id, _, b, b_id, b_events = await self.pair(VeskCipher("pw"), VeskCipher("pw"))
        stream = b.datagrams()
        # B takes nothing from A, so that A's sealed datagram reaches B only as injected here.
        self.server.command("room_config", datagram_events=True)
        self.addCleanup(self.server.command, "room_config", datagram_events=False)
        b.set_channel_masks({a_id: 0})
        masked = await asyncio.to_thread(
            self.server.wait_event, "room_call", TIMEOUT,
            lambda e: e.get("peer_id") == b_id and "SetChannelMasks" in e.get("call", {}))
        self.assertIsNotNone(masked)
        a.send_datagram(encoded_tone(1)[0])
        seen = await asyncio.to_thread(
            self.server.wait_event, "room_datagram", TIMEOUT,
            lambda e: e.get("peer_id") == a_id and bytes.fromhex(e["raw"])[1:2] == b"\x01")
        self.assertIsNotNone(seen)
        sealed = bytes.fromhex(seen["raw"])[1:]  # without the session prefix
        tampered = bytearray(sealed)
        tampered[-1] ^= 0x01
        conn = self.conn_of(b_id)
        self.server.command("room_datagram", conn=conn, data=bytes(tampered).hex())
        self.server.command("room_datagram", conn=conn, data=sealed.hex())
        # The tampered copy is dropped; the intact one opens.
        first = await asyncio.wait_for(anext(stream), TIMEOUT)
        self.assertEqual((first.peer_id, first.data[1]), (a_id, 0x01))
        self.assertEqual(self.dropped(b), counts(unopenable=1))
        self.assert_same_session(b, b_id, [])


class UnreadDatagramTest(DroppedDatagramTestCase):
    async def test_a_stalled_receiver_counts_what_its_queue_dropped(self):
        """B's room stops taking from its session (its worker waits on a room stream the server
        no longer reads) while A floods it with far more than the session holds: what B then
        delivers and what it counts as unread make up what reached B's connection."""
        a, a_id, _, b, b_id, b_events = await self.pair()
        stream = b.datagrams()
        a_conn, b_conn = self.conn_of(a_id), self.conn_of(b_id)
        self.assertTrue(self.server.command("room_hold_calls", conn=b_conn)["ok"])
        held = True
        try:
            # Calls for nobody, far beyond the stream's window and B's send buffer: the worker
            # waits in the first one that no longer fits.
            sent_before = b.stats.udp_tx_bytes
            for _ in range(12):
                b.send_rpc({"SendMessage": {"peer_ids": [999999], "message": "x" * 900_000}})
            self.assertTrue(await until(lambda: b.stats.udp_tx_bytes - sent_before > 1_000_000))
            flood = 5000  # about four times what the session holds
            for seq in range(flood):
                a.send_datagram(voice(seq))
                if seq % 250 == 249:  # at a pace A's connection keeps up with, mostly
                    await until(lambda: self.reached_server(a_conn) + self.dropped(a)["unsent"]
                                > seq, timeout=2)
            a.send_datagram(MARKER_DATAGRAM)
            self.assertTrue(self.server.command("room_hold_calls", conn=b_conn, on=False)["ok"])
            held = False
            got = await self.datagrams_until_marker(stream)
        finally:
            if held:
                self.server.command("room_hold_calls", conn=b_conn, on=False)
        unread, lost = await self.assert_unread_accounted(b, b_conn, got)
        self.assertEqual(self.dropped(b), counts(unread=unread))
        if lost == 0:
            self.assertEqual(sequence_of(got[-2].data), flood - 1)
        b.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": "still here"}})
        seen = await self.events_until(b_events, "MessageReceived")
        self.assert_same_session(b, b_id, seen)

    async def test_datagrams_before_the_session_reads_them_count_across_reconnects(self):
        """The server answers B's hello late and sends it more datagrams than a connection
        holds before then: B's connection drops the oldest, and they stay counted once B's
        room has moved to another connection."""
        self.assertTrue(self.server.command("room_script", behaviours=[{"delay_ms": 2000}])["ok"])
        b = self.join("bob")
        b_events = b.rpcs()
        hello = await asyncio.to_thread(
            self.server.wait_event, "room_hello", TIMEOUT,
            lambda e: e.get("hello", {}).get("Room", {}).get("room_id") == self.room_name)
        self.assertIsNotNone(hello)
        b_conn = hello["conn"]
        sent = 1300  # of 1150 bytes: 1086 fit the connection's 1250000 bytes
        for seq in range(sent):
            data = voice(seq, 1150)[1:].hex()  # the server puts B's session prefix first
            self.assertTrue(self.server.command("room_datagram", conn=b_conn, data=data)["ok"])
        self.assertIsNone(b.own_peer_id, "the server answered before it sent the datagrams")
        b_id, _, _ = await asyncio.wait_for(b.joined(), TIMEOUT)
        await self.events_until(b_events, "Joined")
        self.server.command("room_datagram", conn=b_conn, data=MARKER_DATAGRAM[1:].hex())
        got = await self.datagrams_until_marker(b.datagrams())
        unread, _ = await self.assert_unread_accounted(b, b_conn, got)
        await self.moved(b_conn, b_events)
        self.assertEqual(self.dropped(b), counts(unread=unread))


class UnreadByTheProgramTest(DroppedDatagramTestCase):
    """A program that never reads datagrams() or sockets() keeps at most as much of the
    datagrams as the session does (1250000 bytes), the newest; the rest count as unread. Events
    and reliable socket messages are kept whole."""

    # Datagrams of 1000 bytes that wait for the program, at most.
    WAITING = 1_250_000 // 1000

    async def flood(self, a, a_conn, send, count):
        """`send(seq)` `count` times, at a pace A's connection keeps up with, mostly."""
        for seq in range(count):
            send(seq)
            if seq % 250 == 249:
                await until(lambda: self.reached_server(a_conn) + self.dropped(a)["unsent"] > seq,
                            timeout=2)

    async def until_all_but_the_waiting_dropped(self, b, b_conn):
        """Everything the server sent B has been taken by B's room; all but what may wait for
        the program counted as unread."""
        stats = {}

        def settled():
            stats.update(self.server.command("stats", conn=b_conn))
            return stats["bytes_in_flight"] == 0
        self.assertTrue(await until(settled))
        arrived = stats["datagrams_sent"] - stats["datagrams_lost"]
        self.assertTrue(await until(
            lambda: self.dropped(b)["unread"] + self.WAITING + 1 >= arrived),
            f"{self.dropped(b)} of {arrived}")

    async def test_a_bot_that_never_reads_datagrams_keeps_the_newest(self):
        a, a_id, _, b, b_id, b_events = await self.pair()
        a_conn, b_conn = self.conn_of(a_id), self.conn_of(b_id)
        flood = 60_000
        await self.flood(a, a_conn, lambda seq: a.send_datagram(voice(seq)), flood)
        a.send_datagram(MARKER_DATAGRAM)
        a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": "after the flood"}})
        await self.until_all_but_the_waiting_dropped(b, b_conn)
        got = await self.datagrams_until_marker(b.datagrams())
        self.assertLessEqual(len(got), self.WAITING + 1)
        unread, lost = await self.assert_unread_accounted(b, b_conn, got)
        self.assertEqual(self.dropped(b), counts(unread=unread))
        if lost == 0:
            self.assertEqual(sequence_of(got[-2].data), flood - 1)
        seen = await self.events_until(b_events, "MessageReceived")
        self.assertEqual(seen[-1]["MessageReceived"]["message"], "after the flood")
        self.assert_same_session(b, b_id, seen)

    async def test_unreliable_socket_messages_are_bounded_reliable_ones_kept(self):
        a, a_id, _, b, b_id, b_events = await self.pair()
        a_conn, b_conn = self.conn_of(a_id), self.conn_of(b_id)
        unreliable = a.create_socket(b_id, VeskSocketType.Unreliable)
        reliable = a.create_socket(b_id)
        kept = [b"first" * 1000, b"second" * 1000]
        reliable.send(kept[0])
        flood = 5000
        await self.flood(a, a_conn,
                         lambda seq: unreliable.send(seq.to_bytes(4, "big") + bytes(996)), flood)
        reliable.send(kept[1])
        unreliable.send(b"end")
        await self.until_all_but_the_waiting_dropped(b, b_conn)
        got, reliable_got = [], []
        stream = b.sockets()
        while len(reliable_got) < len(kept) or not got or got[-1] != b"end":
            message = await asyncio.wait_for(anext(stream), TIMEOUT)
            if message.socket.info.kind == VeskSocketType.Reliable:
                reliable_got.append(message.data)
            else:
                got.append(message.data)
        self.assertEqual(reliable_got, kept)
        self.assertLessEqual(len(got), self.WAITING + 1)
        stats = self.server.command("stats", conn=b_conn)
        unread = self.dropped(b)["unread"]
        self.assertGreater(unread, 0)
        self.assertLessEqual(unread, stats["datagrams_sent"] - len(got))
        self.assertGreaterEqual(unread,
                                stats["datagrams_sent"] - stats["datagrams_lost"] - len(got))
        # The oldest went: what waited are the newest, in order.
        seqs = [int.from_bytes(m[:4], "big") for m in got[:-1]]
        self.assertEqual(seqs, sorted(seqs))
        if stats["datagrams_lost"] == 0:
            self.assertEqual(seqs[-1], flood - 1)


class UnsentDatagramTest(DroppedDatagramTestCase):
    async def test_a_sender_counts_what_its_connection_could_not_send(self):
        """20,000 datagrams as fast as Python can hand them over: what reached the server and
        what A counts as unsent make up every one sent, for the room's whole life."""
        a, a_id = await self.joined("alice")
        rpcs = a.rpcs()
        await self.events_until(rpcs, "Joined")
        a_conn = self.conn_of(a_id)
        total = 20_000  # of 1000 bytes: loopback takes 200-byte ones as fast as they come
        for seq in range(total):
            a.send_datagram(voice(seq))

        def reached():
            return self.reached_server(a_conn)

        def accounted():
            return reached() + self.dropped(a)["unsent"] == total or a.stats.udp_tx_loss > 0
        self.assertTrue(await until(accounted))
        unsent = self.dropped(a)["unsent"]
        self.assertLessEqual(reached() + unsent, total)
        # Exact as long as no packet was lost on the way (none is, mostly, on loopback).
        if a.stats.udp_tx_loss == 0:
            self.assertEqual(reached() + unsent, total)
        self.assertEqual(self.dropped(a), counts(unsent=unsent))
        # Kept when the connection goes: the room rejoins on a new one.
        await self.moved(a_conn, rpcs)
        self.assertEqual(self.dropped(a), counts(unsent=unsent))


if __name__ == "__main__":
    unittest.main()

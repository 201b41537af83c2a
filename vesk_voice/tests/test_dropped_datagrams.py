"""Bad datagrams on the loopback room server: dropped and counted, never the end of a session."""
import asyncio
import unittest

from vesk_voice import VeskCipher

from test_encrypted_room import MARKER_DATAGRAM, EncryptedRoomTestCase, encoded_tone
from test_room import TIMEOUT

# A valid header (audio, sender 0, no positions), an empty audio map and one stray byte.
STRAY_BYTE = bytes([0x00, 0x01, 0x00, 0x90, 0x80, 0xC1])


class DroppedDatagramTestCase(EncryptedRoomTestCase):
    async def pair(self, a_cipher=None, b_cipher=None):
        return await super().pair(a_cipher, b_cipher)

    def dropped(self, room):
        return room.dump()["dropped_datagrams"]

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
        self.assertEqual(self.dropped(b), {"invalid": 1, "unopenable": 0})
        self.assertEqual(self.dropped(a), {"invalid": 0, "unopenable": 0})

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
        self.assertEqual(self.dropped(b), {"invalid": 1000, "unopenable": 0})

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
        self.assertEqual(self.dropped(b), {"invalid": len(malformed), "unopenable": 0})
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
        self.assertEqual(self.dropped(b), {"invalid": 0, "unopenable": len(sent)})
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
        self.assertEqual(self.dropped(b), {"invalid": 0, "unopenable": 1})
        self.assert_same_session(b, b_id, [])


if __name__ == "__main__":
    unittest.main()

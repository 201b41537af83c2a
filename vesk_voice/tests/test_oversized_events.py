"""Room events larger than a member reads of one value: passed over by the receiver, never the
end of its session."""
import asyncio
import unittest


from test_dropped_datagrams import DroppedDatagramTestCase
from test_encrypted_room import EncryptedRoomTestCase
from test_room import TIMEOUT

BOUND = 1048576  # what a member's reader holds of one room-stream value
TWO_MIB = 2 * 1024 * 1024


class OversizedEventTestCase(DroppedDatagramTestCase):
    async def pair(self, a_cipher=None, b_cipher=None, a_data=None, b_data=None):
        return await EncryptedRoomTestCase.pair(self, a_cipher, b_cipher, a_data, b_data)

    def dropped_events(self, room):
        return room.dump()["dropped_events"]

    async def message_after(self, a, b_id, b_events, text):
        """Every event B sees up to a message A sends now, which must arrive."""
        a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": text}})
        seen = await self.events_until(b_events, "MessageReceived")
        self.assertEqual(seen[-1]["MessageReceived"]["message"], text)
        return seen[:-1]


class ReceivedTest(OversizedEventTestCase):
    async def test_too_large_events_are_passed_over_and_the_peers_still_reported(self):
        a, a_id, _, b, b_id, b_events = await self.pair()
        conn = self.conn_of(b_id)
        big_bin = {"$bin": "ab" * TWO_MIB}
        events = [
            # User data alone too large: the peer is still reported, without it.
            {"PeerChanged": {"peer_id": a_id, "user_data": big_bin}},
            {"PeerJoined": {"peer_id": 4242, "user_data": [1] * (BOUND + 10)}},
            # Anything else too large is lost as a whole.
            {"MessageReceived": {"sender_peer_id": a_id, "message": big_bin}},
            {"PeerChanged": {"peer_id": a_id, "tags": ["t" * TWO_MIB]}},
        ]
        for event in events:
            # Megabytes of JSON for the server to read: more time than a small command.
            reply = self.server.command("room_event", timeout=3 * TIMEOUT, conn=conn, event=event)
            self.assertTrue(reply["ok"])
        seen = await self.message_after(a, b_id, b_events, "after")
        self.assertEqual(seen, [{"PeerChanged": {"peer_id": a_id}},
                                {"PeerJoined": {"peer_id": 4242}}])
        self.assert_same_session(b, b_id, seen)
        self.assertEqual(self.dropped_events(b), 4)
        self.assertEqual(self.dropped_events(a), 0)

    async def test_the_largest_event_a_member_reads_arrives_whole(self):
        a, a_id, _, b, b_id, b_events = await self.pair()
        # {"MessageReceived": {"sender_peer_id": a_id, "message": bin32}}: 47 bytes around the
        # payload with a one-byte peer id.
        self.assertLess(a_id, 128)
        payload = bytes(range(256)) * ((BOUND - 47) // 256) + b"\x07" * ((BOUND - 47) % 256)
        self.server.command("room_event", timeout=3 * TIMEOUT, conn=self.conn_of(b_id),
                            event={"MessageReceived": {"sender_peer_id": a_id,
                                                       "message": {"$bin": payload.hex()}}})
        got = await self.next_event(b_events, "MessageReceived")
        self.assertEqual(bytes(got["message"]), payload)
        self.assertEqual(self.dropped_events(b), 0)


if __name__ == "__main__":
    unittest.main()

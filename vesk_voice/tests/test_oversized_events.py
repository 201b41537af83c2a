"""Room events larger than a member reads of one value: passed over by the receiver, never the
end of its session, and refused on the sending side before anything is sent."""
import asyncio
import unittest

from vesk_voice import VeskCipher, VeskError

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


class SentTest(OversizedEventTestCase):
    """The largest data whose relaying event a member still reads goes out and arrives; one
    byte more raises at the call. The sizes are those of a long string (str32 when packed, a
    bin32 on the wire) in each event, with a cipher's largest seal added when one is bound."""
    # Bytes of each event around the string, counting a 32-bit peer id.
    CHANGE_SELF, SEND_MESSAGE, JOIN = 47, 56, 46
    SEALED_USER_DATA, SEALED_MESSAGE = 69, 35

    async def check_calls(self, cipher):
        a, a_id, _, b, b_id, b_events = await self.pair(VeskCipher("pw") if cipher else None,
                                                        VeskCipher("pw") if cipher else None)
        user_data_len = BOUND - self.CHANGE_SELF - (self.SEALED_USER_DATA if cipher else 0)
        message_len = BOUND - self.SEND_MESSAGE - (self.SEALED_MESSAGE if cipher else 0)
        too_large = {
            "ChangeSelf": {"ChangeSelf": {"user_data": "u" * (user_data_len + 1)}},
            "SendMessage": {"SendMessage": {"peer_ids": [b_id],
                                            "message": "m" * (message_len + 1)}},
        }
        for name, call in too_large.items():
            with self.assertRaisesRegex(VeskError, "too large: the other members would "
                                        "receive it in [0-9]+ bytes, more than the 1048576"):
                a.send_rpc(call)
        a.send_rpc({"ChangeSelf": {"user_data": "u" * user_data_len}})
        changed = await self.next_event(b_events, "PeerChanged")
        self.assertEqual(changed, {"peer_id": a_id, "user_data": "u" * user_data_len})
        seen = await self.message_after(a, b_id, b_events, "m" * message_len)
        self.assertEqual(seen, [])  # nothing of the refused calls went out
        self.assert_same_session(b, b_id, seen)
        self.assertEqual((self.dropped_events(a), self.dropped_events(b)), (0, 0))

    async def test_calls_without_a_cipher(self):
        await self.check_calls(cipher=False)

    async def test_calls_with_a_cipher(self):
        await self.check_calls(cipher=True)

    async def test_join_with_user_data(self):
        for cipher in (False, True):
            with self.subTest(cipher=cipher):
                self.room_name = f"join-user-data-{cipher}"
                make = (lambda: VeskCipher("pw")) if cipher else (lambda: None)
                length = BOUND - self.JOIN - (self.SEALED_USER_DATA if cipher else 0)
                with self.assertRaisesRegex(VeskError, "^user data too large: "):
                    self.join("carol", make(), "c" * (length + 1))
                a, a_id, a_events, b, b_id, _ = await self.pair(
                    make(), make(), b_data="c" * length)
                self.assertEqual(self.user_data_seen[0], "c" * length)
                self.assertEqual(self.dropped_events(a), 0)


if __name__ == "__main__":
    unittest.main()

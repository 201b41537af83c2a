"""End-to-end encryption in rooms: two clients on the loopback room server with VeskCipher."""
import asyncio
import gc
import math
import os
import subprocess
import sys
import textwrap
import unittest

from vesk_voice import (VeskAudioDecoderConfig, VeskAudioEncoderConfig, VeskCipher,
                        VeskConnectionPool, VeskCryptoPeerStatus, VeskDecoder, VeskEncoder,
                        VeskError)

from test_room import TIMEOUT, RoomTestCase

RATE = 48000
FRAME = 960  # 20 ms
# The marker in front of encrypted user data and messages.
ENVELOPE_MARKER = b"VESK\x01Zal"


def tone(freq, n, amp=0.4):
    return [amp * math.sin(2 * math.pi * freq * i / RATE) for i in range(n)]


def tone_power(x, freq):
    """Goertzel power of one frequency: a sine of amplitude A gives about A^2 / 4."""
    coeff = 2 * math.cos(2 * math.pi * freq / RATE)
    s1 = s2 = 0.0
    for v in x:
        s1, s2 = v + coeff * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (len(x) ** 2)


def encoded_tone(frames, freq=440):
    """Voice datagrams (sender 0, stamped by the room) of a tone, with their Opus packets."""
    encoder = VeskEncoder(VeskAudioEncoderConfig.voice_mono(RATE))
    out = []
    samples = tone(freq, FRAME * frames)
    for k in range(0, len(samples), FRAME):
        encoder.push(samples[k:k + FRAME])
        while (popped := encoder.pop()) is not None:
            out.append(popped[0])
    return out


# A media datagram (prefix 0, kind 0, sender 0, one position): a header only, which the cipher
# passes unencrypted, so it marks the end of what a peer sent before it.
MARKER_DATAGRAM = bytes([0x00, 0x00, 0x00, 0x91, 0x91, 0x00])


class EncryptedRoomTestCase(RoomTestCase):
    def join(self, uid, cipher=None, user_data=None):
        return super().join(uid, cipher=cipher, user_data=user_data)

    async def joined(self, uid, cipher=None, user_data=None):
        return await super().joined(uid, cipher=cipher, user_data=user_data)

    async def pair(self, a_cipher, b_cipher, a_data=None, b_data=None):
        """A joins, then B; returns (a, a_id, a_events, b, b_id, b_events) once each has seen
        the other's user data (PeerJoined, which the cipher judges on its way in)."""
        a, a_id = await self.joined("alice", a_cipher, a_data)
        a_events = a.rpcs()
        b = self.join("bob", b_cipher, b_data)
        b_events = b.rpcs()
        b_id, _, _ = await asyncio.wait_for(b.joined(), TIMEOUT)
        seen_by_a = await self.next_event(a_events, "PeerJoined")
        self.assertEqual(seen_by_a["peer_id"], b_id)
        seen_by_b = await self.next_event(b_events, "PeerJoined")
        self.assertEqual(seen_by_b["peer_id"], a_id)
        self.user_data_seen = (seen_by_a.get("user_data"), seen_by_b.get("user_data"))
        return a, a_id, a_events, b, b_id, b_events

    def conn_of(self, peer_id):
        state = self.server.command("room_state")
        return [p["conn"] for r in state["rooms"] if r["room_id"] == self.room_name
                for p in r["peers"] if p["peer_id"] == peer_id][0]

    async def next_name(self, stream):
        """The name of the very next event of `stream`."""
        return next(iter(await asyncio.wait_for(anext(stream), TIMEOUT)))

    async def datagrams_until_marker(self, stream):
        """What B's stream delivers up to and including the plain marker datagram."""
        got = []
        while True:
            item = await asyncio.wait_for(anext(stream), TIMEOUT)
            got.append(item)
            if item.data[1] == 0x00:
                return got

    async def opened_by(self, receiver, receiver_events, sender, sender_id):
        """How many of 20 voice datagrams from `sender` the receiver opens. The receiver learns
        a key from a room event, so a round that falls short is repeated after its next event,
        until all open or none comes within TIMEOUT."""
        stream = receiver.datagrams()
        sent = encoded_tone(20)
        while True:
            for data in sent:
                sender.send_datagram(data)
            sender.send_datagram(MARKER_DATAGRAM)
            got = await self.datagrams_until_marker(stream)
            opened = sum(1 for d in got if d.data[1] == 0x01 and d.peer_id == sender_id)
            if opened == len(sent):
                return opened
            try:
                await asyncio.wait_for(anext(receiver_events), TIMEOUT)
            except TimeoutError:
                return opened


class SamePasswordTest(EncryptedRoomTestCase):
    async def test_status_voice_messages_and_user_data(self):
        a_cipher, b_cipher = VeskCipher("correct hörse"), VeskCipher("correct hörse".encode())
        a, a_id, a_events, b, b_id, b_events = await self.pair(
            a_cipher, b_cipher, a_data={"name": "alice-secret-name"}, b_data={"name": "bob"})
        # The user data arrives decrypted, and each judges the other as encrypted.
        self.assertEqual(self.user_data_seen, ({"name": "bob"}, {"name": "alice-secret-name"}))
        self.assertEqual(a_cipher.peer_status(b_id), VeskCryptoPeerStatus.Encrypted)
        self.assertEqual(b_cipher.peer_status(a_id), VeskCryptoPeerStatus.Encrypted)
        self.assertEqual(a_cipher.peer_status(9999), VeskCryptoPeerStatus.Unknown)

        # Voice: B gets A's datagrams decrypted, and they decode to the tone A spoke.
        sent = encoded_tone(50)
        stream = b.datagrams()
        for data in sent:
            a.send_datagram(data)
        got = [await asyncio.wait_for(anext(stream), TIMEOUT) for _ in sent]
        decoder = VeskDecoder(VeskAudioDecoderConfig(RATE, False))
        heard = []
        for data, item in zip(sent, got):
            self.assertEqual(item.peer_id, a_id)
            self.assertEqual(item.data[2], a_id)  # stamped before it was encrypted
            self.assertEqual(item.data[3:], data[3:])
            decoder.push(item.data)
            heard.extend(decoder.pop(FRAME)[0])
        heard = heard[len(heard) // 2:]  # past the jitter buffer's start
        self.assertGreater(tone_power(heard, 440), 0.01)
        self.assertGreater(tone_power(heard, 440), 100 * tone_power(heard, 1000))

        # Messages both ways.
        a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": {"text": "psst"}}})
        self.assertEqual(await self.next_event(b_events, "MessageReceived"),
                         {"message": {"text": "psst"}, "sender_peer_id": a_id})
        b.send_rpc({"SendMessage": {"peer_ids": [a_id], "message": [1, "two"]}})
        self.assertEqual(await self.next_event(a_events, "MessageReceived"),
                         {"message": [1, "two"], "sender_peer_id": b_id})

        # What the server saw of A: only ciphertext.
        record = self.server.command("room_record", conn=self.conn_of(a_id))
        hello = bytes.fromhex(record["hello"])
        self.assertIn(ENVELOPE_MARKER, hello)
        self.assertNotIn(b"alice-secret-name", hello)
        raw_calls = [bytes.fromhex(c["raw"]) for c in record["calls"]]
        message_calls = [c for c in raw_calls if b"SendMessage" in c]
        self.assertEqual(len(message_calls), 1)
        self.assertIn(ENVELOPE_MARKER, message_calls[0])
        self.assertNotIn(b"psst", message_calls[0])
        recorded = [bytes.fromhex(d) for d in record["datagrams"]]
        audio = [d for d in recorded if len(d) > 1 and d[1] == 0x01]
        self.assertEqual(len(audio), len(sent))
        for data, wire in zip(sent, audio):
            self.assertNotIn(data[-16:], wire)  # the tail of the Opus packet
            self.assertEqual(wire[1:3], bytes([0x01, a_id]))  # kind and sender stay readable

    async def test_replayed_datagram_is_dropped(self):
        a, a_id, _, b, b_id, _ = await self.pair(VeskCipher("pw"), VeskCipher("pw"))
        stream = b.datagrams()
        a.send_datagram(encoded_tone(1)[0])
        first = await asyncio.wait_for(anext(stream), TIMEOUT)
        # The server replays A's sealed datagram to B: it does not reach B's stream again.
        wire = [bytes.fromhex(d) for d in
                self.server.command("room_record", conn=self.conn_of(a_id))["datagrams"]]
        sealed = [d for d in wire if len(d) > 1 and d[1] == 0x01][-1]
        self.server.command("room_datagram", conn=self.conn_of(b_id), data=sealed[1:].hex())
        a.send_datagram(MARKER_DATAGRAM)
        after = await self.datagrams_until_marker(stream)
        self.assertEqual([d.data[1] for d in after], [0x00])
        self.assertEqual(first.data[1], 0x01)


class LongerSenderFormTest(EncryptedRoomTestCase):
    async def test_own_sender_in_a_longer_form_still_opens(self):
        # The server relays a datagram with the sender written anew in its smallest form; the
        # sealed header is authenticated, so it has to leave in that form already.
        a, a_id, _, b, _, _ = await self.pair(VeskCipher("pw"), VeskCipher("pw"))
        self.assertLess(a_id, 0x80)  # a positive fixint in its smallest form
        forms = [b"\xcc" + a_id.to_bytes(1, "big"), b"\xcd" + a_id.to_bytes(2, "big"),
                 b"\xce" + a_id.to_bytes(4, "big"), b"\xcf" + a_id.to_bytes(8, "big"),
                 b"\xd2" + a_id.to_bytes(4, "big")]
        voices = encoded_tone(len(forms))
        stream = b.datagrams()
        for form, voice in zip(forms, voices):
            self.assertEqual(voice[1:3], b"\x01\x00")  # kind 1, sender 0
            a.send_datagram(voice[:2] + form + voice[3:])
        a.send_datagram(MARKER_DATAGRAM)
        got = await self.datagrams_until_marker(stream)
        self.assertEqual([item.data[1:] for item in got[:-1]],
                         [bytes([0x01, a_id]) + voice[3:] for voice in voices])
        self.assertEqual([item.peer_id for item in got], [a_id] * (len(forms) + 1))


class ReceivedDatagramTest(EncryptedRoomTestCase):
    async def test_a_received_datagram_decodes_as_its_bytes(self):
        # Opened on the way in: the object's parsed form is what the room client read after
        # opening, its bytes are parsed again by the decoder; both must give the same sound.
        a, a_id, _, b, _, _ = await self.pair(VeskCipher("pw"), VeskCipher("pw"))
        stream = b.datagrams()
        sent = encoded_tone(50)
        for data in sent:
            a.send_datagram(data)
        got = [await asyncio.wait_for(anext(stream), TIMEOUT) for _ in sent]
        by_object = VeskDecoder(VeskAudioDecoderConfig(RATE, False))
        by_bytes = VeskDecoder(VeskAudioDecoderConfig(RATE, False))
        heard_object, heard_bytes = [], []
        for item in got:
            self.assertEqual(by_object.push(item), by_bytes.push(item.data))
            heard_object.extend(by_object.pop(FRAME)[0])
            heard_bytes.extend(by_bytes.pop(FRAME)[0])
        self.assertEqual(heard_object, heard_bytes)
        self.assertEqual((by_object.peer_id, by_object.ssrc_id), (a_id, got[0].ssrc_id))
        self.assertEqual((by_object.peer_id, by_object.ssrc_id),
                         (by_bytes.peer_id, by_bytes.ssrc_id))
        heard = heard_object[len(heard_object) // 2:]  # past the jitter buffer's start
        self.assertGreater(tone_power(heard, 440), 0.01)


class MismatchTest(EncryptedRoomTestCase):
    async def test_different_passwords_give_mismatch_and_no_voice(self):
        a_cipher, b_cipher = VeskCipher("one"), VeskCipher("two")
        a, a_id, a_events, b, b_id, b_events = await self.pair(
            a_cipher, b_cipher, a_data={"n": 1}, b_data={"n": 2})
        self.assertEqual(a_cipher.peer_status(b_id), VeskCryptoPeerStatus.PasswordMismatch)
        self.assertEqual(b_cipher.peer_status(a_id), VeskCryptoPeerStatus.PasswordMismatch)
        # Undecryptable user data reaches the application as empty binary data.
        self.assertEqual(self.user_data_seen, ([], []))
        stream = b.datagrams()
        for data in encoded_tone(5):
            a.send_datagram(data)
        a.send_datagram(MARKER_DATAGRAM)
        got = await self.datagrams_until_marker(stream)
        self.assertEqual([d.data[1] for d in got], [0x00])  # no voice, only the marker
        # A message that B cannot open is dropped: the event queued after it comes next.
        a.send_rpc({"SendMessage": {"peer_ids": [b_id], "message": "hidden"}})
        relayed = await asyncio.to_thread(
            self.server.wait_event, "room_call", TIMEOUT,
            lambda e: e.get("peer_id") == a_id and "SendMessage" in e.get("call", {}))
        self.assertIsNotNone(relayed)
        self.server.command("room_event", conn=self.conn_of(b_id),
                            event={"PeerLeft": {"peer_id": 4242}})
        self.assertEqual(await self.next_name(b_events), "PeerLeft")

    async def test_set_password_to_match_reveals_the_peer_once(self):
        a_cipher, b_cipher = VeskCipher("one"), VeskCipher("two")
        a, a_id, a_events, b, b_id, b_events = await self.pair(
            a_cipher, b_cipher, a_data={"who": "alice"}, b_data={"who": "bob"})
        self.assertEqual(b_cipher.peer_status(a_id), VeskCryptoPeerStatus.PasswordMismatch)
        b_cipher.set_password("one")
        # B's stored copy of A's user data opens now: one PeerChanged with it...
        changed = await self.next_event(b_events, "PeerChanged")
        self.assertEqual(changed, {"peer_id": a_id, "user_data": {"who": "alice"}})
        self.assertEqual(b_cipher.peer_status(a_id), VeskCryptoPeerStatus.Encrypted)
        # ...and B re-sends its own user data under the new key, which A can read.
        changed = await self.next_event(a_events, "PeerChanged")
        self.assertEqual(changed, {"peer_id": b_id, "user_data": {"who": "bob"}})
        self.assertEqual(a_cipher.peer_status(b_id), VeskCryptoPeerStatus.Encrypted)
        # Exactly one update on B's side: the next event is the marker sent now.
        self.server.command("room_event", conn=self.conn_of(b_id),
                            event={"PeerLeft": {"peer_id": 4242}})
        self.assertEqual(await self.next_name(b_events), "PeerLeft")
        # Voice flows now.
        stream = b.datagrams()
        a.send_datagram(encoded_tone(1)[0])
        self.assertEqual((await asyncio.wait_for(anext(stream), TIMEOUT)).data[1], 0x01)


class OneSidedTest(EncryptedRoomTestCase):
    async def test_cipher_on_one_side_only(self):
        cases = [("no cipher", None), ("cipher without password", VeskCipher())]
        for label, b_cipher in cases:
            with self.subTest(label):
                self.room_name = f"one-sided-{len(label)}"
                a_cipher = VeskCipher("pw")
                a, a_id, a_events, b, b_id, b_events = await self.pair(
                    a_cipher, b_cipher, a_data={"x": 1}, b_data={"y": 2})
                # A refuses B's plain user data and B cannot read A's.
                self.assertEqual(a_cipher.peer_status(b_id),
                                 VeskCryptoPeerStatus.PasswordMismatch)
                self.assertEqual(self.user_data_seen[0], [])
                if b_cipher is None:
                    self.assertNotEqual(self.user_data_seen[1], {"x": 1})  # raw ciphertext
                else:
                    self.assertEqual(self.user_data_seen[1], [])
                    self.assertEqual(b_cipher.peer_status(a_id),
                                     VeskCryptoPeerStatus.PasswordMismatch)
                # B's plain voice does not reach A.
                stream = a.datagrams()
                for data in encoded_tone(3):
                    b.send_datagram(data)
                b.send_datagram(MARKER_DATAGRAM)
                got = await self.datagrams_until_marker(stream)
                self.assertEqual([d.data[1] for d in got], [0x00])
                a.close()
                b.close()

    async def test_cipher_without_password_talks_to_plain_peers(self):
        a_cipher, b_cipher = VeskCipher(), VeskCipher(None)
        a, a_id, _, b, b_id, _ = await self.pair(a_cipher, b_cipher, a_data={"x": 1})
        self.assertEqual(self.user_data_seen[1], {"x": 1})
        self.assertEqual(b_cipher.peer_status(a_id), VeskCryptoPeerStatus.Unencrypted)
        stream = b.datagrams()
        sent = encoded_tone(1)[0]
        a.send_datagram(sent)
        self.assertEqual((await asyncio.wait_for(anext(stream), TIMEOUT)).data[3:], sent[3:])


class PasswordChangeWhileJoiningTest(EncryptedRoomTestCase):
    """A new password (and with it a new own key) set while the room connects: the hello
    already carries user data sealed under the old key, yet the peers open what comes next."""

    # The server holds its answer this long after the hello: time for set_password (PBKDF2).
    HOLD = {"delay_ms": 3000}

    async def hello_then_set_password(self, cipher, seen_conns):
        """Waits for the server to hold a hello from a new connection, then sets the password
        (the same one: a new own key all the same)."""
        hello = await asyncio.to_thread(self.server.wait_event, "room_hello", TIMEOUT,
                                        lambda e: e.get("conn") not in seen_conns)
        self.assertIsNotNone(hello)
        cipher.set_password("pw")

    async def test_first_join(self):
        try:
            a, a_id = await self.joined("alice", VeskCipher("pw"))
            a_events = a.rpcs()
            self.assertTrue(self.server.command("room_script", behaviours=[self.HOLD])["ok"])
            # Asked before bob joins: a command's wait passes over the events before its reply.
            seen = {self.conn_of(a_id)}
            b_cipher = VeskCipher("pw")
            b = self.join("bob", b_cipher)
            await self.hello_then_set_password(b_cipher, seen)
            self.assertIsNone(b.own_peer_id)  # still joining
            b_id, _, _ = await asyncio.wait_for(b.joined(), TIMEOUT)
            self.assertEqual(await self.opened_by(a, a_events, b, b_id), 20)
        finally:
            self.server.command("room_script_clear")

    async def test_rejoin(self):
        try:
            a, a_id = await self.joined("alice", VeskCipher("pw"))
            a_events = a.rpcs()
            b_cipher = VeskCipher("pw")
            b = self.join("bob", b_cipher)
            b_events = b.rpcs()
            first_id = (await self.next_event(b_events, "Joined"))["own_peer_id"]
            first_conn = self.conn_of(first_id)
            seen = {self.conn_of(a_id), first_conn}
            self.assertTrue(self.server.command("room_script", behaviours=[self.HOLD])["ok"])
            self.assertTrue(self.server.command("close", conn=first_conn, code=0,
                                                reason="moved")["ok"])
            await self.hello_then_set_password(b_cipher, seen)
            b_id = (await self.next_event(b_events, "Joined"))["own_peer_id"]
            self.assertEqual(await self.opened_by(a, a_events, b, b_id), 20)
        finally:
            self.server.command("room_script_clear")


class ServerStatusEventTest(EncryptedRoomTestCase):
    async def test_a_status_event_from_the_server_leaves_the_peer_keys(self):
        a_cipher = VeskCipher("pw")
        a, a_id, a_events, b, b_id, _ = await self.pair(a_cipher, VeskCipher("pw"))
        status = {"message": "", "status": "joined"}
        self.assertTrue(self.server.command("room_event", conn=self.conn_of(a_id),
                                            event={"RoomStatusChanged": status})["ok"])
        # The program gets it as it came; A's cipher still knows B, and opens B's voice.
        self.assertEqual(await self.next_event(a_events, "RoomStatusChanged"), status)
        self.assertEqual(a_cipher.peer_status(b_id), VeskCryptoPeerStatus.Encrypted)
        stream = a.datagrams()
        sent = encoded_tone(5)
        for data in sent:
            b.send_datagram(data)
        b.send_datagram(MARKER_DATAGRAM)
        got = await self.datagrams_until_marker(stream)
        self.assertEqual([d.peer_id for d in got if d.data[1] == 0x01], [b_id] * len(sent))


class CipherArgumentsTest(EncryptedRoomTestCase):
    async def test_a_cipher_binds_once(self):
        cipher = VeskCipher("pw")
        room = self.join("alice", cipher)
        self.assertTrue(room.dump()["cipher"])
        self.assertFalse(self.join("carol").dump()["cipher"])

        def refused():
            with self.assertRaises(VeskError) as caught:
                self.join("bob", cipher)
            self.assertEqual(str(caught.exception), "cipher is already bound to another room")
        refused()
        room.close()
        del room
        gc.collect()
        refused()

    async def test_failed_join_leaves_the_cipher_unbound(self):
        with self.assertRaises(TypeError) as caught:
            self.join("alice", "not a cipher")
        self.assertEqual(str(caught.exception), "'str' object is not an instance of 'VeskCipher'")
        self.assertEqual(caught.exception.__notes__, ["while processing 'cipher'"])
        cipher = VeskCipher("pw")
        with self.assertRaises(VeskError):  # an invalid gateway: no room, the cipher stays free
            self.pool.join_room("http://[bad", token="t", cipher=cipher)
        self.pool.shutdown()
        with self.assertRaises(VeskError):
            self.join("alice", cipher)
        self.pool = VeskConnectionPool()
        room = self.join("alice", cipher)
        self.assertTrue(room.dump()["cipher"])

    async def test_send_datagram_errors_with_a_cipher(self):
        for label, cipher in (("password", VeskCipher("pw")), ("no password", VeskCipher())):
            room, _ = await self.joined("alice", cipher)
            for data in (b"", b"\x40", b"\xc0\x00"):
                with self.subTest(label, data=data):
                    with self.assertRaises(VeskError) as caught:
                        room.send_datagram(data)
                    self.assertEqual(str(caught.exception), "invalid format")
            room.close()

    async def test_media_datagram_more_than_its_header_is_refused_with_a_password(self):
        # Kind 0 passes the cipher unsealed: what follows its header would cross in clear.
        trailing = MARKER_DATAGRAM + b"secret"
        unreadable = bytes([0x00, 0x00, 0xc1, 0x73])  # 0xc1: no MessagePack value
        socket = bytes([0x00, 0x02, 0x01, 0x00, 0x00]) + b"not end-to-end"  # kind 2
        cases = [
            # cipher, whether a password is set after the join, refused datagrams, sent ones
            (VeskCipher("pw"), None, [trailing, unreadable], [MARKER_DATAGRAM, socket]),
            (VeskCipher(None), "pw", [trailing, unreadable], [MARKER_DATAGRAM, socket]),
            (VeskCipher(None), None, [], [trailing, unreadable, MARKER_DATAGRAM, socket]),
            (None, None, [], [trailing, unreadable, MARKER_DATAGRAM, socket]),
        ]
        for cipher, later, refused, sent in cases:
            room, _ = await self.joined("alice", cipher)
            if later is not None:
                cipher.set_password(later)
            for data in refused:
                with self.subTest(cipher=cipher is not None, later=later, refused=data):
                    with self.assertRaises(VeskError) as caught:
                        room.send_datagram(data)
                    self.assertEqual(str(caught.exception), "invalid format")
            for data in sent:
                with self.subTest(cipher=cipher is not None, later=later, sent=data):
                    room.send_datagram(data)
            room.close()

    async def test_media_datagram_is_refused_also_without_a_session(self):
        # Before the join is through and after the room closed there is no session to send on;
        # the same bytes are refused all the same, not dropped in silence.
        trailing = MARKER_DATAGRAM + b"secret"
        room = self.join("alice", VeskCipher("pw"))
        for when in ("before the join", "after closing"):
            with self.subTest(when):
                with self.assertRaises(VeskError) as caught:
                    room.send_datagram(trailing)
                self.assertEqual(str(caught.exception), "invalid format")
                room.send_datagram(MARKER_DATAGRAM)
            if when == "before the join":
                await asyncio.wait_for(room.joined(), TIMEOUT)
                room.close()

    def test_passwords(self):
        for good in ("", "pässwörd", b"", b"\x00\xff", bytearray(b"ab"), [0, 255], (1, 2), None):
            with self.subTest(password=good):
                cipher = VeskCipher(good)
                self.assertEqual(cipher.peer_status(1), VeskCryptoPeerStatus.Unknown)
                cipher.set_password(good)
        for bad in (123, 1.5, [256], [-1], ["a"], {1: 2}, object()):
            with self.subTest(password=bad):
                with self.assertRaises(TypeError) as caught:
                    VeskCipher(bad)
                self.assertEqual(str(caught.exception), "password must be str or bytes")
                cipher = VeskCipher("keep")
                with self.assertRaises(TypeError):
                    cipher.set_password(bad)
        with self.assertRaises(TypeError):
            VeskCipher("x").set_password()
        with self.assertRaises(OverflowError):
            VeskCipher().peer_status(-1)


class InterpreterExitTest(unittest.TestCase):
    def test_exit_with_encrypted_rooms_open(self):
        # The cipher state outlives the rooms' Python objects in the pool thread's filter and
        # sink; releasing everything at exit, while that thread still runs, must stay quiet.
        script = textwrap.dedent("""
            import asyncio
            from vesk_voice import VeskCipher, VeskConnectionPool
            from room_server import LOOPBACK_PARAMETERS, RoomServer
            server = RoomServer()
            pool = VeskConnectionPool()
            ciphers = [VeskCipher("pw"), VeskCipher("pw")]
            rooms = []
            async def main():
                for uid, cipher in zip(("a", "b"), ciphers):
                    room = pool.join_room("127.0.0.1:1", token=server.token(uid, "r"),
                                          room_name="r", parameters=LOOPBACK_PARAMETERS,
                                          cipher=cipher)
                    await asyncio.wait_for(room.joined(), 10)
                    rooms.append(room)
                asyncio.ensure_future(anext(rooms[1].datagrams()))
                ciphers[1].set_password("other")  # re-sends the own user data
                for seq in range(20):
                    rooms[0].send_datagram(bytes([0, 1, 0, 0x91, 0x90, 0x80]))
                await asyncio.sleep(0.05)
            asyncio.run(main())
            server.stop()
            print("exiting", flush=True)
        """)
        done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                              capture_output=True, text=True, timeout=60, env=os.environ)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "exiting\n")


if __name__ == "__main__":
    unittest.main()

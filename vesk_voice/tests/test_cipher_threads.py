"""VeskCipher with other Python threads: the key derivation lets them run, and a password
change that overlaps other calls or a room's traffic leaves the cipher with one password's
keys."""
import asyncio
import os
import subprocess
import sys
import textwrap
import threading
import time
import unittest

from vesk_voice import VeskCipher, VeskCryptoPeerStatus

from test_encrypted_room import MARKER_DATAGRAM, EncryptedRoomTestCase, encoded_tone
from test_room import TIMEOUT
from test_dropped_datagrams import until
from ticker import MIN_TICKS_INSIDE, Ticker


class Sender:
    """A thread that sends the datagrams `pick(n)` (n counting from 0) through `room` every 2 ms
    until stopped, noting when each call returned and what it raised."""

    def __init__(self, room, pick):
        self.sent_at = []
        self.failures = []
        self._stop = threading.Event()

        def send():
            try:
                while not self._stop.is_set():
                    room.send_datagram(pick(len(self.sent_at)))
                    self.sent_at.append(time.perf_counter())
                    time.sleep(0.002)
            except BaseException as exc:
                self.failures.append(exc)
        self._thread = threading.Thread(target=send)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()

    def inside(self, start, end):
        """Calls that returned in the middle half of [start, end], as the ticker counts."""
        quarter = (end - start) / 4
        return sum(1 for t in list(self.sent_at) if start + quarter < t < end - quarter)


class DerivationLetsThreadsRunTest(unittest.TestCase):
    def test_another_thread_ticks_during_the_derivation(self):
        cipher = VeskCipher()
        calls = [
            ("VeskCipher(password)", lambda: VeskCipher("correct horse")),
            ("set_password", lambda: cipher.set_password(b"battery staple")),
        ]
        with Ticker() as ticker:
            for label, call in calls:
                with self.subTest(label):
                    _, inside = ticker.during(call)
                    self.assertGreaterEqual(inside, MIN_TICKS_INSIDE)
        self.assertIsNone(ticker.error)

    def test_exit_while_a_daemon_thread_derives(self):
        # The deriving thread asks for the interpreter lock back while the interpreter
        # finalizes, which ends that thread where it asks: the process exits as usual.
        script = textwrap.dedent("""
            import sys, threading, time
            from vesk_voice import VeskCipher
            import slow_finalization
            cipher = VeskCipher()
            started = threading.Event()
            def derive():
                started.set()
                while True:
                    cipher.set_password("pw")
                    VeskCipher("pw")
            threading.Thread(target=derive, daemon=True).start()
            started.wait()
            time.sleep(0.05)
            print("exiting", flush=True)
        """)
        done = subprocess.run([sys.executable, "-X", "faulthandler", "-c", script],
                              capture_output=True, text=True, timeout=120, env=os.environ)
        self.assertEqual((done.returncode, done.stdout), (0, "exiting\n"), done.stderr)


class PasswordRaceTest(EncryptedRoomTestCase):
    """Carol's cipher changes password while Alice ("a") and Bob ("b") listen."""

    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.cipher = VeskCipher("a")
        self.carol, self.carol_id = await self.joined("carol", self.cipher)
        carol_events = self.carol.rpcs()
        self.peers = {}  # password -> (peer id, datagram stream, event stream, room)
        for uid, password in (("alice", "a"), ("bob", "b")):
            room, peer_id = await self.joined(uid, VeskCipher(password))
            self.peers[password] = (peer_id, room.datagrams(), room.rpcs(), room)
            self.assertEqual((await self.next_event(carol_events, "PeerJoined"))["peer_id"],
                             peer_id)

    def status_of(self, password):
        return self.cipher.peer_status(self.peers[password][0])

    async def voice_opened(self, streams):
        """Carol sends 20 voice datagrams and the marker; how many each stream opened."""
        for data in self.voice:
            self.carol.send_datagram(data)
        self.carol.send_datagram(MARKER_DATAGRAM)
        opened = []
        for stream in streams:
            got = await self.datagrams_until_marker(stream)
            opened.append(sum(1 for d in got if d.data[1] == 0x01))
        return opened

    async def test_racing_calls_leave_one_password_in_force(self):
        self.voice = encoded_tone(20)
        for round_ in range(3):
            barrier = threading.Barrier(2)

            def set_password(password):
                barrier.wait()
                self.cipher.set_password(password)
            threads = [threading.Thread(target=set_password, args=(p,)) for p in ("a", "b")]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            # Carol judges by one password...
            statuses = {p: self.status_of(p) for p in ("a", "b")}
            winner = "a" if statuses["a"] == VeskCryptoPeerStatus.Encrypted else "b"
            loser = "b" if winner == "a" else "a"
            with self.subTest(round=round_, winner=winner):
                self.assertEqual(statuses, {winner: VeskCryptoPeerStatus.Encrypted,
                                            loser: VeskCryptoPeerStatus.PasswordMismatch})
                # ...and seals under the same one: only that password's peer opens her voice,
                # once it has her re-sent user data.
                _, win_stream, win_events, _ = self.peers[winner]
                _, lose_stream, _, _ = self.peers[loser]
                while True:
                    opened, lost = await self.voice_opened([win_stream, lose_stream])
                    self.assertEqual(lost, 0)
                    if opened == len(self.voice):
                        break
                    await asyncio.wait_for(anext(win_events), TIMEOUT)

    async def test_the_call_made_last_wins(self):
        # A derivation that started first and ends last does not undo a change called after it.
        entered = threading.Lock()
        entered.acquire()

        def profile(frame, event, arg):
            if event == "c_call" and getattr(arg, "__name__", "") == "set_password":
                entered.release()

        def first():
            sys.setprofile(profile)
            try:
                self.cipher.set_password("b")
            finally:
                sys.setprofile(None)
        interval = sys.getswitchinterval()
        # The lock changes threads only when released: the first call has drawn its turn and
        # is deriving before this thread makes the second.
        sys.setswitchinterval(60)
        try:
            thread = threading.Thread(target=first)
            thread.start()
            entered.acquire()
            self.cipher.set_password(None)
            thread.join()
        finally:
            sys.setswitchinterval(interval)
        self.assertEqual(self.status_of("b"), VeskCryptoPeerStatus.PasswordMismatch)
        self.assertEqual(self.status_of("a"), VeskCryptoPeerStatus.PasswordMismatch)
        self.cipher.set_password("b")
        self.assertEqual(self.status_of("b"), VeskCryptoPeerStatus.Encrypted)


class PeerKeysDeriveUnlockedTest(EncryptedRoomTestCase):
    """A password change derives the key of every peer whose user data the new password opens;
    it does so with no lock held, so a thread sending datagrams goes on meanwhile, however
    many peers the room has (a sender waiting for the cipher's lock holds the interpreter lock,
    and with it every other Python thread)."""

    # Enough that their keys take far longer than the master key (0.1 s).
    PEERS = 5000
    FIRST_ID = 100_000

    async def test_a_sender_goes_on_while_the_peer_keys_derive(self):
        # Bob's user data, sealed under "pw", as the server relays it to newcomers.
        bob, _ = await self.joined("bob", VeskCipher("pw"), {"name": "bob"})
        state = self.server.command("room_state")
        stored = [p["user_data"] for r in state["rooms"] if r["room_id"] == self.room_name
                  for p in r["peers"]][0]
        sealed = stored[{"c4": 4, "c5": 6, "c6": 10}[stored[:2]]:]  # the bin's bytes
        cipher = VeskCipher("other")
        carol, carol_id = await self.joined("carol", cipher)
        conn = self.conn_of(carol_id)
        # As many peers with that user data: none opens under "other".
        for peer in range(self.FIRST_ID, self.FIRST_ID + self.PEERS):
            event = {"PeerJoined": {"peer_id": peer, "user_data": {"$bin": sealed}}}
            self.assertTrue(self.server.command("room_event", conn=conn, event=event)["ok"])
        last = self.FIRST_ID + self.PEERS - 1
        self.assertTrue(await until(
            lambda: cipher.peer_status(last) == VeskCryptoPeerStatus.PasswordMismatch))

        voice = encoded_tone(1)[0]
        sender = Sender(carol, lambda n: voice)
        try:
            start = time.perf_counter()
            cipher.set_password("pw")  # opens all of them: one key each
            end = time.perf_counter()
        finally:
            sender.stop()
        self.assertEqual(sender.failures, [])
        self.assertGreaterEqual(sender.inside(start, end), MIN_TICKS_INSIDE)
        self.assertEqual(cipher.peer_status(last), VeskCryptoPeerStatus.Encrypted)
        self.assertEqual(cipher.peer_status(self.FIRST_ID), VeskCryptoPeerStatus.Encrypted)


class TrafficDuringPasswordChangeTest(EncryptedRoomTestCase):
    async def test_each_datagram_opens_whole_or_is_counted_unopenable(self):
        a_cipher = VeskCipher("pw")
        a, a_id, _, b, _, b_events = await self.pair(a_cipher, VeskCipher("pw"))
        stream = b.datagrams()
        voice = encoded_tone(50)
        sender = Sender(a, lambda n: voice[n % len(voice)])
        inside = 0
        try:
            for password in ("other", "pw", "other", "pw"):
                start = time.perf_counter()
                a_cipher.set_password(password)
                end = time.perf_counter()
                inside += sender.inside(start, end)
        finally:
            sender.stop()
        self.assertEqual(sender.failures, [])
        self.assertGreaterEqual(inside, MIN_TICKS_INSIDE)  # sent while the keys changed

        a.send_datagram(MARKER_DATAGRAM)
        got = await self.datagrams_until_marker(stream)
        opened = [d for d in got if d.data[1] == 0x01]
        bodies = {data[3:] for data in voice}
        for d in opened:
            self.assertEqual((d.peer_id, d.data[2]), (a_id, a_id))
            self.assertIn(d.data[3:], bodies)
        dropped = b.dump()["dropped_datagrams"]
        self.assertEqual(dropped["invalid"], 0)
        self.assertGreater(dropped["unopenable"], 0)  # sealed under "other"
        self.assertGreater(len(opened), 0)
        self.assertEqual(len(opened) + dropped["unopenable"], len(sender.sent_at))
        # Under "pw" again, once B has A's re-sent user data, all of A's voice opens.
        self.assertEqual(await self.opened_by(b, b_events, a, a_id), 20)


if __name__ == "__main__":
    unittest.main()

"""What a program writes just before it lets go of its pool arrives: leaving `async with`,
shutdown(), releasing the pool, returning from the program and the interpreter's exit wait
while the server answers. A server that stopped answering does not hold the end up."""
import asyncio
import gc
import json
import os
import subprocess
import sys
import textwrap
import time
import unittest

from vesk_voice import VeskConnectionPool

from room_server import LOOPBACK_PARAMETERS, RoomServer
from test_room import TIMEOUT, RoomTestCase

# Calls of one packet, of many, and as large as a room relays; a reliable socket message.
CALL_SIZES = (100, 100_000, 1_000_000)
SOCKET_SIZE = 100_000
# The longest the end of a pool waits for a server that answers (kEndLimit).
END_LIMIT = 10.0


def message_text(tag, size):
    head = f"{tag}:{size}:"
    return head + "x" * (size - len(head))


def socket_message(tag):
    head = f"{tag}:".encode()
    return head + b"y" * (SOCKET_SIZE - len(head))


# The sender's part, as a program of its own: joins, writes the last messages and ends, its
# pool held by main ("local": it goes when main returns) or still held when the interpreter
# exits ("global"). With "wait" it says "joined" and waits for a line first. Its own exit hook,
# registered before the module's, runs after it: it tells how long the exit took from the end
# of main. ARGS: token, room, peer id of the listener, tag.
SENDER = textwrap.dedent("""
    import asyncio, atexit, json, sys, time
    ended = []
    atexit.register(lambda: print(f"exit {time.monotonic() - ended[0]:.3f}", flush=True))
    from vesk_voice import VeskConnectionPool
    from room_server import LOOPBACK_PARAMETERS
    from test_last_message import CALL_SIZES, message_text, socket_message
    args = json.loads(sys.argv[1])
    kept = []
    async def main():
        pool = VeskConnectionPool()
        room = pool.join_room("127.0.0.1:1", token=args["token"], room_name=args["room"],
                              parameters=LOOPBACK_PARAMETERS)
        await asyncio.wait_for(room.joined(), 10)
        if args["hold"] == "global":
            kept.extend([pool, room])
        sock = room.create_socket(args["to"])
        if args.get("wait"):
            print("joined", flush=True)
            await asyncio.to_thread(sys.stdin.readline)
        for size in CALL_SIZES:
            room.send_rpc({"SendMessage": {"peer_ids": [args["to"]],
                                           "message": message_text(args["tag"], size)}})
        sock.send(socket_message(args["tag"]))
        ended.append(time.monotonic())
    asyncio.run(main())
""")


def exit_took(out):
    """How long the sender's exit took, from its output."""
    return float(out.split()[-1])


class LastMessageTest(RoomTestCase):
    async def asyncSetUp(self):
        await super().asyncSetUp()
        self.listener, self.listener_id = await self.joined("listener")
        self.rpcs = self.listener.rpcs()
        self.sockets = self.listener.sockets()

    async def assert_arrived(self, tag):
        """The listener gets the calls and the socket message that `tag`'s sender wrote last."""
        async def calls():
            want = {message_text(tag, size) for size in CALL_SIZES}
            async for event in self.rpcs:
                message = event.get("MessageReceived", {}).get("message")
                want.discard(message)
                if not want:
                    return
        async def socket():
            async for received in self.sockets:
                if received.data == socket_message(tag):
                    return
        await asyncio.wait_for(asyncio.gather(calls(), socket()), TIMEOUT)

    async def write_last(self, pool, tag):
        room = pool.join_room("127.0.0.1:1", token=self.server.token(tag, self.room_name),
                              room_name=self.room_name, parameters=LOOPBACK_PARAMETERS)
        await asyncio.wait_for(room.joined(), TIMEOUT)
        sock = room.create_socket(self.listener_id)
        for size in CALL_SIZES:
            room.send_rpc({"SendMessage": {"peer_ids": [self.listener_id],
                                           "message": message_text(tag, size)}})
        sock.send(socket_message(tag))
        return room, sock

    async def test_ending_the_pool_delivers_what_was_written_last(self):
        # The room and its socket are still held when the pool ends, as in a program's block.
        async def leave_with(tag):
            async with VeskConnectionPool() as pool:
                kept = await self.write_last(pool, tag)
            return kept

        async def shut_down(tag):
            pool = VeskConnectionPool()
            kept = await self.write_last(pool, tag)
            pool.shutdown()
            return kept

        async def release(tag):
            pool = VeskConnectionPool()
            kept = await self.write_last(pool, tag)
            del pool
            gc.collect()
            return kept

        for end in (leave_with, shut_down, release):
            for round_ in range(3):
                tag = f"{end.__name__}{round_}"
                with self.subTest(tag):
                    kept = await end(tag)
                    await self.assert_arrived(tag)
                    del kept

    async def test_a_program_that_ends_delivers_what_it_wrote_last(self):
        # "local": the pool goes when the program's main returns; "global": it is still held
        # when the interpreter exits.
        for hold in ("local", "global"):
            tag = f"exit-{hold}"
            with self.subTest(hold):
                args = {"token": self.server.token(tag, self.room_name), "room": self.room_name,
                        "to": self.listener_id, "tag": tag, "hold": hold}
                done = await asyncio.to_thread(
                    subprocess.run, [sys.executable, "-X", "faulthandler", "-c", SENDER,
                                     json.dumps(args)],
                    capture_output=True, text=True, timeout=60, env=os.environ)
                self.assertEqual(done.returncode, 0, done.stderr)
                await self.assert_arrived(tag)


class StoppedServerTest(unittest.IsolatedAsyncioTestCase):
    """The server stops answering (SIGSTOP) with the last messages still on their way."""

    async def asyncSetUp(self):
        self.server = RoomServer()
        self.addCleanup(self.server.stop)

    async def test_shutdown_does_not_wait_for_a_stopped_server(self):
        pool = VeskConnectionPool()
        room = pool.join_room("127.0.0.1:1", token=self.server.token("a", "stopped"),
                              room_name="stopped", parameters=LOOPBACK_PARAMETERS)
        await asyncio.wait_for(room.joined(), TIMEOUT)
        self.server.pause()
        self.addCleanup(self.server.resume)
        for size in CALL_SIZES:
            room.send_rpc({"SendMessage": {"peer_ids": [], "message": message_text("s", size)}})
        started = time.monotonic()
        await asyncio.to_thread(pool.shutdown)
        self.assertLess(time.monotonic() - started, END_LIMIT / 2)

    async def test_a_program_exits_without_waiting_for_a_stopped_server(self):
        for hold in ("local", "global"):
            with self.subTest(hold):
                args = {"token": self.server.token(hold, "stopped"), "room": "stopped",
                        "to": 4242, "tag": hold, "hold": hold, "wait": True}
                proc = await asyncio.create_subprocess_exec(
                    sys.executable, "-c", SENDER, json.dumps(args),
                    stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
                    stderr=asyncio.subprocess.PIPE, env=os.environ)
                try:
                    line = await asyncio.wait_for(proc.stdout.readline(), 3 * TIMEOUT)
                    self.assertEqual(line, b"joined\n")
                    self.server.pause()
                    proc.stdin.write(b"go\n")
                    await proc.stdin.drain()
                    out, err = await asyncio.wait_for(proc.communicate(), 3 * TIMEOUT)
                finally:
                    self.server.resume()
                    if proc.returncode is None:
                        proc.kill()
                        await proc.wait()
                self.assertEqual(proc.returncode, 0, err.decode())
                self.assertLess(exit_took(out.decode()), END_LIMIT / 2)


if __name__ == "__main__":
    unittest.main()

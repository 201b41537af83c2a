"""Subinterpreters that use rooms and are destroyed, while the process and its other
interpreters go on: each interpreter keeps its own types and its own async bridge, and no
thread releases an interpreter's objects without that interpreter."""
import os
import subprocess
import sys
import textwrap
import unittest

# One round inside a fresh subinterpreter: a pool, a joined room with waits still pending, the
# room closed and the pool dropped without a shutdown, so that its thread lets go of the room
# (and the pending waits) after the interpreter is gone.
ROUND = textwrap.dedent("""
    import asyncio
    import vesk_voice
    from vesk_voice import VeskConnectionPool, VeskError
    async def main():
        pool = VeskConnectionPool()
        room = pool.join_room("127.0.0.1:1", token=TOKEN, room_name=NAME, parameters=PARAMETERS)
        peer, _, _ = await asyncio.wait_for(room.joined(), 10)
        rpcs = room.rpcs()
        first = await asyncio.wait_for(anext(rpcs), 10)
        assert "RoomStatusChanged" in first, first
        waits = [asyncio.ensure_future(anext(rpcs)) for _ in range(3)]
        waits.append(asyncio.ensure_future(anext(room.datagrams())))
        await asyncio.sleep(0.05)
        try:
            pool.join_room("no such host", token="t")
        except VeskError:
            pass
        room.close()
        return waits
    waits = asyncio.run(main())
""")

SCRIPT = textwrap.dedent("""
    import asyncio, sys
    import _interpreters
    from room_server import LOOPBACK_PARAMETERS, RoomServer
    import vesk_voice

    def make_config(name):
        config = _interpreters.new_config(name)
        if name == "isolated":
            config.gil = "shared"  # own objects and allocator, one GIL for all
        return config

    config, body = sys.argv[1], sys.argv[2]
    server = RoomServer()
    for round in range(3):
        name = f"{config}{round}"
        interp = _interpreters.create(make_config(config))
        prelude = (f"TOKEN = {server.token('sub', name)!r}\\nNAME = {name!r}\\n"
                   f"PARAMETERS = {LOOPBACK_PARAMETERS!r}\\n")
        failure = _interpreters.run_string(interp, prelude + body)
        if failure is not None:
            raise SystemExit(f"round {round}: {failure.formatted}")
        _interpreters.destroy(interp)

    # The main interpreter's own bridge and types still work afterwards.
    async def main():
        pool = vesk_voice.VeskConnectionPool()
        room = pool.join_room("127.0.0.1:1", token=server.token("main", "main"),
                              room_name="main", parameters=LOOPBACK_PARAMETERS)
        await asyncio.wait_for(room.joined(), 10)
        pool.shutdown()
    asyncio.run(main())
    server.stop()
    print("done", flush=True)
""")


class SubinterpreterTest(unittest.TestCase):
    def test_rooms_in_subinterpreters_that_are_destroyed(self):
        # Legacy subinterpreters share the main allocator; isolated ones have their own.
        for config in ("legacy", "isolated"):
            with self.subTest(config=config):
                done = subprocess.run(
                    [sys.executable, "-X", "faulthandler", "-c", SCRIPT, config, ROUND],
                    capture_output=True, text=True, timeout=180, env=os.environ)
                self.assertEqual(done.returncode, 0, done.stderr[-4000:])
                self.assertEqual(done.stdout, "done\n")


if __name__ == "__main__":
    unittest.main()

"""The README's commands and code as a reader runs them.

"A room of your own" is run step by step, in a folder of its own: the access-key command, the
server command, and the program saved as my_room.py, with its printed line checked. The only
changes are the port (the README's fixed 4433 becomes one the system chooses) and the paths the
reader is told to put their own in for: the interpreter setup named and the checkout's build
become the ones in use. The give-up loop runs against a room server that goes away. Every other
Python block must compile (types.mypy checks their types), every example the README names must
exist and be executable, and an example copied out of the checkout runs with the build named as
the README says.
"""
import ast
import asyncio
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import Any

from vesk_voice import VeskConnectionPool, VeskError, VeskRoom

import readme_blocks
from room_server import LOOPBACK_PARAMETERS, RoomServer

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
README = readme_blocks.README
BUILD = os.environ.get("VESK_BUILD_DIR", os.path.join(ROOT, "build"))
TIMEOUT = 10.0

readme = readme_blocks.readme


def python_blocks(text):
    """The Python blocks of `text`, list items' blocks included, without their indentation."""
    return [source for _, source in readme_blocks.blocks(text)]


def command_line(text, marker):
    """The one indented command line of the README that contains `marker`."""
    lines = [line.strip() for line in text.splitlines()
             if line.startswith("    ") and marker in line]
    assert len(lines) == 1, (marker, lines)
    return lines[0]


# The README's stand-ins for the reader's own paths, as setup prints them.
README_PYTHON = "/usr/local/bin/python3.13"
README_BUILD = "/home/you/vesk_voice/build/"


def in_build(command):
    return (command.replace(README_BUILD, BUILD.rstrip("/") + "/")
            .replace(README_PYTHON, sys.executable))


class RoomOfYourOwnTest(unittest.TestCase):
    def test_the_steps_join_a_room(self):
        text = readme()
        section = text[text.index("## A room of your own"):text.index("## Tour")]
        key_command = in_build(command_line(section, "> access-key"))
        server_command = in_build(command_line(section, "vesk-test-server --mode room"))
        self.assertIn("--port 4433", server_command)
        server_command = server_command.replace("--port 4433", "--port 0")
        program = python_blocks(section)[0]
        expected = re.search(r"^```python\n.*?^```\n\n```\n(.*?)\n```", section,
                             re.S | re.M).group(1)

        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["bash", "-c", key_command], cwd=tmp, check=True)
            self.assertEqual(os.stat(os.path.join(tmp, "access-key")).st_mode & 0o777, 0o600)
            server = subprocess.Popen(shlex.split(server_command), cwd=tmp, text=True,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            try:
                ready = json.loads(server.stdout.readline())
                self.assertEqual(ready["event"], "ready")
                self.assertTrue(os.path.exists(os.path.join(tmp, "server.pem")))
                with open(os.path.join(tmp, "my_room.py"), "w") as f:
                    f.write(program.replace("127.0.0.1:4433", f"127.0.0.1:{ready['quic_port']}"))
                self.assertIn(f"run `{README_PYTHON} my_room.py`", section)
                run = subprocess.run([sys.executable, "my_room.py"], cwd=tmp, timeout=60,
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.strip(), expected)
            finally:
                server.communicate(timeout=10)


class CopiedExampleTest(unittest.TestCase):
    def test_a_copied_example_runs_with_the_build_named(self):
        text = readme()
        command = command_line(text, "VESK_BUILD_DIR=")
        self.assertTrue(command.startswith(f"VESK_BUILD_DIR={README_BUILD.rstrip('/')} ./"),
                        command)
        env = {k: v for k, v in os.environ.items()
               if k not in ("VESK_PYTHON", "VESK_BUILD_DIR", "VESK_TEST_SERVER")}
        env["VESK_BUILD_DIR"] = BUILD
        with tempfile.TemporaryDirectory() as tmp:
            # own_server.py: the example that needs no speech synthesis, with its helper.
            for name in ("own_server.py", "loopback.py"):
                shutil.copy2(os.path.join(ROOT, "examples", name), tmp)
            run = subprocess.run(["./own_server.py"], cwd=tmp, env=env, timeout=60,
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("OK: a room of your own", run.stdout)


class GiveUpLoopTest(unittest.IsolatedAsyncioTestCase):
    async def test_the_loop_gets_every_event_and_closes_a_room_whose_server_went(self):
        source = [block for block in python_blocks(readme()) if "async def follow_room" in block]
        self.assertEqual(len(source), 1)
        seen: list[dict[str, Any]] = []
        said = []
        all_said = asyncio.Event()

        def printed(*args):
            said.append(args)
            if len(said) == 10:
                all_said.set()

        code: dict[str, Any] = {"asyncio": asyncio, "Any": Any, "VeskRoom": VeskRoom,
                                "print": printed}
        exec(compile(source[0], "README.md", "exec"), code)
        deadline_after = code["give_up_deadline"]

        def give_up_deadline(event, *args):
            seen.append(event)
            return deadline_after(event, *args)

        code["give_up_deadline"] = give_up_deadline

        server = RoomServer()
        self.addCleanup(server.stop)
        async with VeskConnectionPool() as pool:
            def join(uid):
                return pool.join_room("127.0.0.1:1", token=server.token(uid, "give-up"),
                                      room_name="give-up", parameters=LOOPBACK_PARAMETERS)

            alice = join("alice")
            alice_id, _, _ = await asyncio.wait_for(alice.joined(), TIMEOUT)
            loop = asyncio.ensure_future(code["follow_room"](alice, give_up_after=1.0))
            bob = join("bob")
            bob_id, _, _ = await asyncio.wait_for(bob.joined(), TIMEOUT)
            for n in range(10):
                bob.send_rpc({"SendMessage": {"peer_ids": [alice_id], "message": {"n": n}}})
            await asyncio.wait_for(all_said.wait(), TIMEOUT)
            self.assertEqual(said, [(bob_id, "says", {"n": n}) for n in range(10)])

            # The server goes: alice's connection ends, and nothing answers her again (until it
            # has gone, it leaves her hellos unanswered).
            conn = next(peer["conn"] for room in server.command("room_state")["rooms"]
                        for peer in room["peers"] if peer["peer_id"] == alice_id)
            self.assertTrue(server.command("room_script", behaviours=["no_answer"] * 20)["ok"])
            self.assertTrue(server.command("close", conn=conn, code=0, reason="gone")["ok"])
            server.stop()
            await asyncio.wait_for(loop, TIMEOUT)
            with self.assertRaises(VeskError) as caught:
                await alice.joined()
            self.assertEqual(str(caught.exception),
                             "failed to join room: room closed by user request")

        statuses = [event["RoomStatusChanged"]["status"] for event in seen
                    if "RoomStatusChanged" in event]
        self.assertEqual(statuses[:2], ["joining", "joined"])
        self.assertEqual(statuses[2], "joining")
        self.assertEqual(statuses[-1], "closed")
        self.assertEqual(sum("PeerJoined" in event for event in seen), 1)
        self.assertEqual(sum("MessageReceived" in event for event in seen), 10)


class BlocksTest(unittest.TestCase):
    def test_python_blocks_compile(self):
        blocks = python_blocks(readme())
        self.assertGreater(len(blocks), 5)
        for block in blocks:
            with self.subTest(block.splitlines()[0]):
                compile(block, "README.md", "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)

    def test_nothing_is_sent_after_an_event_stream_loop(self):
        # The streams never end by themselves: a loop over one ends only when the room closes,
        # so a send behind it is never made while the room is open.
        streams = {"rpcs", "datagrams", "sockets"}

        def stream_loop(stmt):
            return (isinstance(stmt, ast.AsyncFor) and isinstance(stmt.iter, ast.Call)
                    and isinstance(stmt.iter.func, ast.Attribute)
                    and stmt.iter.func.attr in streams)

        def sends(stmt):
            return [node.func.attr for node in ast.walk(stmt) if isinstance(node, ast.Call)
                    and isinstance(node.func, ast.Attribute)
                    and node.func.attr.startswith("send")]

        for block in python_blocks(readme()):
            tree = ast.parse(block, "README.md")
            for node in ast.walk(tree):
                for body in (getattr(node, f, None) for f in ("body", "orelse", "finalbody")):
                    if not isinstance(body, list):
                        continue
                    loops = [i for i, stmt in enumerate(body) if stream_loop(stmt)]
                    if not loops:
                        continue
                    later = [name for stmt in body[loops[0] + 1:] for name in sends(stmt)]
                    with self.subTest(block.splitlines()[0]):
                        self.assertEqual(later, [])

    def test_named_examples_exist_and_are_executable(self):
        names = set(re.findall(r"examples/(\w+\.py)", readme()))
        self.assertIn("voice_room.py", names)
        for name in sorted(names):
            with self.subTest(name):
                path = os.path.join(ROOT, "examples", name)
                self.assertTrue(os.path.exists(path))
                with open(path) as f:
                    executable = f.readline().startswith("#!")
                self.assertEqual(os.access(path, os.X_OK), executable)


if __name__ == "__main__":
    unittest.main()

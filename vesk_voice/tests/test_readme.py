"""The README's commands and code as a reader runs them.

"A room of your own" is run step by step: the access-key command, the server command, and the
program saved as my_room.py, with its printed line checked. The only change is the port (the
README's fixed 4433 becomes one the system chooses) and `build/` the build in use. Every other
Python block must compile, and every example the README names must exist and be executable.
"""
import ast
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
README = os.path.join(ROOT, "README.md")
BUILD = os.environ.get("VESK_BUILD_DIR", os.path.join(ROOT, "build"))


def readme():
    with open(README) as f:
        return f.read()


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)


def command_line(text, marker):
    """The one indented command line of the README that contains `marker`."""
    lines = [line.strip() for line in text.splitlines()
             if line.startswith("    ") and marker in line]
    assert len(lines) == 1, (marker, lines)
    return lines[0]


def in_build(command):
    return command.replace("build/", BUILD.rstrip("/") + "/")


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
                run = subprocess.run([sys.executable, "my_room.py"], cwd=tmp, timeout=60,
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stdout.strip(), expected)
            finally:
                server.communicate(timeout=10)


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

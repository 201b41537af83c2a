"""The Python blocks of README.md, as its tests and the type checks read them.

    python3 readme_blocks.py OUT_DIR    # writes each block as a module for the type checkers

A block is a fenced Python block at any indentation (those of a list item are indented), read
without that indentation. A block that starts with an import is a program of its own and is
written as it stands. The others are pieces of a program: each is written behind the imports
and the names the pieces take as given (`room`, `samples_20ms`, ...), inside an async function
when it awaits at its top level. Every module keeps the README's line numbers, so that a type
checker's message names the README's line.
"""
import os
import re
import sys

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")

FENCE = re.compile(r"^( *)```python\n(.*?)^\1```", re.S | re.M)

# What the pieces take as given, typed as a program would have it.
GIVEN = '''\
import asyncio
import json
import queue
import threading
import time
from typing import Any

from vesk_voice import *

url: str
token: str
access_key: str
pool: VeskConnectionPool
room: VeskRoom
other_room: VeskRoom
encoder: VeskEncoder
decoder: VeskDecoder
peer_id: int
samples_20ms: list[float]
buffer_to_play: list[float]
body: dict[str, Any]


def trust(message: Any) -> None: ...
'''


def readme():
    with open(README) as f:
        return f.read()


def blocks(text):
    """[(README line of the block's first line, the block's source)]."""
    found = []
    for match in FENCE.finditer(text):
        indent = len(match.group(1))
        lines = match.group(2).splitlines(keepends=True)
        for line in lines:
            if line.strip() and not line.startswith(" " * indent):
                raise ValueError(f"README.md: a line outside its block's indentation: {line!r}")
        source = "".join(line[indent:] if line.strip() else "\n" for line in lines)
        found.append((text.count("\n", 0, match.start(2)) + 1, source))
    return found


def awaits_at_top(source):
    try:
        compile(source, "README.md", "exec")
    except SyntaxError:
        return True  # compiles only inside an async function (the tests check that it does)
    return False


def module(first_line, source):
    """The module text of one block, its lines where they stand in the README."""
    head, wrapper = ("", "") if source.startswith(("import ", "from ")) else (GIVEN, "")
    if head and awaits_at_top(source):
        wrapper = "async def piece() -> None:\n"
        source = "".join("    " + line if line.strip() else line
                         for line in source.splitlines(keepends=True))
    padding = first_line - 1 - head.count("\n") - wrapper.count("\n")
    if padding < 0:
        raise ValueError(f"README.md line {first_line}: too early for the names it takes")
    return head + "\n" * padding + wrapper + source


def write(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for name in os.listdir(out_dir):
        if name.startswith("readme_line_") and name.endswith(".py"):
            os.remove(os.path.join(out_dir, name))
    for first_line, source in blocks(readme()):
        with open(os.path.join(out_dir, f"readme_line_{first_line:04d}.py"), "w") as f:
            f.write(module(first_line, source))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    write(sys.argv[1])

"""Join latency from Python (join_room until joined() resolves) beside the C++ room client
(Room::create until the room's "Joined" event, when the Python result resolves too) against
the same loopback room server in the same run.

Each side joins with one token on its own connection pool, closing each room once joined.
The sides take turns in blocks of BLOCK joins, so that a busy machine weighs on both alike;
after a warm-up block each, a repetition is BLOCKS blocks per side and gives a median; the
figure is the median of the REPS repetition medians. The C++ program also reports the earlier
"joined" status (session open, the server's Joined event not yet read). Ratio: Python time /
C++ time (lower is better).

Run with PYTHONPATH pointing at the built module (build/python); VESK_BUILD_DIR (default
"build") locates vesk-test-server and room_probe.
"""
import asyncio
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "testing", "voice_server"))
sys.path.insert(0, os.path.join(ROOT, "benchmarks"))
os.environ.setdefault("VESK_BUILD_DIR", os.path.join(ROOT, "build"))

from vesk_voice import VeskConnectionPool  # noqa: E402
from room_server import LOOPBACK_PARAMETERS, RoomServer  # noqa: E402
from cpp_room_client import CppRoomClient, median, percentile  # noqa: E402

BLOCK = 5
BLOCKS = 12
REPS = 3


async def python_joins(pool, room, token, count):
    samples = []
    for _ in range(count):
        start = time.perf_counter()
        joining = pool.join_room("127.0.0.1:1", token=token, room_name=room,
                                 parameters=LOOPBACK_PARAMETERS)
        async with asyncio.timeout(10):
            await joining.joined()
        samples.append((time.perf_counter() - start) * 1000)
        joining.close()
    return samples


async def measure(server, cpp):
    """{"Python", "C++ status", "C++ event"}: per repetition, the join times in ms."""
    results = {"Python": [], "C++ status": [], "C++ event": []}
    py_token = server.token("py-joiner", "join-python")
    cpp_token = server.token("cpp-joiner", "join-cpp")

    def cpp_joins(count):
        return [cpp.join("join-cpp", cpp_token) for _ in range(count)]

    async with VeskConnectionPool() as pool:
        cpp_joins(BLOCK)  # warm-up
        await python_joins(pool, "join-python", py_token, BLOCK)
        for rep in range(REPS):
            python, status, event = [], [], []
            for block in range(BLOCKS):
                for side in (("C++", "Python") if block % 2 == 0 else ("Python", "C++")):
                    if side == "C++":
                        for line in cpp_joins(BLOCK):
                            status.append(line["status_ms"])
                            event.append(line["event_ms"])
                    else:
                        python += await python_joins(pool, "join-python", py_token, BLOCK)
            results["Python"].append(python)
            results["C++ status"].append(status)
            results["C++ event"].append(event)
    return results


def main():
    with RoomServer() as server, CppRoomClient() as cpp:
        results = asyncio.run(measure(server, cpp))

    print(f"join latency; C++ and Python in turns of {BLOCK}; {REPS} repetitions x "
          f"{BLOCKS * BLOCK} joins each (median of the repetition medians; p90 of all)")
    figures, per_rep = {}, {}
    for key, name in (("C++ status", "C++ to the joined status"),
                      ("C++ event", "C++ to the Joined event"),
                      ("Python", "Python joined()")):
        reps = results[key]
        per_rep[key] = [median(r) for r in reps]
        figures[key] = median(per_rep[key])
        print(f"  {name:26s} median {figures[key]:6.3f} ms  p90 "
              f"{percentile([ms for r in reps for ms in r], 90):6.3f} ms  "
              f"(repetitions: {', '.join(f'{m:.3f}' for m in per_rep[key])} ms)")
    ratios = [p / c for p, c in zip(per_rep["Python"], per_rep["C++ event"])]
    print(f"  ratio (Python / C++, both to the Joined event): "
          f"{figures['Python'] / figures['C++ event']:.2f}  "
          f"(repetitions: {', '.join(f'{r:.2f}' for r in ratios)})")


if __name__ == "__main__":
    main()

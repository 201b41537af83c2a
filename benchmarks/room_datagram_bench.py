"""Voice datagram round trip from Python through the room server back to Python, beside the
same round trip through the C++ room client against the same server in the same run.

Two clients join one room of the loopback room server; the sender passes an audio datagram
to send_datagram and the receiver's datagrams() stream yields it (one datagram in flight; the
time from the send to the receiver's hands). The C++ figure comes from the room_probe program
doing the same with two Room objects on one connection pool, its receiver's callback handing
each datagram to a waiting thread. The two sides take turns in blocks of BLOCK round trips,
so that a busy machine weighs on both alike; after a warm-up block each, a repetition is
BLOCKS blocks per side and payload size and gives a median; the figure is the median of the
REPS repetition medians. Ratio: Python time / C++ time (1: Python adds nothing; lower is
better).

The floor: part of what Python adds is asyncio's own hand-over from a C++ thread to a task
(an eventfd the loop watches, its reader completing a future, the task awaiting it), where
the C++ client wakes a waiting thread through a condition variable. The handover_probe
library measures both with nothing of the module in them, in the same turns; their
difference is the floor. Python - C++ - floor is the rest: the module's own work, and the
event loop's and the interpreter's, which the busy pool thread and server on the same cores
make slower than the idle hand-over shows.

Where the time goes: for the two room sides the benchmark also takes the CPU time of the thread
that waits for each datagram (the Python event loop's thread; the C++ program's main thread)
and of the process's pool thread, per round trip, from the kernel's per-thread accounting
(/proc/PID/task/TID/schedstat), so that a gap shows in the thread that makes it.

On two shared cores the event loop's thread, the pool thread and the server take turns: the
loop's CPU time per round trip delays the other two, which carry the datagram. With
--wait-core N the two waiting threads (the event loop's, the C++ program's main thread) run on
core N, the pool threads and the server on the cores the benchmark was started on (N outside
them), so that the figure shows the hand-over itself without that sharing; the hand-over alone
is not measured then.

Run with PYTHONPATH pointing at the built module (build/python); VESK_BUILD_DIR (default
"build") locates vesk-test-server and room_probe.
"""
import argparse
import asyncio
import ctypes
import os
import struct
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "testing", "voice_server"))
sys.path.insert(0, os.path.join(ROOT, "benchmarks"))
os.environ.setdefault("VESK_BUILD_DIR", os.path.join(ROOT, "build"))

from vesk_voice import VeskConnectionPool  # noqa: E402
from room_server import LOOPBACK_PARAMETERS, RoomServer  # noqa: E402
from cpp_room_client import CppRoomClient, median, percentile  # noqa: E402

SIZES = (80, 1000)  # a 32 kbit/s Opus frame, and a large one
BLOCK = 50
BLOCKS = 10
REPS = 3
PING_TIMEOUT = 1.0  # seconds


def ping(seq, size):
    """(datagram, tail): an audio datagram with sender 0 (stamped by send_datagram) and no
    positions; its payload starts with the sequence number, and arrives as the tail."""
    payload = (struct.pack(">I", seq) + b"\x55" * size)[:size]
    length = b"\xc4" + bytes([size]) if size < 256 else b"\xc5" + struct.pack(">H", size)
    content = (b"\x83\x01\xce" + struct.pack(">I", seq) + b"\x02\xce" + struct.pack(">I", seq * 960)
               + b"\x04" + length + payload)
    return bytes([0x00, 0x01, 0x00, 0x91, 0x90]) + content, payload


class Handover:
    """The hand-over from a C++ thread to an asyncio task, and to a waiting C++ thread, through
    the handover_probe library."""

    def __init__(self):
        build = os.environ["VESK_BUILD_DIR"]
        path = os.path.join(build, "benchmarks", "libhandover_probe.so")
        if not os.path.exists(path):
            raise SystemExit(f"{path} not found: build the benchmarks first")
        self.lib = ctypes.CDLL(path)
        self.lib.handover_start.restype = ctypes.c_void_p
        self.lib.handover_start.argtypes = (ctypes.c_int, ctypes.c_int)
        self.lib.handover_stop.argtypes = (ctypes.c_void_p,)
        self.lib.handover_threads.argtypes = (ctypes.c_int, ctypes.POINTER(ctypes.c_double))

    def threads(self, count):
        """{"ms"}: `count` hand-overs from one C++ thread to another (a condition variable)."""
        ms = (ctypes.c_double * count)()
        if self.lib.handover_threads(count, ms) != 0:
            raise SystemExit("handover_threads failed")
        return {"ms": list(ms)}

    async def asyncio(self, count):
        """{"ms"}: `count` hand-overs from a C++ thread to this task: the trigger wakes the
        thread, the thread's eventfd write wakes the loop, whose reader completes the future
        the task awaits."""
        loop = asyncio.get_running_loop()
        request = os.eventfd(0, os.EFD_CLOEXEC)
        response = os.eventfd(0, os.EFD_NONBLOCK | os.EFD_CLOEXEC)
        waiter = [None]

        def answered():
            os.eventfd_read(response)
            future, waiter[0] = waiter[0], None
            if future is not None and not future.done():
                future.set_result(None)

        loop.add_reader(response, answered)
        handle = self.lib.handover_start(request, response)
        samples = []
        try:
            for _ in range(count):
                start = time.perf_counter()
                os.eventfd_write(request, 1)
                waiter[0] = loop.create_future()
                await waiter[0]
                samples.append((time.perf_counter() - start) * 1000)
        finally:
            self.lib.handover_stop(handle)
            loop.remove_reader(response)
            os.close(request)
            os.close(response)
        return {"ms": samples}


def thread_cpu(pid):
    """{"waiting", "pool"}: CPU nanoseconds so far of the process's main thread (the one that
    waits for the datagrams) and of its connection pool's thread."""
    out = {"waiting": 0, "pool": 0}
    task = f"/proc/{pid}/task"
    for tid in os.listdir(task):
        try:
            with open(f"{task}/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"{task}/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
        except OSError:
            continue  # a thread that ended meanwhile
        if int(tid) == pid:
            out["waiting"] += ns
        elif name == "vesk connection":
            out["pool"] += ns
    return out


class PythonPair:
    """A sender and a receiver in one room, through the module."""

    def __init__(self, pool, server, room):
        def join(uid):
            return pool.join_room("127.0.0.1:1", token=server.token(uid, room), room_name=room,
                                  parameters=LOOPBACK_PARAMETERS)
        self.sender, self.receiver = join("py-sender"), join("py-receiver")
        self.seq = 0

    async def joined(self):
        await asyncio.wait_for(self.sender.joined(), 10)
        await asyncio.wait_for(self.receiver.joined(), 10)
        async for event in self.sender.rpcs():
            if "PeerJoined" in event:
                break
        self.stream = self.receiver.datagrams()

    async def pings(self, size, count):
        """{"bytes", "lost", "ms"} as the C++ program answers. A ping unanswered for about
        PING_TIMEOUT (one to two) seconds counts as lost; one watchdog per call gives up on it,
        since a timeout around every ping would set and cancel a timer inside each measured
        round trip."""
        samples, lost = [], 0
        waiter = asyncio.current_task()
        waiting = [False]  # a ping is in flight
        given_up = [0]  # the sequence number whose wait the watchdog cancelled

        async def watchdog():
            seen = None
            while True:
                await asyncio.sleep(PING_TIMEOUT)
                if waiting[0] and self.seq == seen:
                    given_up[0] = seen
                    waiter.cancel()
                seen = self.seq

        guard = asyncio.create_task(watchdog())
        try:
            for _ in range(count):
                self.seq += 1
                data, tail = ping(self.seq, size)
                got = False
                start = time.perf_counter()
                self.sender.send_datagram(data)
                waiting[0] = True
                while not got:  # a late earlier ping is dropped
                    try:
                        got = (await anext(self.stream)).data.endswith(tail)
                    except asyncio.CancelledError:
                        if not given_up[0]:
                            raise  # not the watchdog's
                        waiter.uncancel()
                        if given_up[0] == self.seq:
                            given_up[0] = 0
                            break  # this ping is lost
                        given_up[0] = 0  # meant for an earlier ping: wait on
                end = time.perf_counter()
                waiting[0] = False
                if got:
                    samples.append((end - start) * 1000)
                else:
                    lost += 1
        finally:
            guard.cancel()
        return {"bytes": len(data), "lost": lost, "ms": samples}


SIDES = ("C++", "Python", "thread", "asyncio")  # the last two: the hand-over alone


async def measure(server, cpp, wait_core=None):
    """{side: {size: [per repetition {"bytes", "lost", "ms"}]}}. With `wait_core`, the waiting
    threads run there and only the room sides are measured."""
    sides = SIDES if wait_core is None else SIDES[:2]
    results = {side: {s: [] for s in SIZES} for side in sides}
    handover = Handover()
    async with VeskConnectionPool() as pool:
        python = PythonPair(pool, server, "rt-python")
        await python.joined()
        cpp.pair("rt-cpp", server.token("cpp-sender", "rt-cpp"),
                 server.token("cpp-receiver", "rt-cpp"))
        if wait_core is not None:
            # The calling thread, and the C++ program's main thread (its id is the process
            # id), only: the pool threads keep the cores they started on.
            os.sched_setaffinity(0, {wait_core})
            os.sched_setaffinity(cpp.pid, {wait_core})
        async def timed(pid, run):
            # CPU per round trip of the waiting and the pool thread, over the whole turn.
            before = thread_cpu(pid)
            got = await run
            after = thread_cpu(pid)
            count = max(len(got["ms"]), 1)
            return {**got, **{f"{k}_us": (after[k] - before[k]) / count / 1000 for k in after}}

        async def turn(side, size):
            if side == "C++":
                async def cpp_pings():
                    return cpp.pings(size, BLOCK)
                return await timed(cpp.pid, cpp_pings())
            if side == "Python":
                return await timed(os.getpid(), python.pings(size, BLOCK))
            if side == "thread":
                return {"bytes": 0, "lost": 0, **handover.threads(BLOCK)}
            # The task waits on this thread (the event loop's): its CPU time is the waiting
            # thread's. (The C++ hand-over starts a thread per call: its CPU time says little.)
            before = time.thread_time_ns()
            got = await handover.asyncio(BLOCK)
            waiting_us = (time.thread_time_ns() - before) / BLOCK / 1000
            return {"bytes": 0, "lost": 0, "waiting_us": waiting_us, **got}

        for size in SIZES:  # warm-up
            for side in sides:
                await turn(side, size)
        for rep in range(REPS):
            for size in SIZES:
                blocks = {side: [] for side in sides}
                for block in range(BLOCKS):
                    for side in (sides if block % 2 == 0 else sides[::-1]):
                        blocks[side].append(await turn(side, size))
                for side, got in blocks.items():
                    results[side][size].append({
                        "bytes": got[0]["bytes"], "lost": sum(b["lost"] for b in got),
                        "ms": [ms for b in got for ms in b["ms"]],
                        **{k: median([b[k] for b in got]) for k in ("waiting_us", "pool_us")
                           if k in got[0]}})
        python.sender.close()
        python.receiver.close()
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wait-core", type=int, metavar="N",
                        help="run the waiting threads on core N, apart from the pool threads "
                             "and the server (the hand-over alone is then not measured)")
    args = parser.parse_args()
    if args.wait_core is not None and args.wait_core in os.sched_getaffinity(0):
        parser.error(f"core {args.wait_core} is one of the cores the benchmark runs on")
    cores = ", ".join(map(str, sorted(os.sched_getaffinity(0))))
    with RoomServer() as server, CppRoomClient() as cpp:
        results = asyncio.run(measure(server, cpp, args.wait_core))

    print(f"datagram round trip sender -> room server -> receiver, one in flight; C++ and "
          f"Python in turns of {BLOCK}; {REPS} repetitions x {BLOCKS * BLOCK} each "
          f"(median of the repetition medians; p90 of all)")
    if args.wait_core is not None:
        print(f"  waiting threads on core {args.wait_core}; pool threads and server on cores "
              f"{cores}")
    for size in SIZES:
        figures, per_rep = {}, {}
        for side in ("C++", "Python"):
            reps = results[side][size]
            per_rep[side] = [median(r["ms"]) for r in reps]
            pooled = [ms for r in reps for ms in r["ms"]]
            figures[side] = median(per_rep[side])
            print(f"  {size:5d} B payload  {side:6s} ({reps[0]['bytes']:4d} B datagram): "
                  f"median {figures[side] * 1000:6.1f} us  p90 {percentile(pooled, 90) * 1000:6.1f} us"
                  f"  lost {sum(r['lost'] for r in reps)}  (repetitions: "
                  f"{', '.join(f'{m * 1000:.1f}' for m in per_rep[side])} us)")
        ratios = [p / c for p, c in zip(per_rep["Python"], per_rep["C++"])]
        print(f"  {size:5d} B payload  ratio (Python / C++): {figures['Python'] / figures['C++']:.2f}"
              f"  (repetitions: {', '.join(f'{r:.2f}' for r in ratios)})")

        def fig(values, unit=" us", digits=1):
            return (f"{median(values):.{digits}f}{unit} "
                    f"[{min(values):.{digits}f}-{max(values):.{digits}f}]")
        cpu = {side: {k: [r[k] for r in results[side][size] if k in r]
                      for k in ("waiting_us", "pool_us")} for side in results}
        print(f"  {size:5d} B payload  CPU per round trip: waiting thread Python (event loop)"
              f" {fig(cpu['Python']['waiting_us'])}, C++ {fig(cpu['C++']['waiting_us'])};"
              f" pool thread Python {fig(cpu['Python']['pool_us'])},"
              f" C++ {fig(cpu['C++']['pool_us'])}")
        if "asyncio" not in results:
            continue
        # Per repetition: the hand-overs, their difference (the floor), and what is left.
        reps = range(len(per_rep["C++"]))
        hand = {side: [median(r["ms"]) * 1000 for r in results[side][size]]
                for side in ("thread", "asyncio")}
        floor = [a - t for a, t in zip(hand["asyncio"], hand["thread"])]
        extra = [(per_rep["Python"][i] - per_rep["C++"][i]) * 1000 for i in reps]
        rest = [e - f for e, f in zip(extra, floor)]
        at_floor = [(per_rep["C++"][i] * 1000 + floor[i]) / (per_rep["C++"][i] * 1000)
                    for i in reps]
        print(f"  {size:5d} B payload  hand-over C++ thread -> asyncio task {fig(hand['asyncio'])},"
              f" -> C++ thread {fig(hand['thread'])}; floor (the difference) {fig(floor)}")
        print(f"  {size:5d} B payload  Python - C++ {fig(extra)}: floor {fig(floor)}, the"
              f" rest {fig(rest)}; ratio at the floor {fig(at_floor, 'x', 2)}")
        print(f"  {size:5d} B payload  CPU per hand-over alone (C++ thread -> asyncio task):"
              f" event loop thread {fig(cpu['asyncio']['waiting_us'])}")


if __name__ == "__main__":
    main()

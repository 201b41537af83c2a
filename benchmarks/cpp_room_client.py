"""The C++ room client (the room_probe program) for the Python room benchmarks: it joins and
exchanges datagrams against the room server the benchmark started, one command at a time, so
that its measurements can be interleaved with the Python ones (a loaded machine then weighs on
both alike). VESK_BUILD_DIR (default "build") locates the program."""
import json
import os
import statistics
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def probe_path():
    build = os.environ.get("VESK_BUILD_DIR", os.path.join(ROOT, "build"))
    path = os.path.join(build, "benchmarks", "room_probe")
    if not os.path.exists(path):
        raise SystemExit(f"{path} not found: build the benchmarks first")
    return path


class CppRoomClient:
    """The running program; use as a context manager. Each call waits for its answer."""

    def __init__(self):
        self._proc = subprocess.Popen([probe_path()], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)

    def _call(self, *words):
        self._proc.stdin.write(" ".join(map(str, words)) + "\n")
        self._proc.stdin.flush()
        line = self._proc.stdout.readline()
        if not line:
            raise SystemExit(f"room_probe failed on {words[0]} (exit status {self._proc.wait()})")
        return json.loads(line)

    def join(self, room, token):
        """{"status_ms", "event_ms"} of one join (the room is closed afterwards)."""
        return self._call("join", room, token)

    def pair(self, room, sender_token, receiver_token):
        """Joins a sender and a receiver to `room` for pings()."""
        return self._call("pair", room, sender_token, receiver_token)

    def pings(self, size, count):
        """{"bytes", "lost", "ms"}: `count` round trips of a `size`-byte payload."""
        return self._call("pings", size, count)

    @property
    def pid(self):
        """The program's process id (its main thread's id too)."""
        return self._proc.pid

    def close(self):
        if self._proc.poll() is None:
            self._proc.stdin.close()
            try:
                self._proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def median(values):
    return statistics.median(values) if values else float("nan")


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]

"""What the password's key derivation costs a Python caller: VeskCipher(password) and
set_password run PBKDF2-HMAC-SHA256 with 600,000 rounds on the calling thread, with the
interpreter lock released meanwhile. Measured beside hashlib.pbkdf2_hmac with the same
parameters in the same run, with how late a 20-ms clock on another Python thread (an audio
clock, say) ticks meanwhile.

Sealing and opening voice datagrams against bare AES-256-GCM: build/benchmarks/crypto_bench.
(VeskRoom.send_datagram as a whole is dominated by the transport, whose send contends with the
pool thread and varies several-fold between rounds on a busy machine.)

Run with PYTHONPATH pointing at the built module (build/python).
"""
import hashlib
import os
import statistics
import threading
import time

from vesk_voice import VeskCipher

ROUNDS = 5
CLOCK_ROUNDS = 9
CLOCK_PERIOD = 0.020
PASSWORD = b"benchmark password"
SALT = b"plum_wagon_sketch_bays"


def median_seconds(f, n=ROUNDS):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def clock_lateness(f):
    """The latest tick of a 20-ms clock thread while `f` runs: how long past its due time it
    came. A late clock goes on from the tick it made, as an audio clock that drops a block."""
    stop = threading.Event()
    started = threading.Event()
    late = []

    def clock():
        due = time.perf_counter() + CLOCK_PERIOD
        started.set()
        while not stop.is_set():
            time.sleep(max(0.0, due - time.perf_counter()))
            now = time.perf_counter()
            late.append(now - due)
            due = max(due, now) + CLOCK_PERIOD

    t = threading.Thread(target=clock)
    t.start()
    started.wait()
    time.sleep(2 * CLOCK_PERIOD)
    skip = len(late)
    f()
    stop.set()
    t.join()
    return max(late[skip:], default=0.0)


def spread(values_s):
    ms = sorted(v * 1e3 for v in values_s)
    return f"median {statistics.median(ms):.1f} ms (min {ms[0]:.1f}, max {ms[-1]:.1f})"


def three(f):
    return lambda: [f() for _ in range(3)]


def main():
    ours = median_seconds(lambda: VeskCipher(PASSWORD))
    base = median_seconds(lambda: hashlib.pbkdf2_hmac("sha256", PASSWORD, SALT, 600000, 32))
    print(f"VeskCipher(password): {ours * 1e3:.1f} ms; hashlib.pbkdf2_hmac: {base * 1e3:.1f} ms;"
          f" ratio {ours / base:.2f}x")
    cipher = VeskCipher()
    setting = median_seconds(lambda: cipher.set_password(PASSWORD))
    print(f"set_password (unbound): {setting * 1e3:.1f} ms")

    # Interleaved rounds, so that a change in the machine's load reaches every kind alike.
    kinds = {
        "three set_password calls": three(lambda: cipher.set_password(PASSWORD)),
        "three hashlib.pbkdf2_hmac calls": three(
            lambda: hashlib.pbkdf2_hmac("sha256", PASSWORD, SALT, 600000, 32)),
        "sleeping as long": lambda: time.sleep(3 * setting),
    }
    lateness = {k: [] for k in kinds}
    for _ in range(CLOCK_ROUNDS):
        for k, f in kinds.items():
            lateness[k].append(clock_lateness(f))
    load = os.getloadavg()[0]
    print(f"latest tick of a 20-ms clock thread, {CLOCK_ROUNDS} rounds, load average "
          f"{load:.1f} on {os.cpu_count()} cores:")
    for k, values in lateness.items():
        print(f"  during {k}: {spread(values)}")
    ratio = statistics.median(lateness["three set_password calls"]) / max(
        statistics.median(lateness["three hashlib.pbkdf2_hmac calls"]), 1e-6)
    print(f"  set_password / hashlib ratio of the medians: {ratio:.2f}x")


if __name__ == "__main__":
    main()

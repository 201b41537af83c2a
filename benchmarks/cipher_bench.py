"""What the password's key derivation costs a Python caller: VeskCipher(password) and
set_password run PBKDF2-HMAC-SHA256 with 600,000 rounds on the calling thread with the
interpreter lock held. Measured beside hashlib.pbkdf2_hmac with the same parameters in the same
run, with the time another Python thread is held up meanwhile.

Sealing and opening voice datagrams against bare AES-256-GCM: build/benchmarks/crypto_bench.
(VeskRoom.send_datagram as a whole is dominated by the transport, whose send contends with the
pool thread and varies several-fold between rounds on a busy machine.)

Run with PYTHONPATH pointing at the built module (build/python).
"""
import hashlib
import statistics
import threading
import time

from vesk_voice import VeskCipher

ROUNDS = 5


def median_seconds(f, n=ROUNDS):
    times = []
    for _ in range(n):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def stall_of(f):
    """The longest pause another Python thread sees while `f` runs."""
    stop = threading.Event()
    gaps = []

    def tick():
        last = time.perf_counter()
        while not stop.is_set():
            now = time.perf_counter()
            gaps.append(now - last)
            last = now
            time.sleep(0.0005)

    t = threading.Thread(target=tick)
    t.start()
    time.sleep(0.02)
    f()
    stop.set()
    t.join()
    return max(gaps)


def main():
    password = b"benchmark password"
    salt = b"plum_wagon_sketch_bays"
    ours = median_seconds(lambda: VeskCipher(password))
    base = median_seconds(lambda: hashlib.pbkdf2_hmac("sha256", password, salt, 600000, 32))
    print(f"VeskCipher(password): {ours * 1e3:.1f} ms; hashlib.pbkdf2_hmac: {base * 1e3:.1f} ms;"
          f" ratio {ours / base:.2f}x")
    cipher = VeskCipher()
    setting = median_seconds(lambda: cipher.set_password(password))
    print(f"set_password (unbound): {setting * 1e3:.1f} ms")
    stall = stall_of(lambda: VeskCipher(password))
    print(f"another Python thread held up for {stall * 1e3:.1f} ms while a cipher is made")


if __name__ == "__main__":
    main()

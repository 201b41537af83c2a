"""Imported by a script, makes the interpreter's finalization hold its lock a while and then
let go of it, so that a daemon thread busy in a long call without the lock comes back during
finalization and asks for it (which ends that thread)."""
import sys
import time


class _SlowFinalization:
    def __del__(self, busy=sum, sleep=time.sleep):
        busy(range(30_000_000))  # holds the lock, in C
        sleep(0.2)


sys.modules["_slow_finalization_object"] = _SlowFinalization()  # freed during finalization

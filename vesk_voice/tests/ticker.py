"""A Python thread that ticks while another thread makes a long call: ticks that fall inside
the call show that the call let other Python threads run."""
import threading
import time

# Ticks in the middle half of a call of a tenth of a second that lets other Python threads run:
# dozens on an idle machine, a few on a loaded one. A call that holds them all sees none there:
# the ticking thread gets in only at its edges, while the calling thread waits for the lock (and,
# on a loaded machine, for a processor), which the middle half leaves out.
MIN_TICKS_INSIDE = 5


class Ticker:
    """Calls `work` (when given) and records the time about every `period` seconds, on a thread
    of its own, from entering the `with` block until leaving it. `make_work`, when given, runs
    first on that thread and returns the work (for objects bound to their thread)."""

    def __init__(self, period=0.001, work=None, make_work=None):
        self.period = period
        self.work = work
        self.make_work = make_work
        self.times = []
        self.error = None
        self._stop = threading.Event()
        self._ticked = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        try:
            work = self.make_work() if self.make_work is not None else self.work
            while not self._stop.is_set():
                if work is not None:
                    work()
                self.times.append(time.perf_counter())
                self._ticked.set()
                time.sleep(self.period)
        except BaseException as exc:  # reported by the test, not lost with the thread
            self.error = exc
            self._ticked.set()

    def __enter__(self):
        self._thread.start()
        if not self._ticked.wait(30):
            raise TimeoutError("the ticking thread never ticked")
        if self.error is not None:
            raise self.error
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(30)
        return False

    def ticks_inside(self, start, end):
        """Ticks in the middle half of the span from `start` to `end`."""
        quarter = (end - start) / 4
        return sum(1 for t in list(self.times) if start + quarter < t < end - quarter)

    def during(self, call):
        """Runs `call` on this thread; (its result, ticks in the middle half of it)."""
        start = time.perf_counter()
        result = call()
        end = time.perf_counter()
        return result, self.ticks_inside(start, end)

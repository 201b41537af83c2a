"""Speech for the examples: espeak-ng says a sentence; WAV files; how well two signals match."""
from __future__ import annotations

import array
import math
import os
import subprocess
import sys
import tempfile
import wave


def say(text: str) -> tuple[int, list[float]]:
    """espeak-ng speech as (sample rate, mono samples in -1..1)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "speech.wav")
        try:
            subprocess.run(["espeak-ng", "-w", path, text], check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError) as exc:
            raise SystemExit(f"espeak-ng failed: {exc}")
        with wave.open(path, "rb") as w:
            rate = w.getframerate()
            pcm = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        pcm.byteswap()
    return rate, [s / 32768.0 for s in pcm]


def write_wav(path: str, rate: int, samples: list[float]) -> None:
    """Mono 16-bit PCM."""
    pcm = array.array("h", (max(-32768, min(32767, round(s * 32767))) for s in samples))
    if sys.byteorder == "big":
        pcm.byteswap()
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def correlation_at(ref: list[float], out: list[float], lag: int, stride: int) -> float:
    n = min(len(ref), len(out) - lag)
    ab = aa = bb = 0.0
    for i in range(0, n, stride):
        a, b = ref[i], out[i + lag]
        ab += a * b
        aa += a * a
        bb += b * b
    return ab / math.sqrt(aa * bb) if aa > 0 and bb > 0 else 0.0


def align(ref: list[float], out: list[float], max_lag: int) -> tuple[int, float]:
    """(lag, correlation): the lag by which `out` trails `ref` with the best correlation."""
    if not out:
        return 0, 0.0
    coarse = max(range(0, max_lag + 1, 8), key=lambda lag: correlation_at(ref, out, lag, 8))
    fine = range(max(0, coarse - 8), coarse + 9)
    lag = max(fine, key=lambda lag: correlation_at(ref, out, lag, 1))
    return lag, correlation_at(ref, out, lag, 1)

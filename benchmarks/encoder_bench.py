"""VeskEncoder.push + pop per 20-ms block at 48 kHz mono from a list of floats, beside the C++
encoder's figure for the same work (BM_EncoderPushPop48kMono of encoder_bench). Target: the
Python figure at most 2x the C++ one.

Run with PYTHONPATH pointing at the built module (build/python); VESK_BUILD_DIR (default
"build") locates the encoder_bench program.
"""
import json
import math
import os
import subprocess
import sys
import tempfile
import time

from vesk_voice import VeskAudioEncoderConfig, VeskEncoder

BLOCK = 960  # 20 ms at 48 kHz mono


def blocks(count):
    """The mono signal of encoder_bench.cpp: two tones plus the same generator's noise."""
    out = []
    seed = 1
    for b in range(count):
        block = []
        for j in range(BLOCK):
            i = b * BLOCK + j
            seed = (seed * 1664525 + 1013904223) & 0xFFFFFFFF
            t = i / 48000
            noise = (seed >> 8) / 16777216 - 0.5
            block.append(0.3 * math.sin(2 * math.pi * 220 * t)
                         + 0.1 * math.sin(2 * math.pi * 1800 * t) + 0.02 * noise)
        out.append(block)
    return out


def python_seconds_per_block(rounds=2000):
    encoder = VeskEncoder(VeskAudioEncoderConfig.voice_mono(48000))
    data = blocks(50)
    for i in range(100):  # warm up
        encoder.push(data[i % 50])
        encoder.pop()
    start = time.process_time()
    for i in range(rounds):
        encoder.push(data[i % 50])
        encoder.pop()
    return (time.process_time() - start) / rounds


def cpp_seconds_per_block():
    build = os.environ.get("VESK_BUILD_DIR", "build")
    program = os.path.join(build, "benchmarks", "encoder_bench")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "out.json")
        subprocess.run([program, "--benchmark_filter=BM_EncoderPushPop48kMono$",
                        f"--benchmark_out={path}", "--benchmark_out_format=json"],
                       check=True, capture_output=True)
        with open(path) as f:
            report = json.load(f)
    run = report["benchmarks"][0]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
    return run["cpu_time"] * scale


def main():
    py = python_seconds_per_block()
    cpp = cpp_seconds_per_block()
    print(f"VeskEncoder.push + pop per 20-ms block (48 kHz mono, list of floats): {py * 1e6:.1f} us")
    print(f"C++ Encoder push + pop per block:                                    {cpp * 1e6:.1f} us")
    print(f"ratio Python / C++: {py / cpp:.3f} (target <= 2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""VeskDecoder.push + pop per 20-ms packet at 48 kHz, stereo and mono output, against a bare
opus_decode_float of the same packets with as many channels (BM_BareOpusDecode and
BM_BareOpusDecodeMono of decoder_bench, whose datagrams this script replays). The two sides
alternate for a number of rounds; prints the median ratio with its range per layout. Targets:
stereo at most 1.3x; mono as close to the bare mono decode as the list of floats allows for
packets coded in mono. The benchmark's packets are coded in stereo, which a mono decoder decodes
in stereo too (its output is the stereo decode mixed down): its ratio includes that.

The floor beside each ratio is the bare decode plus what CPython itself takes to make (and
free) a list of as many floats (`array.tolist`): `pop` must return such a list.

Run with PYTHONPATH pointing at the built module (build/python); VESK_BUILD_DIR (default
"build") locates the decoder_bench program. Pin it, e.g. `taskset -c 6,7`.
"""
import argparse
import array
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from vesk_voice import VeskAudioDecoderConfig, VeskDecoder


def program():
    return os.path.join(os.environ.get("VESK_BUILD_DIR", "build"), "benchmarks", "decoder_bench")


def read_datagrams(path):
    with open(path, "rb") as f:
        data = f.read()
    out, pos = [], 0
    while pos < len(data):
        n = int.from_bytes(data[pos:pos + 2], "big")
        out.append(data[pos + 2:pos + 2 + n])
        pos += 2 + n
    return out


def bare_seconds(tmp, datagrams_out=None):
    """CPU seconds per packet of the bare stereo and mono decodes."""
    path = os.path.join(tmp, "bare.json")
    args = [program(), "--benchmark_filter=BM_BareOpusDecode(Mono)?$",
            f"--benchmark_out={path}", "--benchmark_out_format=json"]
    if datagrams_out is not None:
        args.append(f"--datagrams-out={datagrams_out}")
    subprocess.run(args, check=True, capture_output=True)
    with open(path) as f:
        report = json.load(f)
    out = {}
    for run in report["benchmarks"]:
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
        out["mono" if run["name"].endswith("Mono") else "stereo"] = run["cpu_time"] * scale
    return out


def python_seconds(datagrams, stereo, passes):
    """CPU seconds per packet of push + pop, a fresh decoder per pass (created untimed)."""
    n = 1920 if stereo else 960
    config = VeskAudioDecoderConfig(48000, stereo)
    total = 0.0
    for _ in range(passes):
        decoder = VeskDecoder(config)
        push, pop = decoder.push, decoder.pop
        start = time.process_time()
        for d in datagrams:
            push(d)
            pop(n)
        total += time.process_time() - start
    return total / (passes * len(datagrams))


def list_seconds(datagrams, stereo, rounds=2000):
    """CPU seconds CPython takes to turn one popped block into a list of floats and free it."""
    n = 1920 if stereo else 960
    decoder = VeskDecoder(VeskAudioDecoderConfig(48000, stereo))
    for d in datagrams[:50]:
        decoder.push(d)
        samples, _ = decoder.pop(n)
    block = array.array("f", samples)
    start = time.process_time()
    for _ in range(rounds):
        block.tolist()
    return (time.process_time() - start) / rounds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--passes", type=int, default=8, help="passes over the 500 packets")
    args = parser.parse_args()
    ratios = {"stereo": [], "mono": []}
    floors = {"stereo": [], "mono": []}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "datagrams")
        bare_seconds(tmp, path)
        datagrams = read_datagrams(path)
        python_seconds(datagrams, True, 1)  # warm up
        for r in range(args.rounds):
            bare = bare_seconds(tmp)
            for layout in ("stereo", "mono"):
                py = python_seconds(datagrams, layout == "stereo", args.passes)
                floor = bare[layout] + list_seconds(datagrams, layout == "stereo")
                ratios[layout].append(py / bare[layout])
                floors[layout].append(floor / bare[layout])
                print(f"round {r + 1} {layout:6s}: VeskDecoder push+pop {py * 1e6:6.1f} us, "
                      f"bare decode {bare[layout] * 1e6:6.1f} us, ratio {py / bare[layout]:.3f}, "
                      f"floor {floor / bare[layout]:.3f}")
    for layout, goal in (("stereo", "<= 1.3"), ("mono", "as low as the list allows")):
        v, f = ratios[layout], floors[layout]
        print(f"VeskDecoder push+pop / bare decode, 48 kHz {layout}: {statistics.median(v):.2f}x "
              f"[{min(v):.2f}-{max(v):.2f}] over {len(v)} rounds (target {goal}); bare decode + "
              f"list of floats {statistics.median(f):.2f}x [{min(f):.2f}-{max(f):.2f}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())

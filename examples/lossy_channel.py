#!/bin/sh
"true" '''\'
# Runs under the Python the module is installed for: build/python3 (which scripts/setup makes)
# of $VESK_BUILD_DIR, else of the checkout this file is in; or $VESK_PYTHON. Giving the file to
# the interpreter scripts/setup named at its end works as well.
python=${VESK_PYTHON:-${VESK_BUILD_DIR:-${0%/*}/../build}/python3}
[ -x "$python" ] || { echo "${0##*/}: no interpreter at $python: run scripts/setup in the" \
  "checkout first (it makes build/python3), or name the build folder as" \
  "VESK_BUILD_DIR=/path/to/build" >&2; exit 1; }
exec "$python" "$0" "$@"
'''
"""Voice through a lossy channel, in process.

Encodes a WAV file (16-bit PCM, mono or stereo) with VeskEncoder, passes the datagrams through
a simulated network that drops, delays (reorders) and duplicates some of them, decodes them with
VeskDecoder at the receiver's regular 20-ms pace and writes what the receiver hears. Without an
input file it speaks a sentence with espeak-ng. Exits 0 when every 20-ms step was played out
and the decoder decoded at least the datagrams that arrived in time.

    examples/lossy_channel.py [input.wav] [-o heard.wav] [--loss 0.1] [--seed 1]
"""
import argparse
import array
import os
import random
import subprocess
import sys
import tempfile
import wave

from vesk_voice import VeskAudioDecoderConfig, VeskAudioEncoderConfig, VeskDecoder, VeskEncoder

SENTENCE = ("Voice packets arrive late, early, twice, or not at all. "
            "The jitter buffer puts them back in order and conceals the gaps.")


def read_wav(path: str) -> tuple[int, int, list[float]]:
    hint = "give a 16-bit PCM WAV file, or none for speech from espeak-ng"
    try:
        with wave.open(path, "rb") as w:
            if w.getsampwidth() != 2:
                sys.exit(f"{path}: only 16-bit PCM is supported")
            rate, channels = w.getframerate(), w.getnchannels()
            pcm = array.array("h", w.readframes(w.getnframes()))
    except OSError as exc:
        sys.exit(f"{path}: cannot read it ({exc.strerror}): {hint}")
    except (wave.Error, EOFError) as exc:
        sys.exit(f"{path}: not a WAV file it can read ({exc}): {hint}")
    if sys.byteorder == "big":
        pcm.byteswap()
    if channels > 2:
        sys.exit(f"{path}: {channels} channels; mono or stereo only")
    return rate, channels, [s / 32768.0 for s in pcm]


def write_wav(path: str, rate: int, channels: int, samples: list[float]) -> None:
    pcm = array.array("h", (max(-32768, min(32767, round(s * 32767))) for s in samples))
    if sys.byteorder == "big":
        pcm.byteswap()
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def synthesise_speech() -> tuple[int, int, list[float]]:
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "speech.wav")
        try:
            subprocess.run(["espeak-ng", "-w", path, SENTENCE], check=True)
        except (OSError, subprocess.CalledProcessError) as exc:
            sys.exit(f"no input file and espeak-ng failed: {exc}")
        return read_wav(path)


class LossyChannel:
    """Delivers each datagram after 0 or more ticks, or never; sometimes twice."""

    def __init__(self, rng: random.Random, loss: float, reorder: float, duplicate: float) -> None:
        self.rng, self.loss, self.reorder, self.duplicate = rng, loss, reorder, duplicate
        self.in_flight: list[tuple[int, bytes]] = []  # (due tick, datagram)
        self.sent = self.dropped = self.delayed = self.duplicated = 0

    def send(self, tick: int, datagram: bytes) -> None:
        self.sent += 1
        if self.rng.random() < self.loss:
            self.dropped += 1
            return
        delay = 0
        if self.rng.random() < self.reorder:
            delay = 1  # overtaken by the next datagram
            self.delayed += 1
        self.in_flight.append((tick + delay, datagram))
        if self.rng.random() < self.duplicate:
            self.duplicated += 1
            self.in_flight.append((tick + 2, datagram))

    def receive(self, tick: int) -> list[bytes]:
        due = [d for t, d in self.in_flight if t <= tick]
        self.in_flight = [(t, d) for t, d in self.in_flight if t > tick]
        return due


def main() -> None:
    parser = argparse.ArgumentParser(description="Voice through a lossy channel, in process.")
    parser.add_argument("input", nargs="?", help="16-bit PCM WAV file (default: espeak-ng speech)")
    parser.add_argument("-o", "--output", help="WAV file to write",
                        default=os.path.join(tempfile.gettempdir(), "vesk_lossy_heard.wav"))
    parser.add_argument("--loss", type=float, default=0.1, help="share of datagrams lost")
    parser.add_argument("--reorder", type=float, default=0.05, help="share delayed by 20 ms")
    parser.add_argument("--duplicate", type=float, default=0.02, help="share sent twice")
    parser.add_argument("--seed", type=int, default=1, help="random seed of the channel")
    args = parser.parse_args()

    rate, channels, samples = read_wav(args.input) if args.input else synthesise_speech()
    stereo = channels == 2
    encoder = VeskEncoder(VeskAudioEncoderConfig(sample_rate=rate, stereo=stereo))
    decoder = VeskDecoder(VeskAudioDecoderConfig(sample_rate=rate, stereo=stereo))
    channel = LossyChannel(random.Random(args.seed), args.loss, args.reorder, args.duplicate)

    step = rate // 50 * channels  # 20 ms of samples
    ticks = (len(samples) + step - 1) // step + 5  # a few more to drain the jitter buffer
    heard: list[float] = []
    silent_pops = 0
    for tick in range(ticks):
        encoder.push(samples[tick * step:(tick + 1) * step])
        while (popped := encoder.pop()) is not None:
            channel.send(tick, popped[0])
        for datagram in channel.receive(tick):
            decoder.push(datagram)
        out, silent = decoder.pop(step)
        heard.extend(out)
        silent_pops += silent

    write_wav(args.output, rate, channels, heard)
    jitter = decoder.dump()["decoder"]["jitter_buffer"]
    print(f"{len(samples) / channels / rate:.2f} s at {rate} Hz, {channels} channel(s) -> {args.output}")
    print(f"channel: {channel.sent} sent, {channel.dropped} dropped, {channel.delayed} delayed, "
          f"{channel.duplicated} duplicated")
    print(f"decoder: {jitter['audio_voice']} decoded, {jitter['audio_lost_fec']} rebuilt from FEC, "
          f"{jitter['audio_lost'] - jitter['audio_lost_fec']} concealed, "
          f"{jitter['packets_repeated']} repeated and {jitter['packets_too_late']} late datagrams "
          f"ignored, {silent_pops} silent pops")
    arrived = channel.sent - channel.dropped
    if len(heard) != ticks * step or jitter["audio_voice"] + jitter["packets_too_late"] < arrived:
        sys.exit("FAIL: the decoder lost audio that arrived")
    print("OK: voice through a lossy channel")


if __name__ == "__main__":
    main()

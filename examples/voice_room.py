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
"""Two clients talk in one room on a loopback room server.

Starts vesk-test-server in room mode on 127.0.0.1 with a fresh access key (loopback.py), signs a
token for each client with VeskTokenGenerator and joins both to one room. Alice speaks a
sentence (espeak-ng) through VeskEncoder and send_datagram; Bob reads datagrams(), decodes each
sender's stream with its own VeskDecoder and writes what he heard to a WAV file. Both print the
room events they get; Alice also sends Bob a text message. Exits 0 only when Bob's audio
matches what Alice said (normalised correlation after alignment).

    examples/voice_room.py [-o heard.wav] [--min-correlation 0.8]
"""
import argparse
import asyncio
import os
import sys
import tempfile
import time
from typing import Any

from loopback import LoopbackServer
from speech import align, say, write_wav
from vesk_voice import (VeskAudioDecoderConfig, VeskAudioEncoderConfig, VeskConnectionPool,
                        VeskDecoder, VeskEncoder, VeskError, VeskRoom)

SENTENCE = "Hello Bob. This sentence travels through a room server and back."
ROOM = "demo-room"
TIMEOUT = 10.0


def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def progress(text: str) -> None:
    print(text, flush=True)


async def print_events(who: str, room: VeskRoom, inbox: asyncio.Queue[dict[str, Any]]) -> None:
    async for event in room.rpcs():
        (name, body), = event.items()
        if name == "RoomStatusChanged":
            progress(f"  [{who}] status {body['status']}"
                     + (f" ({body['message']})" if body["message"] else ""))
            if body["status"] == "closed":
                return  # the stream would keep waiting
        elif name == "Joined":
            progress(f"  [{who}] joined room {body['room_id']!r} as peer {body['own_peer_id']}")
        elif name == "PeerJoined":
            progress(f"  [{who}] peer {body['peer_id']} joined")
        elif name == "PeerLeft":
            progress(f"  [{who}] peer {body['peer_id']} left")
        elif name == "MessageReceived":
            progress(f"  [{who}] message from peer {body['sender_peer_id']}: {body['message']}")
            inbox.put_nowait(body)
        else:
            progress(f"  [{who}] {name}")


async def talk(args: argparse.Namespace) -> None:
    rate, speech = say(SENTENCE)
    step = rate // 50  # 20 ms
    progress(f"speech: {len(speech) / rate:.2f} s at {rate} Hz")

    with LoopbackServer() as server:
        progress(f"room server on {server.address}")
        async with VeskConnectionPool() as pool:
            def join(uid: str) -> VeskRoom:
                return pool.join_room(server.url, token=server.token(uid, ROOM),
                                      parameters=server.parameters)

            alice, bob = join("alice"), join("bob")
            bob_inbox: asyncio.Queue[dict[str, Any]] = asyncio.Queue()
            printers = [asyncio.create_task(print_events("alice", alice, asyncio.Queue())),
                        asyncio.create_task(print_events("bob", bob, bob_inbox))]
            try:
                alice_id, _, _ = await asyncio.wait_for(alice.joined(), TIMEOUT)
                bob_id, _, _ = await asyncio.wait_for(bob.joined(), TIMEOUT)
            except (VeskError, asyncio.TimeoutError) as exc:
                sys.exit(f"FAIL: joining the room: {exc!r}")

            alice.send_rpc({"SendMessage": {"peer_ids": [bob_id],
                                            "message": {"text": "Hi Bob, listen to this."}}})
            try:
                await asyncio.wait_for(bob_inbox.get(), TIMEOUT)
            except asyncio.TimeoutError:
                sys.exit("FAIL: Bob got no message from Alice")

            # Bob: one decoder per sender, one 20-ms pop per arriving datagram.
            decoders: dict[int, VeskDecoder] = {}
            heard: dict[int, list[float]] = {}
            arrivals: dict[bytes, float] = {}

            async def listen() -> None:
                async for datagram in bob.datagrams():
                    arrivals[datagram.data[3:]] = time.monotonic()
                    decoder = decoders.get(datagram.peer_id)
                    if decoder is None:
                        decoder = decoders[datagram.peer_id] = VeskDecoder(
                            VeskAudioDecoderConfig(sample_rate=rate, stereo=False))
                        heard[datagram.peer_id] = []
                    decoder.push(datagram)
                    heard[datagram.peer_id].extend(decoder.pop(step)[0])

            listener = asyncio.create_task(listen())

            # Alice: speech in 20-ms steps at the real pace.
            encoder = VeskEncoder(VeskAudioEncoderConfig(sample_rate=rate, stereo=False))
            sent_at: dict[bytes, float] = {}
            start = time.monotonic()
            progress("alice speaks ...")
            for tick, k in enumerate(range(0, len(speech) + 5 * step, step)):
                encoder.push(speech[k:k + step] or [0.0] * step)
                while (popped := encoder.pop()) is not None:
                    data = popped[0]
                    # The bytes after the sender byte are what Bob receives unchanged.
                    sent_at[data[3:]] = time.monotonic()
                    alice.send_datagram(data)
                await asyncio.sleep(max(0.0, start + (tick + 1) * 0.02 - time.monotonic()))
            # Arrivals settle within a short while on loopback.
            deadline = time.monotonic() + 2.0
            while len(arrivals) < len(sent_at) and time.monotonic() < deadline:
                await asyncio.sleep(0.02)
            listener.cancel()
            for decoder_id, decoder in decoders.items():  # drain the jitter buffers
                for _ in range(10):
                    heard[decoder_id].extend(decoder.pop(step)[0])
            stats = alice.stats
            alice.close()
            bob.close()
            for task in printers:
                task.cancel()

    received = heard.get(alice_id, [])
    write_wav(args.output, rate, received)
    delays = [(arrivals[k] - t) * 1000 for k, t in sent_at.items() if k in arrivals]
    lost = len(sent_at) - len(delays)
    lag, corr = align(speech, received, rate // 2)

    progress("")
    progress("report")
    progress(f"  datagrams sent {len(sent_at)}, received {len(delays)}, "
             f"lost {lost} ({100.0 * lost / max(1, len(sent_at)):.1f} %)")
    if delays:
        progress(f"  one-way delay mean {sum(delays) / len(delays):.2f} ms, "
                 f"p99 {percentile(delays, 99):.2f} ms")
    if stats is not None:
        progress(f"  alice's connection: rtt {stats.rtt:.2f} ms, "
                 f"{stats.udp_tx_datagrams} UDP datagrams out")
    progress(f"  bob heard {len(received) / rate:.2f} s from peer {alice_id} -> {args.output}")
    progress(f"  match: correlation {corr:.3f} at {1000 * lag / rate:.1f} ms lag "
             f"(needs {args.min_correlation})")
    if set(decoders) != {alice_id}:
        sys.exit(f"FAIL: Bob decoded senders {sorted(decoders)}, expected only {alice_id}")
    if corr < args.min_correlation:
        sys.exit("FAIL: what Bob heard does not match what Alice said")
    progress("OK: Bob heard Alice")


def main() -> None:
    parser = argparse.ArgumentParser(description="Two clients talk in one room.")
    parser.add_argument("-o", "--output", default=os.path.join(tempfile.gettempdir(),
                                                               "vesk_voice_room_heard.wav"),
                        help="WAV file of what Bob heard")
    parser.add_argument("--min-correlation", type=float, default=0.8)
    asyncio.run(talk(parser.parse_args()))


if __name__ == "__main__":
    main()

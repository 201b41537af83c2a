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
"""Two clients in an end-to-end encrypted room, the sender's voice through three effects.

Alice and Bob join one room on a loopback room server, each with a VeskCipher under the same
password: voice, messages and user data are sealed, and the server relays bytes it cannot read.
Alice's encoder runs noise suppression with a high-pass filter (audio processing), voice
isolation and voice activity detection before Opus; Bob decodes what arrives. Exits 0 when Bob
judges Alice as encrypted under his password, got her message, and heard exactly what Alice's
encoder made of her sentence (her datagrams decoded locally, for comparison).

    examples/encrypted_room.py [-o heard.wav]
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
from vesk_voice import (VeskApmConfig, VeskAudioDecoderConfig, VeskAudioEncoderConfig,
                        VeskCipher, VeskConnectionPool, VeskCryptoPeerStatus, VeskDecoder,
                        VeskEncoder, VeskNoiseSuppressionLevel, VeskRoom, VeskVadConfig,
                        VeskViConfig)

PASSWORD = "correct horse battery staple"
SENTENCE = "Only the people who know the password can hear this sentence."
ROOM = "secret-room"
TIMEOUT = 10.0


async def next_event(room: VeskRoom, name: str) -> dict[str, Any]:
    """The body of the next `name` event on the room's event stream."""
    async for event in room.rpcs():
        if name in event:
            body: dict[str, Any] = event[name]
            return body
        status = event.get("RoomStatusChanged", {})
        if status.get("status") == "closed":  # the stream itself keeps waiting
            raise SystemExit(f"FAIL: room closed: {status.get('message')}")
    raise SystemExit("FAIL: event stream ended")


def sender_encoder(rate: int) -> VeskEncoder:
    """Alice's encoder: audio processing, then voice isolation, then voice activity."""
    encoder = VeskEncoder(VeskAudioEncoderConfig.voice_mono(rate))
    pipeline = encoder.pipeline
    apm = VeskApmConfig.with_noise_suppression(VeskNoiseSuppressionLevel.Moderate)
    apm.high_pass_filter = True
    pipeline.insert_apm(0, 48000, False, apm)
    pipeline.insert_vi(1, VeskViConfig())  # the first one loads its model: 0.3-0.5 s
    pipeline.insert_vad(2, VeskVadConfig())
    return encoder


async def run(output: str) -> bool:
    rate, speech = say(SENTENCE)
    step = rate // 50  # 20 ms
    # Ciphers and effects block their caller a while (key derivation about 0.1 s each, the
    # voice-isolation model's load): make them before joining, not on the audio clock.
    alice_cipher, bob_cipher = VeskCipher(PASSWORD), VeskCipher(PASSWORD)
    encoder = sender_encoder(rate)
    decoder = VeskDecoder(VeskAudioDecoderConfig(sample_rate=rate))

    with LoopbackServer() as server:
        async with VeskConnectionPool() as pool:
            alice = pool.join_room(server.url, token=server.token("alice", ROOM),
                                   parameters=server.parameters, cipher=alice_cipher,
                                   user_data={"name": "Alice"})
            alice_id, _, _ = await asyncio.wait_for(alice.joined(), TIMEOUT)
            bob = pool.join_room(server.url, token=server.token("bob", ROOM),
                                 parameters=server.parameters, cipher=bob_cipher)
            await asyncio.wait_for(bob.joined(), TIMEOUT)
            # Alice's user data came sealed with Bob's "PeerJoined" and opened under his key.
            joined = await asyncio.wait_for(next_event(bob, "PeerJoined"), TIMEOUT)
            status = bob_cipher.peer_status(alice_id)
            print(f"bob sees peer {joined['peer_id']} ({joined.get('user_data')}): {status}")

            alice.send_rpc({"SendMessage": {"peer_ids": [], "message": {"text": "hello, Bob"}}})
            message = await asyncio.wait_for(next_event(bob, "MessageReceived"), TIMEOUT)
            # Check the sender's status before trusting a message: a peer without the
            # password (or the server) can still pass a plain one.
            trusted = bob_cipher.peer_status(message["sender_peer_id"])
            print(f"bob got {message['message']} from peer {message['sender_peer_id']} "
                  f"({trusted})")

            heard: list[float] = []
            sent: list[bytes] = []

            async def listen() -> None:
                async for datagram in bob.datagrams():
                    decoder.push(datagram)
                    heard.extend(decoder.pop(step)[0])

            listener = asyncio.create_task(listen())
            start = time.monotonic()
            for tick, k in enumerate(range(0, len(speech) + 10 * step, step)):
                encoder.push(speech[k:k + step] or [0.0] * step)
                while (popped := encoder.pop()) is not None:  # the effects run here
                    alice.send_datagram(popped[0])
                    sent.append(popped[0])
                await asyncio.sleep(max(0.0, start + (tick + 1) * 0.02 - time.monotonic()))
            await asyncio.sleep(0.3)  # the last datagrams arrive
            listener.cancel()
            for _ in range(10):  # what is left in the jitter buffer
                heard.extend(decoder.pop(step)[0])
            alice.close()
            bob.close()

    write_wav(output, rate, heard)
    # What Alice's encoder sent, decoded here the way Bob decodes it.
    local = VeskDecoder(VeskAudioDecoderConfig(sample_rate=rate))
    expected: list[float] = []
    for datagram in sent:
        local.push(datagram)
        expected.extend(local.pop(step)[0])
    lag, corr = align(expected, heard, rate // 10)
    print(f"bob heard {len(heard) / rate:.2f} s -> {output}; against what Alice sent: "
          f"correlation {corr:.3f} at {1000 * lag / rate:.1f} ms")
    print(f"against her sentence before the effects: correlation "
          f"{align(speech, heard, rate // 2)[1]:.3f}")
    ok = True
    if status != VeskCryptoPeerStatus.Encrypted or trusted != VeskCryptoPeerStatus.Encrypted:
        print("FAIL: Alice is not encrypted under Bob's password")
        ok = False
    if message["message"] != {"text": "hello, Bob"}:
        print("FAIL: the message did not arrive intact")
        ok = False
    if corr < 0.95:
        print("FAIL: what Bob heard does not match what Alice said")
        ok = False
    return ok


def main() -> None:
    parser = argparse.ArgumentParser(description="An encrypted room with effects.")
    parser.add_argument("-o", "--output", default=os.path.join(tempfile.gettempdir(),
                                                               "vesk_encrypted_heard.wav"))
    ok = asyncio.run(run(parser.parse_args().output))
    print("OK: an encrypted room with effects" if ok else "FAILED")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

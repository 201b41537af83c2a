"""VeskEncoder.push + pop per 20-ms block with a VAD effect, an APM effect (echo canceller,
high-pass filter, noise suppression High, gain controller 1, fed playback each block) and both,
against the same encoder without effects, all in one run. Prints the ratios.

Run with PYTHONPATH pointing at the built module (build/python).
"""
import math
import sys
import time

from vesk_voice import (VeskApmConfig, VeskAudioEncoderConfig, VeskEncoder,
                        VeskGainControllerVersion, VeskNoiseSuppressionLevel, VeskVadConfig)

BLOCK = 960  # 20 ms at 48 kHz mono


def voice_like_blocks(count):
    """A buzzy 140-Hz source with a syllable-rate envelope, so the detector's network runs."""
    out = []
    for b in range(count):
        block = []
        for i in range(BLOCK):
            t = (b * BLOCK + i) / 48000
            env = 0.6 + 0.4 * math.sin(2 * math.pi * 4 * t)
            v = sum(math.sin(2 * math.pi * 140 * h * t) / h for h in range(1, 12))
            block.append(0.1 * env * v)
        out.append(block)
    return out


def seconds_per_block(encoder, data, playback=None, rounds=1500):
    for i in range(50):  # warm up
        encoder.push(data[i % len(data)])
        while encoder.pop() is not None:
            pass
    start = time.process_time()
    for i in range(rounds):
        if playback is not None:
            playback(data[(i + 7) % len(data)])
        encoder.push(data[i % len(data)])
        while encoder.pop() is not None:
            pass
    return (time.process_time() - start) / rounds


def make(vad, apm):
    encoder = VeskEncoder(VeskAudioEncoderConfig.voice_mono(48000))
    pipeline = encoder.pipeline
    playback = None
    if apm:
        config = VeskApmConfig(echo_canceller=True, high_pass_filter=True,
                               noise_suppression_level=VeskNoiseSuppressionLevel.High,
                               gain_controller_version=VeskGainControllerVersion.V1)
        effect = pipeline.insert_apm(0, 48000, False, config)
        playback = lambda samples: pipeline.update_apm_playback(effect, samples, 40)  # noqa: E731
    if vad:
        pipeline.insert_vad(pipeline.effect_count, VeskVadConfig())
    return encoder, playback


def main():
    data = voice_like_blocks(50)
    results = {}
    for name, vad, apm in [("alone", False, False), ("vad", True, False),
                           ("apm", False, True), ("vad+apm", True, True)]:
        encoder, playback = make(vad, apm)
        results[name] = seconds_per_block(encoder, data, playback)
        print(f"VeskEncoder push + pop per block, {name:8s}: {results[name] * 1e6:8.1f} us")
    for name in ("vad", "apm", "vad+apm"):
        print(f"ratio {name} / alone: {results[name] / results['alone']:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The audio processing effect on real signals, heard through an encoder and a decoder: echo
cancellation fed playback in device-sized buffers, and recovery from bursts of huge samples."""
import array
import math
import os
import subprocess
import tempfile
import unittest

from required_programs import require
from vesk_voice import (VeskApmConfig, VeskAudioDecoderConfig, VeskAudioEncoderConfig, VeskDecoder,
                        VeskEncoder, VeskGainControllerVersion, VeskNoiseSuppressionLevel)

FAR_TEXT = ("The weather today is sunny with a light breeze from the west. Tomorrow we expect some "
            "clouds and perhaps a little rain. Next week will be warmer, so plan your trips "
            "accordingly.")
NEAR_TEXT = "Hello, can you hear me now? I keep on talking for a while, so that you can hear me."
BLOCK = 960  # 20 ms at 48 kHz, mono


def speech(text, rate):
    """espeak-ng speech converted by sox to mono floats at `rate`."""
    require("espeak-ng", "sox")
    with tempfile.TemporaryDirectory() as d:
        wav, raw = os.path.join(d, "s.wav"), os.path.join(d, "s.f32")
        subprocess.run(["espeak-ng", "-w", wav, text], check=True, capture_output=True)
        subprocess.run(["sox", wav, "-t", "raw", "-r", str(rate), "-c", "1", "-b", "32", "-e",
                        "floating-point", raw], check=True, capture_output=True)
        samples = array.array("f")
        with open(raw, "rb") as f:
            samples.frombytes(f.read())
    return samples.tolist()


def level_db(samples):
    power = sum(v * v for v in samples) / max(1, len(samples))
    return 10 * math.log10(max(power, 1e-24))


def through(config, capture, playback=(), playback_rate=48000, chunk=None, delay_ms=0, offset=0):
    """The capture (48 kHz mono) encoded with one APM effect and decoded again. Playback goes to
    the effect in calls of `chunk` frames, each once it has been played, the calls ending `offset`
    frames after the capture blocks do: the calls and the capture blocks come in the order of the
    times they end at."""
    encoder = VeskEncoder(VeskAudioEncoderConfig(sample_rate=48000))
    decoder = VeskDecoder(VeskAudioDecoderConfig())
    apm = encoder.pipeline.insert_apm(0, playback_rate, False, config)
    chunk = chunk or playback_rate // 50
    call_end, out = offset or chunk, []
    for k in range(len(capture) // BLOCK):
        while playback and call_end * 50 <= (k + 1) * playback_rate:
            start = call_end - chunk
            samples = [0.0] * max(0, -start) + list(playback[max(0, start):call_end])
            encoder.pipeline.update_apm_playback(apm, samples, delay_ms)
            call_end += chunk
        encoder.push(capture[k * BLOCK:(k + 1) * BLOCK])
        while (item := encoder.pop()) is not None:
            decoder.push(item[0])
        samples, _ = decoder.pop(BLOCK)
        if any(not math.isfinite(v) for v in samples):
            raise AssertionError(f"non-finite output in block {k}")
        out.extend(samples)
    return out


class EchoTest(unittest.TestCase):
    def test_device_sized_playback_calls_cancel_as_well_as_20_ms_calls(self):
        path_ms = 70  # longer than the largest call by the margin the canceller needs
        far48 = speech(FAR_TEXT, 48000)
        delay = path_ms * 48
        capture = [0.0] * delay + [0.4 * v for v in far48]
        capture = capture[:len(far48)]
        tail = slice(len(capture) * 2 // 3, len(capture))
        echo_db = level_db(capture[tail])
        config = VeskApmConfig(echo_canceller=True)
        # (chunk, offset): calls of a device's size, and 20-ms calls ending 5 ms after the
        # capture blocks, as from a second device.
        for rate, calls in ((48000, ((1024, 0), (2048, 0), (960, 240))), (16000, ((512, 0),))):
            far = far48 if rate == 48000 else speech(FAR_TEXT, rate)
            reference = echo_db - level_db(through(config, capture, far, rate, None, path_ms)[tail])
            for chunk, offset in calls:
                with self.subTest(rate=rate, chunk=chunk, offset=offset):
                    out = through(config, capture, far, rate, chunk, path_ms, offset)
                    reduction = echo_db - level_db(out[tail])
                    # Measured with one delay per call: 20-24 dB against 51 dB; 20-ms calls 5 ms
                    # after the capture blocks while the canceller's options did not reach it:
                    # 26 dB.
                    self.assertGreater(reduction, reference - 3.0, (reduction, reference))
            self.assertGreater(reference, 30.0)


class GainController1Test(unittest.TestCase):
    def test_the_library_keeps_the_settings_the_module_gives_it(self):
        # The library keeps gain controller 1's settings only while the module's options reach
        # it (its built-in AGC manager off); the manager levelled differently: a -40 dBFS talker
        # got about +9 dB from it and a -10 dBFS one came out a few dB under its input.
        talk = speech(FAR_TEXT + " " + NEAR_TEXT, 48000)
        rms_db = level_db(talk)
        config = VeskApmConfig(gain_controller_version=VeskGainControllerVersion.V1)
        half = slice(len(talk) // 2, len(talk))
        for level, low, high in ((-40, 12.0, 30.0), (-10, -14.0, -6.0)):
            scale = 10 ** ((level - rms_db) / 20)
            capture = [scale * v for v in talk]
            with self.subTest(level=level):
                gain = level_db(through(config, capture)[half]) - level_db(capture[half])
                self.assertGreater(gain, low)
                self.assertLess(gain, high)


class BurstTest(unittest.TestCase):
    def test_a_burst_of_huge_samples_leaves_the_effect_working(self):
        near = speech(NEAR_TEXT, 48000)
        far = speech(FAR_TEXT, 48000)
        n = 150 * BLOCK  # 3 s
        near = [0.2 * v for v in near[:n]] + [0.0] * max(0, n - len(near))
        far = far[:n] + [0.0] * max(0, n - len(far))
        start, length = 50 * BLOCK, 2 * BLOCK  # 40 ms at 1 s
        settled = slice(start + length + 50 * BLOCK, n)

        def burst(samples, amplitude):
            out = list(samples)
            for i in range(length):
                out[start + i] = amplitude * math.sin(2 * math.pi * 440 * i / 48000)
            return out

        noise_suppression = VeskApmConfig.with_noise_suppression(VeskNoiseSuppressionLevel.High)
        echo_canceller = VeskApmConfig(echo_canceller=True)
        for amplitude in (1e30, 3e38):
            cases = (
                ("capture, noise suppression", noise_suppression, burst(near, amplitude), ()),
                ("playback, echo canceller", echo_canceller, near, burst(far, amplitude)),
            )
            for name, config, capture, playback in cases:
                with self.subTest(name, amplitude=amplitude):
                    reference = level_db(through(config, near, far if playback else (), 48000,
                                                 None, 40)[settled])
                    heard = level_db(through(config, capture, playback, 48000, None, 40)[settled])
                    self.assertAlmostEqual(heard, reference, delta=1.5)


if __name__ == "__main__":
    unittest.main()

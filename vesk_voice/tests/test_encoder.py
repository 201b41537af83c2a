"""VeskAudioEncoderConfig and VeskEncoder: settings, datagrams, positions, thread binding."""
import gc
import math
import os
import subprocess
import sys
import tempfile
import threading
import unittest
import wave

import vesk_voice
from required_programs import require
from vesk_voice import VeskAudioEncoderConfig, VeskEncoder, VeskError, VeskPipeline

FIELDS = ("sample_rate", "stereo", "application_voip", "bitrate_bps", "packet_loss_perc",
          "position_update_interval_ms")


def fields(config):
    return tuple(getattr(config, f) for f in FIELDS)


def tone(freq, rate, seconds, stereo=False, amplitude=0.5):
    out = []
    for i in range(int(rate * seconds)):
        v = amplitude * math.sin(2 * math.pi * freq * i / rate)
        out.append(v)
        if stereo:
            out.append(v)
    return out


def speech(text):
    """Speech from espeak-ng as (floats, rate)."""
    require("espeak-ng")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "s.wav")
        subprocess.run(["espeak-ng", "-w", path, text], check=True, capture_output=True)
        with wave.open(path) as w:
            assert w.getsampwidth() == 2 and w.getnchannels() == 1
            frames = w.readframes(w.getnframes())
            rate = w.getframerate()
    ints = memoryview(frames).cast("h")
    return [v / 32768.0 for v in ints], rate


def pop_all(encoder):
    out = []
    while (item := encoder.pop()) is not None:
        out.append(item)
    return out


def assert_fault(test, call, message):
    try:
        call()
    except Exception as exc:  # a fault must not be an ordinary exception
        test.fail(f"raised {type(exc).__name__} instead of the fault: {exc}")
    except BaseException as exc:
        test.assertEqual(type(exc).__name__, "PanicException")
        test.assertNotIsInstance(exc, VeskError)
        test.assertEqual(str(exc), message)
    else:
        test.fail("no fault raised")


class ConfigTest(unittest.TestCase):
    def test_defaults_and_bitrate_from_the_layout_of_the_same_call(self):
        cases = [
            (VeskAudioEncoderConfig(), (48000, False, True, 32000, 15, 0)),
            (VeskAudioEncoderConfig(stereo=True), (48000, True, True, 128000, 15, 0)),
            (VeskAudioEncoderConfig(stereo=True, bitrate_bps=None), (48000, True, True, 128000, 15, 0)),
            (VeskAudioEncoderConfig(16000, False, False, 24000, 5, 250), (16000, False, False, 24000, 5, 250)),
            (VeskAudioEncoderConfig.voice_mono(16000), (16000, False, True, 32000, 15, 0)),
            (VeskAudioEncoderConfig.music_stereo(44100), (44100, True, False, 128000, 15, 0)),
            (VeskAudioEncoderConfig.voice_mono(sample_rate=8000), (8000, False, True, 32000, 15, 0)),
        ]
        for config, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(fields(config), expected)
        config = VeskAudioEncoderConfig()
        config.stereo = True
        self.assertEqual(config.bitrate_bps, 32000)  # the stored rate does not follow

    def test_attributes_take_exact_types(self):
        config = VeskAudioEncoderConfig()
        config.sample_rate = 22050
        config.bitrate_bps = 2**31 - 1
        config.position_update_interval_ms = 2**64 - 1
        config.application_voip = False
        self.assertEqual(fields(config), (22050, False, False, 2**31 - 1, 15, 2**64 - 1))
        errors = [
            (TypeError, lambda: setattr(config, "bitrate_bps", None)),
            (TypeError, lambda: setattr(config, "stereo", 1)),
            (TypeError, lambda: setattr(config, "sample_rate", 1.5)),
            (OverflowError, lambda: setattr(config, "sample_rate", -1)),
            (OverflowError, lambda: setattr(config, "sample_rate", 2**32)),
            (OverflowError, lambda: setattr(config, "packet_loss_perc", 2**32)),
            (OverflowError, lambda: setattr(config, "position_update_interval_ms", 2**64)),
            # libopus would read 2^31 and above as negative codes: refused, not wrapped.
            (OverflowError, lambda: setattr(config, "bitrate_bps", 2**31)),
            (OverflowError, lambda: setattr(config, "bitrate_bps", 2**32 - 1)),
        ]
        for exc, call in errors:
            with self.subTest(call=call):
                with self.assertRaises(exc):
                    call()
        self.assertEqual(fields(config), (22050, False, False, 2**31 - 1, 15, 2**64 - 1))
        with self.assertRaises(AttributeError) as caught:
            del config.stereo
        self.assertEqual(str(caught.exception), "property has no deleter")

    def test_constructor_argument_errors_name_the_argument(self):
        cases = [
            (TypeError, {"stereo": 1}, "stereo"),
            (TypeError, {"sample_rate": "48000"}, "sample_rate"),
            (OverflowError, {"bitrate_bps": 2**31}, "bitrate_bps"),
            (OverflowError, {"packet_loss_perc": -1}, "packet_loss_perc"),
        ]
        for exc, kwargs, name in cases:
            with self.subTest(kwargs=kwargs):
                with self.assertRaises(exc) as caught:
                    VeskAudioEncoderConfig(**kwargs)
                self.assertEqual(caught.exception.__notes__, [f"while processing '{name}'"])
        with self.assertRaises(TypeError):
            VeskAudioEncoderConfig(sample_rat=1)

    def test_docstrings(self):
        self.assertEqual(VeskAudioEncoderConfig.__doc__,
                         "Configuration for creating an VESK audio encoder.")
        self.assertEqual(VeskAudioEncoderConfig.__text_signature__,
                         "(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, "
                         "packet_loss_perc=15, position_update_interval_ms=0)")
        docs = {
            "sample_rate": "Input sample rate in Hz (will be resampled internally)",
            "stereo": "Whether input audio is stereo",
            "application_voip": "Whether to optimize for voice (VoIP) or music/audio",
            "bitrate_bps": "Target bitrate in bits per second",
            "packet_loss_perc": "Expected packet loss percentage (for FEC tuning)",
        }
        for name, doc in docs.items():
            self.assertEqual(getattr(VeskAudioEncoderConfig, name).__doc__, doc)
        self.assertTrue(VeskAudioEncoderConfig.position_update_interval_ms.__doc__.startswith(
            "Interval in milliseconds at which positions are re-sent even without changes; 0 disables\n"
            "periodic updates so positions only go out when they change"))
        self.assertEqual(VeskAudioEncoderConfig.voice_mono.__doc__,
                         "Create configuration optimized for mono voice.")
        self.assertEqual(VeskAudioEncoderConfig.music_stereo.__doc__,
                         "Create configuration optimized for stereo music/audio.")


class EncoderTest(unittest.TestCase):
    def test_fresh_encoder(self):
        encoder = VeskEncoder(VeskAudioEncoderConfig(44100, True))
        self.assertTrue(encoder.is_silent)
        self.assertIsNone(encoder.pop())
        self.assertEqual(encoder.sample_rate, 44100)
        self.assertTrue(encoder.stereo)
        self.assertTrue(VeskEncoder.__doc__.startswith(
            "VESK audio encoder for encoding audio samples into Opus packets."))
        self.assertEqual(VeskEncoder.__text_signature__, "(config, peer_id=0)")

    def test_config_is_copied_at_construction(self):
        config = VeskAudioEncoderConfig(16000)
        encoder = VeskEncoder(config)
        config.sample_rate = 8000
        config.stereo = True
        self.assertEqual((encoder.sample_rate, encoder.stereo), (16000, False))

    def test_construction_errors(self):
        cases = [
            (VeskError, lambda: VeskEncoder(VeskAudioEncoderConfig(sample_rate=0)),
             "unsupported sample rate 0 Hz; must be 188 to 12288000 Hz"),
            (VeskError, lambda: VeskEncoder(VeskAudioEncoderConfig(sample_rate=100)),
             "unsupported sample rate 100 Hz; must be 188 to 12288000 Hz"),
            (VeskError, lambda: VeskEncoder(VeskAudioEncoderConfig(packet_loss_perc=101)),
             "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC): invalid argument"),
            (VeskError, lambda: VeskEncoder(VeskAudioEncoderConfig(bitrate_bps=0)),
             "opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument"),
            (OverflowError, lambda: VeskEncoder(VeskAudioEncoderConfig(), 2**32), None),
            (TypeError, lambda: VeskEncoder({"sample_rate": 48000}), None),
            (TypeError, lambda: VeskEncoder(), None),
        ]
        for exc, call, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(exc) as caught:
                    call()
                if text is not None:
                    self.assertEqual(caught.exception.args, (text,))
        with self.assertRaises(TypeError) as caught:
            VeskEncoder(VeskPipeline)
        self.assertEqual(caught.exception.__notes__, ["while processing 'config'"])
        self.assertIsNotNone(VeskEncoder(VeskAudioEncoderConfig(sample_rate=188)))

    def test_speech_becomes_one_datagram_per_20_ms(self):
        samples, rate = speech("Testing one two three")
        encoder = VeskEncoder(VeskAudioEncoderConfig.voice_mono(rate), peer_id=5)
        popped = []
        step = rate // 100
        for i in range(0, len(samples), step):
            encoder.push(samples[i:i + step])
            popped.extend(pop_all(encoder))
        expected = len(samples) * 48000 // rate // 960
        self.assertIn(len(popped), (expected - 1, expected))
        first, *rest = popped
        self.assertEqual(first[1:], (True, False))  # the stream leaves the initial silence
        self.assertTrue(all(p[1:] == (False, False) for p in rest))
        data = first[0]
        self.assertIsInstance(data, bytes)
        # prefix 0, audio kind 1, peer id 5, one position (channel 0 at the origin), a map of 3
        self.assertEqual(data[:6], bytes([0x00, 0x01, 0x05, 0x91, 0x90, 0x83]))
        self.assertLessEqual(len(data), 2048)

    def test_a_long_push_is_encoded_at_once(self):
        # One second at 44.1 kHz in one call: about 50 datagrams now, not one per later push.
        for stereo in (False, True):
            with self.subTest(stereo=stereo):
                encoder = VeskEncoder(VeskAudioEncoderConfig(44100, stereo))
                encoder.push(tone(440, 44100, 1.0, stereo))
                self.assertGreaterEqual(len(pop_all(encoder)), 49)
                encoder.push(tone(440, 44100, 0.02, stereo))
                self.assertLessEqual(len(pop_all(encoder)), 2)

    def test_longest_position_interval_is_accepted(self):
        encoder = VeskEncoder(VeskAudioEncoderConfig(position_update_interval_ms=2**64 - 1))
        encoder.push(tone(440, 48000, 0.04))
        self.assertEqual(len(pop_all(encoder)), 2)

    def test_a_none_keeps_the_last_silence_flag(self):
        encoder = VeskEncoder(VeskAudioEncoderConfig())
        encoder.push(tone(440, 48000, 0.02))
        self.assertEqual(encoder.pop()[1:], (True, False))
        self.assertIsNone(encoder.pop())
        encoder.push(tone(440, 48000, 0.02))
        self.assertEqual(encoder.pop()[1:], (False, False))

    def test_push_accepts_sequences_and_refuses_strings(self):
        import array
        encoder = VeskEncoder(VeskAudioEncoderConfig())
        encoder.push([])
        encoder.push((0.1,) * 480)
        encoder.push(array.array("f", [0.1] * 480))
        self.assertIsNotNone(encoder.pop())
        for bad in ("abc", 5, [0.1, "x"]):
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError) as caught:
                    encoder.push(bad)
                self.assertEqual(caught.exception.__notes__, ["while processing 'samples'"])

    def test_positions_go_into_the_datagram(self):
        encoder = VeskEncoder(VeskAudioEncoderConfig())
        encoder.set_position(1.5, 0.0, -2.0, channel=3)
        encoder.push(tone(440, 48000, 0.02))
        data = encoder.pop()[0]
        # [[], [3, 24, 0, -32]]: channel 0 at the origin, then channel 3 with x 1.5 and z -2
        self.assertEqual(data[3:10], bytes([0x92, 0x90, 0x94, 0x03, 0x18, 0x00, 0xE0]))
        encoder.clear_position(0)
        encoder.clear_position(3)
        encoder.clear_position(7)  # no position there: no error
        encoder.push(tone(440, 48000, 0.02))
        self.assertEqual(encoder.pop()[0][3], 0x90)  # no positions at all

    def test_channel_rules(self):
        encoder = VeskEncoder(VeskAudioEncoderConfig())
        encoder.set_position(0, 0, 0, 63)
        cases = [
            (VeskError, lambda: encoder.set_position(0, 0, 0, 64)),
            (VeskError, lambda: encoder.clear_position(200)),
            (OverflowError, lambda: encoder.clear_position(256)),
            (OverflowError, lambda: encoder.clear_position(-1)),
            (OverflowError, lambda: encoder.set_position(0, 0, 0, channel=300)),
        ]
        for exc, call in cases:
            with self.subTest(call=call):
                with self.assertRaises(exc) as caught:
                    call()
                if exc is VeskError:
                    self.assertEqual(caught.exception.args,
                                     ("invalid channel; must be in range 0..=63",))
                else:
                    self.assertEqual(caught.exception.__notes__, ["while processing 'channel'"])

    def test_twelve_channels_at_most(self):
        encoder = VeskEncoder(VeskAudioEncoderConfig())
        for channel in range(12):
            encoder.set_position(channel, 0, 0, channel)
        with self.assertRaises(VeskError) as caught:
            encoder.set_position(1, 1, 1, 12)
        self.assertEqual(caught.exception.args, ("position limit reached (12)",))
        encoder.set_position(5, 5, 5, 11)  # replacing one of the twelve
        encoder.push(tone(440, 48000, 0.02))
        self.assertEqual(encoder.pop()[0][3], 0x9C)  # an array of twelve positions

    def test_coordinates_that_are_not_finite_are_faults(self):
        encoder = VeskEncoder(VeskAudioEncoderConfig())
        assert_fault(self, lambda: encoder.set_position(float("nan"), 0, 0), "NaN")
        assert_fault(self, lambda: encoder.set_position(0, float("inf"), 0), "infinite")
        assert_fault(self, lambda: encoder.set_position(0, 0, 1e39), "infinite")
        encoder.push(tone(440, 48000, 0.02))
        self.assertEqual(encoder.pop()[0][3:5], bytes([0x91, 0x90]))  # positions unchanged

    def test_every_member_is_bound_to_the_creating_thread(self):
        encoder = VeskEncoder(VeskAudioEncoderConfig())
        calls = {
            "sample_rate": lambda: encoder.sample_rate,
            "stereo": lambda: encoder.stereo,
            "is_silent": lambda: encoder.is_silent,
            "pipeline": lambda: encoder.pipeline,
            "push": lambda: encoder.push("not even converted"),
            "pop": encoder.pop,
            "set_position": lambda: encoder.set_position(float("nan"), 0, 0, 999),
            "clear_position": lambda: encoder.clear_position(0),
            "dump": encoder.dump,
        }
        results = {}

        def run():
            me = threading.get_ident()
            for name, call in calls.items():
                try:
                    call()
                except BaseException as exc:
                    results[name] = (type(exc).__name__, str(exc))
                else:
                    results[name] = None

        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
        for name in calls:
            with self.subTest(member=name):
                kind, text = results[name]
                self.assertEqual(kind, "PanicException")
                lines = text.split("\n")
                self.assertEqual(lines[0], "assertion `left == right` failed: "
                                 "vesk_voice::encoder::VeskEncoder is unsendable, but sent to another thread")
                self.assertRegex(lines[1], r"^  left: ThreadId\(\d+\)$")
                self.assertRegex(lines[2], r"^ right: ThreadId\(\d+\)$")
                self.assertNotEqual(lines[1].split()[-1], lines[2].split()[-1])
        self.assertIsNone(encoder.pop())  # still usable on its own thread

    def test_dropping_on_another_thread_reports_and_leaks(self):
        seen = []
        old_hook = sys.unraisablehook
        sys.unraisablehook = lambda info: seen.append(info.exc_value)
        try:
            holder = [VeskEncoder(VeskAudioEncoderConfig())]
            worker = threading.Thread(target=holder.clear)
            worker.start()
            worker.join()
            gc.collect()
        finally:
            sys.unraisablehook = old_hook
        self.assertEqual(len(seen), 1)
        self.assertIsInstance(seen[0], RuntimeError)
        self.assertEqual(str(seen[0]),
                         "vesk_voice::encoder::VeskEncoder is unsendable, but is being dropped on another thread")

    def test_reentering_during_push_is_refused(self):
        encoder = VeskEncoder(VeskAudioEncoderConfig())

        class Sneaky:
            def __float__(self):
                encoder.pop()
                return 0.0

        with self.assertRaises(RuntimeError) as caught:
            encoder.push([Sneaky()])
        self.assertEqual(str(caught.exception), "Already borrowed")
        encoder.push(tone(440, 48000, 0.02))
        self.assertIsNotNone(encoder.pop())

    def test_dump(self):
        encoder = VeskEncoder(VeskAudioEncoderConfig(48000, application_voip=False))
        encoder.push([0.0] * 2020)
        dump = encoder.dump()
        self.assertEqual(sorted(dump), ["encoder", "pipeline", "queue", "sample_rate", "stereo"])
        self.assertEqual(list(dump), sorted(dump))
        self.assertEqual((dump["sample_rate"], dump["stereo"], dump["pipeline"]), (48000, False, []))
        self.assertEqual(dump["queue"], {"entries": 2, "size": 3840})
        opus = dump["encoder"]["opus"]
        self.assertEqual((opus["signal"], opus["vbr"], opus["vbr_constraint"], opus["bitrate"]),
                         ("Music", False, False, "Bits(32000)"))
        self.assertIsInstance(dump["encoder"]["timestamp"], int)
        self.assertLess(abs(dump["encoder"]["sequence_number"]), 2**31 + 1)
        self.assertTrue(dump["encoder"]["is_silent"])

    def test_pipeline_handles_share_one_chain_and_outlive_the_encoder(self):
        encoder = VeskEncoder(VeskAudioEncoderConfig())
        first, second = encoder.pipeline, encoder.pipeline
        self.assertIsNot(first, second)
        self.assertIsInstance(first, VeskPipeline)
        del encoder
        gc.collect()
        self.assertEqual(first.effect_count, 0)
        self.assertEqual(second.dump(), "[]")


if __name__ == "__main__":
    unittest.main()
